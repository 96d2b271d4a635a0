import QtQuick
import Mirevo

// A small activity spinner: eight fading spokes, turning only while shown.
Item {
    id: root
    property int size: 14
    property color color: Theme.inkSoft
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Item {
        anchors.fill: parent
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: root.visible
        }
        Repeater {
            model: 8
            Rectangle {
                id: spoke
                required property int index
                x: (root.size - spoke.width) / 2
                y: 0
                width: Math.max(1.5, root.size / 8)
                height: root.size * 0.3
                radius: spoke.width / 2
                color: root.color
                opacity: 0.2 + 0.8 * (spoke.index / 7)
                transform: Rotation {
                    origin.x: spoke.width / 2
                    origin.y: root.size / 2
                    angle: spoke.index * 45
                }
            }
        }
    }
}
