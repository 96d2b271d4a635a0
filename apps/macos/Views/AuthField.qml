import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// A titled input of the sign-in form.
ColumnLayout {
    id: root
    property string title
    property alias placeholder: field.placeholderText
    property alias text: field.text
    property bool secure: false
    property alias field: field
    // False while the form lays the field out but does not use it: screen readers skip it then too.
    property bool present: true
    spacing: 8

    Text {
        text: root.title
        font.family: Theme.family
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Theme.inkSoft
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: !root.present
    }
    TextField {
        id: field
        Layout.fillWidth: true
        echoMode: root.secure ? TextInput.Password : TextInput.Normal
        inputMethodHints: root.secure ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        font.family: Theme.family
        font.pixelSize: 15
        color: Theme.ink
        placeholderTextColor: Theme.alpha(Theme.inkSoft, 0.55)
        leftPadding: 14
        rightPadding: 14
        topPadding: 13
        bottomPadding: 13
        selectByMouse: true
        Accessible.name: root.title
        Accessible.description: placeholderText
        Accessible.ignored: !root.present
        background: Rectangle {
            radius: 12
            color: Qt.rgba(1, 1, 1, 0.78)
            border.width: 1
            border.color: field.activeFocus ? Theme.alpha(Theme.teal, 0.5) : Theme.line
        }
    }
}
