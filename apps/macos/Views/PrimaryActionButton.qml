import QtQuick
import QtQuick.Controls
import Mirevo

// The wide filled button: teal, or danger while connected.
AccessibleButton {
    id: root
    property bool connected: false
    property bool disabled: false
    readonly property color fill: connected ? Theme.danger : Theme.teal

    implicitHeight: label.implicitHeight + 28
    implicitWidth: label.implicitWidth + 40
    opacity: disabled ? 0.45 : 1
    enabled: !disabled
    scale: pressed ? 0.98 : 1
    Behavior on scale { SpringAnimation { spring: 6; damping: 0.78; epsilon: 0.001 } }


    background: Item {
        Rectangle {
            // The shadow: the same colour, softer and lower.
            anchors.fill: parent
            anchors.topMargin: root.pressed ? 1 : 4
            anchors.bottomMargin: root.pressed ? -1 : -4
            radius: 14
            color: Theme.alpha(root.fill, 0.28)
            opacity: root.pressed ? 0.6 : 1
        }
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: root.fill
        }
    }
    contentItem: Text {
        id: label
        text: root.text
        font: Theme.titleFont
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
