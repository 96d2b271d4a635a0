import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// "自动选择", first in the node list: the daemon picks the fastest working node and moves off a
// dead one. Checkable, so that screen readers meet a check box, checked while the daemon chooses.
AccessibleButton {
    id: root
    implicitHeight: row.implicitHeight + 25
    text: Vpn.autoSelectTitle
    checkable: true
    checked: Vpn.autoSelect
    onClicked: {
        Navigation.chooseAuto()
        // The click toggled the check: the daemon's answer decides.
        checked = Qt.binding(() => Vpn.autoSelect)
    }

    background: Rectangle {
        color: root.pressed ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
        QuietDivider {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        }
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors { fill: parent; topMargin: 12; bottomMargin: 13 }
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 3
                Layout.preferredHeight: 28
                radius: 3
                color: Vpn.autoSelect ? Theme.teal : "transparent"
            }
            Icon {
                name: "bolt.fill"
                size: 15
                color: Vpn.autoSelect ? Theme.teal : Theme.alpha(Theme.inkSoft, 0.65)
            }
            Text {
                Layout.fillWidth: true
                text: root.text
                font: Theme.titleFont
                color: Theme.ink
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                visible: Vpn.autoSelect
                text: "当前"
                font.family: Theme.family
                font.pixelSize: 10
                font.weight: Font.Bold
                font.letterSpacing: 0.8
                color: Theme.teal
            }
        }
    }
}
