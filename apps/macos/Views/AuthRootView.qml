import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// Sign-in and registration in one form; the switch below flips the mode.
Item {
    id: root
    objectName: "authRoot"
    property bool isRegister: false
    readonly property bool canSubmit: isRegister
        ? Account.canRegister(email.text, password.text, confirm.text)
        : Account.canLogin(email.text, password.text)
    readonly property bool mismatch: Account.showConfirmMismatch(isRegister, password.text, confirm.text)

    function submit() {
        if (isRegister)
            Account.registerAccount(email.text, password.text)
        else
            Account.login(email.text, password.text)
    }
    function switchMode() {
        isRegister = !isRegister
        password.text = ""
        confirm.text = ""
        Account.clearError()
    }

    Connections {
        target: Account
        function onAuthFinished(ok) {
            if (ok) {
                password.text = ""
                confirm.text = ""
            }
        }
    }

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
            spacing: 28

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
            Text {
                Layout.fillWidth: true
                Layout.preferredHeight: 24
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "账户"
                font.family: Theme.family
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Theme.inkSoft
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 48
                radius: 16
                color: Qt.rgba(1, 1, 1, 0.62)
                border.width: 1
                border.color: Theme.line
                ColumnLayout {
                    id: card
                    anchors { fill: parent; margins: 24 }
                    spacing: 18
                    AuthField { id: email; objectName: "email"; Layout.fillWidth: true; title: "邮箱"; placeholder: "请输入邮箱" }
                    AuthField { id: password; objectName: "password"; Layout.fillWidth: true; title: "密码"; placeholder: "请输入密码"; secure: true }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        opacity: root.isRegister ? 1 : 0
                        enabled: root.isRegister
                        AuthField { id: confirm; objectName: "confirm"; Layout.fillWidth: true; title: "确认密码"; placeholder: "请输入密码"; secure: true; present: root.isRegister }
                        Text {
                            Layout.fillWidth: true
                            Layout.minimumHeight: 14
                            text: root.mismatch ? "两次输入的密码不一致" : " "
                            font: Theme.captionFont
                            color: Theme.danger
                            Accessible.role: Accessible.StaticText
                            Accessible.name: root.mismatch ? text : ""
                            Accessible.ignored: !root.mismatch
                        }
                    }
                    SubmitButton {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        text: root.isRegister ? "注册" : "登录"
                        ready: root.canSubmit
                        onClicked: root.submit()
                    }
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
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 40 }

        AccessibleButton {
            id: modeSwitch
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 36
            text: root.isRegister ? "已有账号？去登录" : "还没有账号？去注册"
            onClicked: root.switchMode()
            background: Item {}
            contentItem: Row {
                spacing: 4
                Text {
                    text: root.isRegister ? "已有账号？" : "还没有账号？"
                    font.family: Theme.family; font.pixelSize: 14; font.weight: Font.Medium
                    color: Theme.inkSoft
                }
                Text {
                    text: root.isRegister ? "去登录" : "去注册"
                    font.family: Theme.family; font.pixelSize: 14; font.weight: Font.Medium
                    color: Theme.teal
                }
            }
        }
    }
}
