import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// "智能分流": rule routing on (LAN and domestic traffic direct) or off (everything through the
// node). The whole row is the switch; it shows the daemon's choice, once stored.
Switch {
    id: root
    implicitHeight: 46
    padding: 0
    spacing: 0
    text: "智能分流"
    checked: Vpn.rulesRouting
    opacity: enabled ? 1 : 0.5

    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.description: enabled ? "" : "不可用"
    Accessible.onPressAction: if (enabled) choose(!checked)
    Accessible.onToggleAction: if (enabled) choose(!checked)

    onToggled: choose(checked)

    function choose(on) {
        Vpn.setRulesRouting(on)
        // A press flips the switch at once; the daemon's state decides, once it is stored.
        checked = Qt.binding(() => Vpn.rulesRouting)
    }

    background: Rectangle {
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.62)
        border.width: 1
        border.color: Theme.line
    }
    contentItem: Item {
        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 12 }
            spacing: 10
            Text {
                Layout.fillWidth: true
                text: root.text
                font.family: Theme.family
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.ink
            }
            Rectangle {
                Layout.preferredWidth: 38
                Layout.preferredHeight: 22
                radius: 11
                color: root.checked ? Theme.teal : Theme.mistDeep
                Behavior on color { ColorAnimation { duration: 150 } }
                Rectangle {
                    width: 18
                    height: 18
                    radius: 9
                    y: 2
                    x: root.checked ? parent.width - width - 2 : 2
                    color: "white"
                    border.width: 1
                    border.color: Theme.line
                    Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
                }
            }
        }
    }
    indicator: null
}
