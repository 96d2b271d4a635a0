pragma Singleton
import QtQuick

QtObject {
    property bool panelOpen: false
    function showMainWindow() {}
    function openPanel() {}
    function closePanel() {}
    function quit() {}
}
