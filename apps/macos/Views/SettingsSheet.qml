import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// "偏好设置": the two local proxy ports, saved when "完成" is tapped, and starting at login (a
// change takes effect at once).
Popup {
    id: root
    objectName: "portSheet"
    width: 400
    // Taller only when the error line of a failed save needs the room.
    height: Math.max(440, sheetColumn.implicitHeight + 56)
    modal: true
    dim: true
    padding: 0
    parent: Overlay.overlay
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        socks.text = Account.sheetSocksText()
        http.text = Account.sheetHttpText()
        Desktop.refreshStartAtLogin()
    }

    Connections {
        target: Account
        function onPortsSaveFinished() { root.close() }
    }

    background: Rectangle { color: Theme.mist }

    contentItem: Item {
        Accessible.role: Accessible.Dialog
        Accessible.name: "偏好设置"
        AtmosphereBackground {
            anchors.fill: parent
            connected: Vpn.connected
        }
        ColumnLayout {
            id: sheetColumn
            anchors { fill: parent; margins: 28 }
            spacing: 20
            Text {
                text: "偏好设置"
                font: Theme.brandFont
                color: Theme.ink
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 14
                PortField { Layout.fillWidth: true; title: "代理服务器"; readOnly: true; text: "127.0.0.1" }
                PortField { id: socks; objectName: "socksPort"; Layout.fillWidth: true; title: "SOCKS 端口"; placeholder: "1080" }
                PortField { id: http; objectName: "httpPort"; Layout.fillWidth: true; title: "HTTP 端口"; placeholder: "1087" }
            }
            ToggleRow {
                objectName: "startAtLogin"
                Layout.fillWidth: true
                text: "开机自动启动"
                on: Desktop.startAtLogin
                onToggledTo: (on) => Desktop.setStartAtLogin(on)
            }
            Text {
                Layout.fillWidth: true
                visible: Desktop.startAtLoginError !== ""
                text: Desktop.startAtLoginError
                wrapMode: Text.Wrap
                font: Theme.captionFont
                color: Theme.danger
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                visible: Account.lastError !== ""
                text: Account.lastError
                wrapMode: Text.Wrap
                font: Theme.captionFont
                color: Theme.danger
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { Layout.fillHeight: true }
            PrimaryActionButton {
                Layout.fillWidth: true
                text: "完成"
                onClicked: Account.savePorts(socks.text, http.text)
            }
        }
    }
}
