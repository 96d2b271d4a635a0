import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// One node: accent bar, flag, name, latency and the "当前" badge; a tap makes it active.
AccessibleButton {
    id: root
    required property int index
    required property string nodeId
    required property string name
    required property string flag
    required property bool isCurrent
    required property bool measuring
    required property string latencyText
    required property string latencyLevel

    implicitHeight: row.implicitHeight + 24 + (index > 0 ? 1 : 0)
    text: name
    Accessible.name: name + (latencyText !== "" ? " " + latencyText : "") + (isCurrent ? " 当前" : "")
    onClicked: Navigation.chooseNode(nodeId)
    onPressAndHold: menu.popup()

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }

    background: Rectangle {
        color: root.pressed ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
        QuietDivider {
            visible: root.index > 0
            anchors { left: parent.left; right: parent.right; top: parent.top }
        }
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors { fill: parent; topMargin: root.index > 0 ? 13 : 12; bottomMargin: 12 }
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 3
                Layout.preferredHeight: 28
                radius: 3
                color: root.isCurrent ? Theme.teal : "transparent"
            }
            Text {
                text: root.flag
                font.pixelSize: 16
            }
            Text {
                Layout.fillWidth: true
                Layout.rightMargin: 8
                text: root.name
                font: Theme.titleFont
                color: Theme.ink
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Spinner {
                visible: root.measuring
                size: 14
            }
            Text {
                visible: !root.measuring && root.latencyText !== ""
                text: root.latencyText
                font.family: Theme.family
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Theme.latencyColor(root.latencyLevel)
            }
            Text {
                visible: root.isCurrent
                text: "当前"
                font.family: Theme.family
                font.pixelSize: 10
                font.weight: Font.Bold
                font.letterSpacing: 0.8
                color: Theme.teal
            }
        }
    }

    Menu {
        id: menu
        objectName: "nodeContextMenu"
        MenuItem {
            text: "设为当前"
            font: Theme.bodyFont
            Accessible.onPressAction: if (enabled) triggered()
            onTriggered: Navigation.chooseNode(root.nodeId)
        }
        MenuItem {
            id: deleteItem
            text: "删除"
            font: Theme.bodyFont
            contentItem: Text {
                text: deleteItem.text
                font: deleteItem.font
                color: Theme.danger
                verticalAlignment: Text.AlignVCenter
            }
            Accessible.onPressAction: if (enabled) triggered()
            onTriggered: Vpn.deleteProfile(root.nodeId)
        }
    }
}
