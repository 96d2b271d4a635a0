import QtQuick
import QtQuick.Controls
import Mirevo

// A borderless text button in the accent colour.
AbstractButton {
    id: root
    opacity: enabled ? 1 : 0.45
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.description: enabled ? "" : "不可用"
    background: Item {}
    contentItem: Text {
        text: root.text
        font: Theme.captionFont
        color: Theme.teal
    }
}
