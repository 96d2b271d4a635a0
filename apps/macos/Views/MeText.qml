import QtQuick
import QtQuick.Layouts
import Mirevo

// A readable line of the account tab.
Text {
    Layout.fillWidth: true
    wrapMode: Text.Wrap
    font: Theme.captionFont
    color: Theme.inkSoft
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
