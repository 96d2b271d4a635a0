import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// "我的": the account, its traffic and nodes, the port preferences and sign-out.
Item {
    id: root

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            width: scroll.availableWidth - 56
            x: 28
            y: 28
            spacing: 24

            Text {
                text: "我的"
                font: Theme.brandFont
                color: Theme.ink
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10
                SectionLabel { Layout.fillWidth: true; title: "账户" }
                Text {
                    visible: Account.hasRecord
                    text: Account.email
                    font: Theme.titleFont
                    color: Theme.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            UpdateBanner { Layout.fillWidth: true }
            QuietDivider { Layout.fillWidth: true }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 14
                SectionLabel { Layout.fillWidth: true; title: "线路与流量" }
                MeText { text: Account.trafficText; font: Theme.bodyFont }
                MeText {
                    text: "本客户端登录后自动下发线路。下方链接可复制到其他 VPN 软件使用。"
                    color: Theme.alpha(Theme.inkSoft, 0.85)
                }
                Row {
                    spacing: 12
                    LinkButton {
                        text: "同步线路"
                        enabled: !Account.isBusy && !Vpn.isBusy
                        onClicked: Vpn.syncCloudSubscription()
                    }
                    LinkButton {
                        text: "复制订阅链接"
                        enabled: !Account.isBusy && !Vpn.isBusy
                        onClicked: Account.copySubscriptionURL()
                    }
                }
                MeText { visible: Account.copyHint !== ""; text: Account.copyHint }
                MeText { visible: Vpn.lastError !== ""; text: Vpn.lastError; color: Theme.danger }
                // A failed port save is reported here as well as on the sheet.
                MeText { visible: Account.lastError !== ""; text: Account.lastError; color: Theme.danger }
            }
            QuietDivider { Layout.fillWidth: true }

            AccessibleButton {
                id: prefs
                Layout.fillWidth: true
                text: "偏好设置"
                Accessible.name: text + " " + Account.portsLine
                onClicked: sheet.open()
                background: Item {}
                contentItem: ColumnLayout {
                    spacing: 14
                    SectionLabel {
                        Layout.fillWidth: true
                        title: "偏好设置"
                        Icon { name: "chevron.right"; size: 12; color: Theme.alpha(Theme.inkSoft, 0.6) }
                    }
                    MeText { text: Account.portsLine }
                }
            }

            AccessibleButton {
                id: signOut
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: Account.isLoggedIn
                text: "退出登录"
                implicitHeight: signOutLabel.implicitHeight + 28
                onClicked: Account.signOut()
                background: Rectangle {
                    radius: 14
                    color: Qt.rgba(1, 1, 1, 0.55)
                    border.width: 1
                    border.color: Theme.alpha(Theme.danger, 0.28)
                }
                contentItem: Text {
                    id: signOutLabel
                    text: signOut.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font: Theme.titleFont
                    color: Theme.danger
                }
            }
            Item { Layout.preferredHeight: 4 }
        }
    }

    SettingsSheet { id: sheet }
}
