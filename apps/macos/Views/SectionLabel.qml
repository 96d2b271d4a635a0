import QtQuick
import QtQuick.Layouts
import Mirevo

// An upper-case section title, optionally with something at its right end.
RowLayout {
    id: root
    property string title
    default property alias trailing: slot.data
    spacing: 0

    Text {
        text: root.title.toUpperCase()
        font.family: Theme.family
        font.pixelSize: 11
        font.weight: Font.Bold
        font.letterSpacing: 1.4
        color: Theme.alpha(Theme.inkSoft, 0.7)
        Accessible.role: Accessible.StaticText
        Accessible.name: root.title
    }
    Item { Layout.fillWidth: true }
    Item {
        id: slot
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}
