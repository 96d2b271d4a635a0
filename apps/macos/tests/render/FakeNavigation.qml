pragma Singleton
import QtQuick

QtObject {
    property string tab: "home"
    function selectTab(t) { tab = t }
    function pickNode() { tab = "nodes" }
    function chooseNode(id) {}
    function chooseAuto() {}
}
