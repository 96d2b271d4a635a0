import QtQuick

ListModel {
    function measureMissing() {}
    function refreshLatencies() {}
}
