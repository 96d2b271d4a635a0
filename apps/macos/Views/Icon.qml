import QtQuick
import Mirevo

// One of our symbols (Views/icons), tinted.
Item {
    id: root
    property string name
    property color color: Theme.ink
    property int size: 16
    implicitWidth: size
    implicitHeight: size

    Image {
        anchors.fill: parent
        sourceSize.width: root.size * 2
        sourceSize.height: root.size * 2
        source: root.name ? Theme.icon(root.name, root.color) : ""
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
