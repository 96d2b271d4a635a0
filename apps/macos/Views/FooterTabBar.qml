import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// The tab bar at the window's bottom edge.
Rectangle {
    id: root
    implicitHeight: row.implicitHeight + 16
    color: Qt.rgba(1, 1, 1, 0.55)

    readonly property var tabs: [
        { key: "home", title: "首页", symbol: "house.fill" },
        { key: "nodes", title: "节点", symbol: "server.rack" },
        { key: "me", title: "我的", symbol: "person.fill" }
    ]

    Rectangle {
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 1
        color: Theme.line
    }

    Accessible.role: Accessible.PageTabList
    Accessible.name: "标签栏"

    RowLayout {
        id: row
        anchors { fill: parent; leftMargin: 8; rightMargin: 8; topMargin: 6; bottomMargin: 10 }
        spacing: 0
        Repeater {
            model: root.tabs
            // A TabButton, so that screen readers hear a tab and which one is current.
            TabButton {
                id: tabButton
                required property var modelData
                readonly property bool selected: Navigation.tab === modelData.key
                readonly property color tint: selected ? Theme.teal : Theme.alpha(Theme.inkSoft, 0.75)
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                padding: 0
                spacing: 0
                text: modelData.title
                checked: selected
                Accessible.name: modelData.title
                Accessible.selected: selected
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: Navigation.selectTab(modelData.key)
                background: Item {}
                contentItem: Column {
                    spacing: 4
                    topPadding: 10
                    bottomPadding: 10
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: tabButton.modelData.symbol
                        color: tabButton.tint
                        size: 17
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: tabButton.modelData.title
                        font.family: Theme.family
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: tabButton.tint
                        Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                    }
                }
            }
        }
    }
}
