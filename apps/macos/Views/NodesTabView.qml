import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// "节点": the subscriptions' quotas, "自动选择" and every node the daemon holds, the active one marked.
Item {
    id: root
    // Rows measured before keep their figures; "测速" tests every node again.
    Component.onCompleted: Vpn.nodes.measureMissing()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 28
            Layout.bottomMargin: 16
            text: "节点"
            font: Theme.brandFont
            color: Theme.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        UsageLines {
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.bottomMargin: 16
        }
        SectionLabel {
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.bottomMargin: 8
            title: "全部节点"
            Row {
                spacing: 16
                LinkButton {
                    text: "从剪贴板导入"
                    enabled: !Desktop.importing
                    onClicked: Desktop.importFromClipboard()
                }
                Row {
                    spacing: 6
                    Spinner {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: Vpn.nodes.testing
                        size: 12
                    }
                    LinkButton {
                        objectName: "testNodesButton"
                        visible: Vpn.nodes.count > 0
                        enabled: !Vpn.nodes.testing
                        text: "测速"
                        onClicked: Vpn.nodes.refreshLatencies()
                    }
                }
            }
        }
        Text {
            visible: Desktop.importMessage !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.bottomMargin: 8
            wrapMode: Text.Wrap
            text: Desktop.importMessage
            font: Theme.captionFont
            color: Desktop.importFailed ? Theme.danger : Theme.inkSoft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            visible: Vpn.nodes.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            verticalAlignment: Text.AlignTop
            wrapMode: Text.Wrap
            text: "暂无线路。完成订阅后会自动下发节点。"
            font: Theme.bodyFont
            color: Theme.alpha(Theme.inkSoft, 0.8)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ListView {
            id: list
            visible: Vpn.nodes.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: Vpn.nodes
            leftMargin: 28
            rightMargin: 28
            bottomMargin: 20
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            Accessible.name: "全部节点"
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: AutoSelectRow {
                visible: Vpn.autoSelectAvailable
                height: visible ? implicitHeight : 0
                width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
            }
            delegate: NodeRow {
                width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
            }
        }
    }
}
