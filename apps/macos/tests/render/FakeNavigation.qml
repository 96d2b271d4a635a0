pragma Singleton
import QtQuick

QtObject {
    property string tab: "home"
    property bool returnHomeAfterNodeSelect: false
    function selectTab(t) { tab = t }
    function pickNode() { returnHomeAfterNodeSelect = true; tab = "nodes" }
    function chooseNode(id) {}
}
