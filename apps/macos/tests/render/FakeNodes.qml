import QtQuick

ListModel {
    property bool testing: false
    function measureMissing() {}
    function refreshLatencies() {}
}
