pragma Singleton
import QtQuick

// The Vpn singleton's surface with plain, settable values.
QtObject {
    property bool connected: false
    property bool isBusy: false
    property bool hasActiveNode: false
    property bool hasNodes: nodes.count > 0
    property bool canConnect: false
    property bool panelCanConnect: false
    property string lastError: ""
    property string mode: "systemProxy"
    property string nodeLabel: "选择节点"
    property string activeFlag: ""
    property string panelSubtitle: "未登录"
    property string connectTitle: connected ? "断开连接" : "立即连接"
    property string heroAccessibleName: connected ? "断开连接" : "连接"
    property string stateText: connected ? "已连接" : "未连接"
    property string activeLatencyText: ""
    property string activeLatencyLevel: ""
    property bool measuringLatency: false
    property bool autoSelectAvailable: false
    property bool autoSelect: false
    readonly property string autoSelectTitle: "自动选择"
    property bool routingAvailable: false
    property bool rulesRouting: false
    property var calls: []
    property FakeNodes nodes: FakeNodes {}
    property FakeNodeMenu nodeMenu: FakeNodeMenu {}
    // Rows of subscriptionId, name and usageText.
    property ListModel usage: ListModel {}

    function record(name) { calls = calls.concat([name]) }
    function connectVpn() { record("connectVpn") }
    function disconnectVpn() { record("disconnectVpn") }
    function toggle() { record("toggle") }
    function switchMode(m) { record("switchMode " + m) }
    function setRulesRouting(on) { record("setRulesRouting " + on) }
    function selectProfile(id) { record("selectProfile " + id) }
    function deleteProfile(id) { record("deleteProfile " + id) }
    function syncCloudSubscription() { record("syncCloudSubscription") }
    function measureActiveLatency() { record("measureActiveLatency") }
    function quit() { record("quit") }
    function chooseAutoSelect() { record("chooseAutoSelect") }
}
