import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// One action row of the drop-down panel: symbol, title, optional trailing symbol.
AccessibleButton {
    id: root
    property string symbol
    property string trailingSymbol
    property bool emphasised: false
    readonly property color tint: emphasised ? Theme.teal : Theme.ink

    implicitHeight: row.implicitHeight + 18
    opacity: enabled ? 1 : 0.4

    background: Rectangle {
        radius: 8
        color: root.emphasised ? Theme.alpha(Theme.teal, 0.10)
             : root.hovered ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
    }
    contentItem: Item {
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            anchors { fill: parent; leftMargin: 10; rightMargin: 10 }
            spacing: 10
            Item {
                Layout.preferredWidth: 18
                Layout.preferredHeight: 14
                Icon {
                    anchors.centerIn: parent
                    name: root.symbol
                    size: 14
                    color: root.tint
                }
            }
            Text {
                text: root.text
                font.family: Theme.family
                font.pixelSize: 13
                font.weight: root.emphasised ? Font.DemiBold : Font.Medium
                color: root.tint
            }
            Item { Layout.fillWidth: true }
            Icon {
                visible: root.trailingSymbol !== ""
                name: root.trailingSymbol
                size: 10
                color: Theme.alpha(Theme.inkSoft, 0.75)
            }
        }
    }
}
