import QtQuick
import QtQuick.Controls
import Mirevo

// A borderless text button in the accent colour.
AccessibleButton {
    id: root
    opacity: enabled ? 1 : 0.45
    background: Item {}
    contentItem: Text {
        text: root.text
        font: Theme.captionFont
        color: Theme.teal
    }
}
