import QtQuick
import QtQuick.Controls

// A button as a screen reader meets it: a button named by its text (a use may name it otherwise),
// pressed by the reader's action, and told "不可用" while disabled (Qt 6.4 does not tell screen
// readers that a control is disabled).
AbstractButton {
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.description: enabled ? "" : "不可用"
}
