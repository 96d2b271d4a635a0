import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// A titled on/off switch of the preferences sheet, a check box with its state for screen readers.
// A click asks `toggledTo(on)`; the bound `on` (the stored state) decides what shows.
CheckBox {
    id: root
    property bool on: false
    signal toggledTo(bool on)
    implicitHeight: 44
    padding: 0
    spacing: 0
    checked: on
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.onToggleAction: if (enabled) clicked()
    Accessible.description: enabled ? "" : "不可用"
    opacity: enabled ? 1 : 0.5
    onClicked: {
        // A screen reader's press does not flip the box as a real click does: ask from `on`.
        toggledTo(!on)
        // The stored state decides what shows, once it is stored.
        checked = Qt.binding(() => root.on)
    }

    indicator: null
    background: Rectangle {
        radius: 10
        color: Qt.rgba(1, 1, 1, 0.70)
    }
    contentItem: RowLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            text: root.text
            font: Theme.bodyFont
            color: Theme.ink
            elide: Text.ElideRight
        }
        Rectangle {
            id: track
            Layout.rightMargin: 12
            implicitWidth: 38
            implicitHeight: 22
            radius: height / 2
            color: root.on ? Theme.teal : Theme.mistDeep
            border.width: 1
            border.color: Theme.line
            Behavior on color { ColorAnimation { duration: 120 } }
            Rectangle {
                width: 18
                height: 18
                radius: 9
                y: 2
                x: root.on ? track.width - width - 2 : 2
                color: "white"
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
}
