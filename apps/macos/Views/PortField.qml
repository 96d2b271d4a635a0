import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// A titled port entry of the preferences sheet; only digits (five at most) stay in it.
ColumnLayout {
    id: root
    property string title
    property alias text: field.text
    property alias placeholder: field.placeholderText
    property bool readOnly: false
    spacing: 6

    Text {
        text: root.title
        font: Theme.captionFont
        color: Theme.inkSoft
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        id: field
        Layout.fillWidth: true
        readOnly: root.readOnly
        font: Theme.monoFont
        color: root.readOnly ? Theme.inkSoft : Theme.ink
        placeholderTextColor: Theme.alpha(Theme.inkSoft, 0.55)
        padding: 10
        selectByMouse: true
        Accessible.name: root.title
        Accessible.description: placeholderText
        onTextEdited: {
            const cleaned = Account.cleanPort(text)
            if (cleaned !== text)
                text = cleaned
        }
        background: Rectangle {
            radius: 10
            color: root.readOnly ? Qt.rgba(0, 0, 0, 0.04) : Qt.rgba(1, 1, 1, 0.70)
        }
    }
}
