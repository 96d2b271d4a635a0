import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// The home tab's node button: flag, name, latency; opens the nodes tab to pick another.
AccessibleButton {
    id: root
    text: Vpn.nodeLabel
    implicitHeight: row.implicitHeight + 22
    opacity: enabled ? 1 : 0.5
    Accessible.name: Vpn.activeLatencyText ? text + " " + Vpn.activeLatencyText : text
    onClicked: Navigation.pickNode()

    background: Rectangle {
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.62)
        border.width: 1
        border.color: Theme.line
    }
    contentItem: Item {
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            anchors { fill: parent; leftMargin: 16; rightMargin: 16 }
            spacing: 10
            Text {
                visible: Vpn.hasActiveNode
                text: Vpn.activeFlag
                font.pixelSize: 15
            }
            Text {
                text: root.text
                font: Theme.titleFont
                color: Theme.ink
                elide: Text.ElideRight
                Layout.fillWidth: false
                Layout.maximumWidth: 200
            }
            Spinner {
                visible: Vpn.measuringLatency
                size: 14
            }
            Text {
                visible: !Vpn.measuringLatency && Vpn.activeLatencyText !== ""
                text: Vpn.activeLatencyText
                font.family: Theme.family
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Theme.latencyColor(Vpn.activeLatencyLevel)
            }
            Item { Layout.fillWidth: true }
            Icon {
                name: "chevron.right"
                size: 12
                color: Theme.alpha(Theme.inkSoft, 0.65)
            }
        }
    }
}
