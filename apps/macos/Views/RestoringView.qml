import QtQuick
import QtQuick.Layouts
import Mirevo

// A stored sign-in whose account record has not come back yet (the service failed or could not be
// reached): it is asked for again on its own; the button asks at once. The nodes stay usable
// from the menu-bar panel meanwhile.
Item {
    id: root
    objectName: "restoring"

    AtmosphereBackground { anchors.fill: parent }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Item { Layout.fillHeight: true; Layout.minimumHeight: 40 }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            spacing: 24

            Text {
                Layout.fillWidth: true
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
            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10
                Spinner {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 16
                }
                Text {
                    text: "正在恢复登录…"
                    font.family: Theme.family
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: Theme.inkSoft
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Text {
                Layout.fillWidth: true
                Layout.minimumHeight: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Account.lastError !== "" ? Account.lastError : " "
                font: Theme.captionFont
                color: Theme.danger
                Accessible.role: Accessible.StaticText
                Accessible.name: Account.lastError
                Accessible.ignored: Account.lastError === ""
            }
            SubmitButton {
                Layout.fillWidth: true
                text: "重试"
                ready: true
                onClicked: Account.retryRestore()
            }
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 40 }

        LinkButton {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 36
            text: "退出登录"
            onClicked: Account.signOut()
        }
    }
}
