import QtQuick
import QtQuick.Window
import Mirevo

// The drop-down panel's window; the shell places it under the tray item and shows it.
Window {
    id: panel
    objectName: "menuBarPanel"
    title: "Mirevo"
    width: 268
    height: Math.max(120, content.implicitHeight)
    flags: Qt.FramelessWindowHint | Qt.Tool | Qt.WindowStaysOnTopHint
    color: Theme.background

    MenuBarView {
        id: content
        anchors.fill: parent
    }
}
