import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// The two traffic modes as a segmented switch; the stored mode is the selected one.
Rectangle {
    id: root
    implicitHeight: row.implicitHeight + 8
    radius: 12
    color: Qt.rgba(1, 1, 1, 0.62)
    border.width: 1
    border.color: Theme.line
    opacity: enabled ? 1 : 0.5

    RowLayout {
        id: row
        anchors { fill: parent; margins: 4 }
        spacing: 0
        Repeater {
            model: [{ mode: "systemProxy", title: "系统代理" }, { mode: "tun", title: "全局代理" }]
            // Radio buttons, so that screen readers hear which mode is chosen.
            RadioButton {
                id: segment
                required property var modelData
                readonly property bool selected: Vpn.mode === modelData.mode
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                padding: 0
                spacing: 0
                indicator: null
                text: modelData.title
                checked: selected
                Accessible.name: text
                Accessible.onPressAction: if (enabled) clicked()
                Accessible.description: enabled ? "" : "不可用"
                onClicked: {
                    Vpn.switchMode(modelData.mode)
                    // The click checked this one; the stored mode decides, once it is stored.
                    checked = Qt.binding(() => segment.selected)
                }
                background: Rectangle {
                    radius: 10
                    color: segment.selected ? Theme.teal : "transparent"
                }
                contentItem: Text {
                    topPadding: 11
                    bottomPadding: 11
                    text: segment.text
                    horizontalAlignment: Text.AlignHCenter
                    font.family: Theme.family
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: segment.selected ? "white" : Theme.inkSoft
                }
            }
        }
    }
}
