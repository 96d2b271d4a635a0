import QtQuick
import QtQuick.Controls
import Mirevo

// The sign-in form's button: dimmed until the form's check passes, a spinner while busy.
AccessibleButton {
    id: root
    property bool ready: false
    enabled: ready && !Account.isBusy
    implicitHeight: label.implicitHeight + 28

    background: Rectangle {
        radius: 12
        color: root.ready ? Theme.teal : Theme.alpha(Theme.teal, 0.45)
    }
    contentItem: Item {
        implicitHeight: label.implicitHeight
        Text {
            id: label
            anchors.centerIn: parent
            text: root.text
            font: Theme.titleFont
            color: "white"
        }
        Spinner {
            anchors.right: label.left
            anchors.rightMargin: 8
            anchors.verticalCenter: label.verticalCenter
            visible: Account.isBusy
            size: 16
            color: "white"
        }
    }
}
