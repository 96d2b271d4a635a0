import QtQuick

// Vpn.nodeMenu: rows of nodeId, menuTitle and isCurrent, and whether more nodes exist.
ListModel {
    property bool more: false
}
