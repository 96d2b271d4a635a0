import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// The drop-down panel's content: state at a glance and the everyday actions.
Item {
    id: root
    implicitWidth: 268
    // The pop-up menu lives inside the panel's window and scrolls there; the panel keeps its height.
    implicitHeight: column.implicitHeight

    AtmosphereBackground {
        anchors.fill: parent
        connected: Vpn.connected
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            Layout.topMargin: 14
            Layout.bottomMargin: 12
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                radius: 18
                color: Vpn.connected ? Theme.teal : Qt.rgba(0, 0, 0, 0.08)
                Icon {
                    anchors.centerIn: parent
                    name: Vpn.connected ? "lock.fill" : "lock.open"
                    size: 15
                    color: Vpn.connected ? "white" : Theme.inkSoft
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: "Mirevo"
                    font.family: Theme.family
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    color: Theme.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    Layout.fillWidth: true
                    text: Vpn.panelSubtitle
                    font: Theme.captionFont
                    color: Theme.inkSoft
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        QuietDivider { Layout.fillWidth: true; Layout.leftMargin: 14; Layout.rightMargin: 14 }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 2
            MenuButton {
                Layout.fillWidth: true
                text: Vpn.connectTitle
                symbol: Vpn.connected ? "bolt.slash.fill" : "bolt.fill"
                emphasised: true
                enabled: Vpn.panelCanConnect
                onClicked: Vpn.connected ? Vpn.disconnectVpn() : Vpn.connectVpn()
            }
            MenuButton {
                id: nodeSwitcher
                Layout.fillWidth: true
                text: "切换节点"
                symbol: "arrow.triangle.2.circlepath"
                trailingSymbol: "chevron.down"
                enabled: Vpn.hasNodes && !Vpn.isBusy
                onClicked: nodeMenu.present()
            }
            // "智能分流": a check box to screen readers, checked while the daemon routes by rules.
            MenuButton {
                id: routingItem
                Layout.fillWidth: true
                visible: Vpn.routingAvailable
                text: "智能分流"
                symbol: "arrow.triangle.branch"
                trailingSymbol: checked ? "checkmark" : ""
                checkable: true
                checked: Vpn.rulesRouting
                enabled: !Vpn.isBusy
                Accessible.role: Accessible.CheckBox
                Accessible.checkable: true
                Accessible.checked: checked
                Accessible.onPressAction: if (enabled) choose(!checked)
                Accessible.onToggleAction: if (enabled) choose(!checked)
                onToggled: choose(checked)
                function choose(on) {
                    Vpn.setRulesRouting(on)
                    checked = Qt.binding(() => Vpn.rulesRouting)
                }
            }
            MenuButton {
                Layout.fillWidth: true
                visible: !Account.isLoggedIn
                text: "登录账户"
                symbol: "person.crop.circle"
                onClicked: root.openMainWindow()
            }
            MenuButton {
                Layout.fillWidth: true
                visible: Account.isLoggedIn
                text: "同步线路"
                symbol: "arrow.clockwise"
                enabled: !Vpn.isBusy && !Account.isBusy
                onClicked: Vpn.syncCloudSubscription()
            }
        }
        QuietDivider { Layout.fillWidth: true; Layout.leftMargin: 14; Layout.rightMargin: 14 }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.topMargin: 6
            Layout.bottomMargin: 10
            spacing: 2
            MenuButton {
                Layout.fillWidth: true
                text: "打开主窗口"
                symbol: "macwindow"
                onClicked: root.openMainWindow()
            }
            MenuButton {
                Layout.fillWidth: true
                text: "退出"
                symbol: "xmark"
                onClicked: Vpn.quit()
            }
        }
    }

    function openMainWindow() {
        AppShell.closePanel()
        AppShell.showMainWindow()
    }

    function openNodesTab() {
        Navigation.selectTab("nodes")
        openMainWindow()
    }

    // "切换节点": the nodes around the active one with their flags, the active one checked, and
    // "更多节点…" for the rest, from Vpn.nodeMenu.
    Menu {
        id: nodeMenu
        objectName: "nodeMenu"
        title: "切换节点"
        function present() {
            if (Vpn.nodeMenu.count === 0)
                return
            let active = -1
            for (let i = 0; i < count; ++i) {
                if (itemAt(i).checked)
                    active = i
            }
            // Taller than the panel, the list scrolls; it opens with the active node in view (laid
            // out first, so that the view knows where that is).
            if (contentItem.forceLayout)
                contentItem.forceLayout()
            popup()
            y += 2
            currentIndex = active
            if (active >= 0 && contentItem.positionViewAtIndex)
                contentItem.positionViewAtIndex(active, ListView.Contain)
        }
        // "自动选择" first, while the daemon offers it.
        function autoOffset() {
            return count > 0 && itemAt(0).objectName === "autoSelectItem" ? 1 : 0
        }
        Instantiator {
            model: Vpn.autoSelectAvailable ? 1 : 0
            delegate: MenuItem {
                objectName: "autoSelectItem"
                text: Vpn.autoSelectTitle
                checkable: true
                checked: Vpn.autoSelect
                Accessible.onPressAction: if (enabled) triggered()
                onTriggered: {
                    Vpn.chooseAutoSelect()
                    checked = Qt.binding(() => Vpn.autoSelect)
                }
            }
            onObjectAdded: (index, object) => nodeMenu.insertItem(0, object)
            onObjectRemoved: (index, object) => nodeMenu.takeItem(0)
        }
        Instantiator {
            model: Vpn.nodeMenu
            delegate: MenuItem {
                required property string nodeId
                required property string menuTitle
                required property bool isCurrent
                text: menuTitle
                checkable: true
                checked: isCurrent
                Accessible.onPressAction: if (enabled) triggered()
                onTriggered: {
                    Vpn.selectProfile(nodeId)
                    // A press toggles the check: it follows the node list again.
                    checked = Qt.binding(() => isCurrent)
                }
            }
            onObjectAdded: (index, object) => nodeMenu.insertItem(index + nodeMenu.autoOffset(), object)
            onObjectRemoved: (index, object) => nodeMenu.takeItem(index + nodeMenu.autoOffset())
        }
        Instantiator {
            model: Vpn.nodeMenu.more ? 1 : 0
            delegate: MenuItem {
                text: "更多节点…"
                Accessible.onPressAction: if (enabled) triggered()
                onTriggered: root.openNodesTab()
            }
            onObjectAdded: (index, object) => nodeMenu.addItem(object)
            onObjectRemoved: (index, object) => nodeMenu.takeItem(nodeMenu.count - 1)
        }
    }
}
