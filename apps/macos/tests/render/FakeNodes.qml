import QtQuick

ListModel {
    function refreshLatencies() {}
}
