import QtQuick
import QtQuick.Layouts
import Mirevo

// Each subscription whose provider sends its quota: its name, and under it "已用 X / Y · 到期 …".
ColumnLayout {
    id: root
    visible: Vpn.usage.count > 0
    spacing: 10

    Repeater {
        model: Vpn.usage
        ColumnLayout {
            required property string name
            required property string usageText
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: parent.name
                font: Theme.bodyFont
                color: Theme.ink
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                text: parent.usageText
                font: Theme.captionFont
                color: Theme.alpha(Theme.inkSoft, 0.8)
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
