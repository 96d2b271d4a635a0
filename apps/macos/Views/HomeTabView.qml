import QtQuick
import QtQuick.Layouts
import Mirevo

// "首页": the power button, the mode switch with the rule routing switch, and the node picker.
Item {
    id: root
    readonly property int outerGap: 36
    readonly property int controlWidth: 320

    Component.onCompleted: Vpn.measureActiveLatency()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            Layout.fillWidth: true
            Layout.topMargin: 24
            horizontalAlignment: Text.AlignHCenter
            text: "Mirevo"
            font.family: Theme.family
            font.pixelSize: 34
            font.weight: Font.Bold
            font.letterSpacing: -0.8
            color: Theme.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: root.outerGap }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            spacing: 0

            ConnectionHero {
                Layout.fillWidth: true
                connected: Vpn.connected
                busy: Vpn.isBusy
                canConnect: Vpn.canConnect
                accessibleName: Vpn.heroAccessibleName
                stateText: Vpn.stateText
                onToggle: Vpn.toggle()
            }
            ColumnLayout {
                Layout.topMargin: 44
                Layout.fillWidth: false
                Layout.preferredWidth: root.controlWidth
                Layout.maximumWidth: root.controlWidth
                Layout.alignment: Qt.AlignHCenter
                spacing: 44
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ModeSwitch {
                        Layout.fillWidth: true
                        enabled: !Vpn.isBusy
                    }
                    RoutingSwitch {
                        Layout.fillWidth: true
                        visible: Vpn.routingAvailable
                        enabled: !Vpn.isBusy
                    }
                }
                NodePicker {
                    Layout.fillWidth: true
                    enabled: !Vpn.isBusy
                }
            }
            Text {
                Layout.topMargin: 10
                Layout.preferredWidth: root.controlWidth
                Layout.alignment: Qt.AlignHCenter
                visible: Vpn.lastError !== ""
                text: Vpn.lastError
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: Theme.captionFont
                color: Theme.danger
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: root.outerGap }
    }
}
