import QtQuick
import QtQuick.Window
import Mirevo

// The main window ("main").
Window {
    id: window
    objectName: "main"
    width: 480
    height: 700
    minimumWidth: 460
    minimumHeight: 640
    visible: true
    title: "Mirevo"
    color: Theme.mist

    ContentView {
        anchors.fill: parent
    }
}
