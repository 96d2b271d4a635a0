import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import QtQuick.Window
import Mirevo

// The round power button and the state chip below it.
Column {
    id: root
    property bool connected: false
    property bool busy: false
    property bool canConnect: false
    property string accessibleName
    property string stateText
    signal toggle()

    spacing: 14

    AccessibleButton {
        id: button
        anchors.horizontalCenter: parent.horizontalCenter
        width: 136
        height: 136
        enabled: !root.busy && root.canConnect
        opacity: enabled || root.busy ? 1 : 0.6
        Accessible.name: root.accessibleName
        onClicked: root.toggle()
        background: Item {}
        contentItem: Item {
            Rectangle {
                id: ring
                anchors.centerIn: parent
                visible: root.connected
                width: 136
                height: 136
                radius: 68
                color: "transparent"
                border.width: 1.5
                border.color: Theme.alpha(Theme.teal, 0.35)
                // 0 at rest, 1 breathed out; breathes while connected.
                property real breath
                scale: 1 + 0.07 * breath
                opacity: 0.9 - 0.55 * breath
                // The 1.6 s ease-in-out there and back, drawn in equal steps of breath rather than
                // at the display's frame rate: each step moves the ring under half a pixel, and the
                // window redraws some eight times a second instead of sixty.
                Timer {
                    id: breathing
                    readonly property int levels: 10
                    property int step: 0
                    running: root.connected && root.Window.window !== null && root.Window.window.visible
                    onRunningChanged: {
                        step = 0
                        ring.breath = 0
                        interval = gap(0)
                    }
                    onTriggered: {
                        step = (step + 1) % (2 * levels)
                        ring.breath = (step <= levels ? step : 2 * levels - step) / levels
                        interval = gap(step)
                        restart()
                    }
                    // When InOutQuad reaches breath b, as a share of one half.
                    function reach(b) { return b < 0.5 ? Math.sqrt(b / 2) : 1 - Math.sqrt((1 - b) / 2) }
                    function at(s) {
                        return s <= levels ? reach(s / levels) * 1600 : 1600 + (1 - reach((2 * levels - s) / levels)) * 1600
                    }
                    function gap(s) { return Math.max(16, Math.round(at(s + 1) - at(s))) }
                }
            }
            // The disc's soft shadow, 8 below it.
            Rectangle {
                anchors.centerIn: disc
                anchors.verticalCenterOffset: 8
                width: 132
                height: 132
                radius: 66
                color: Theme.alpha(Theme.ink, 0.035)
            }
            Rectangle {
                anchors.centerIn: disc
                anchors.verticalCenterOffset: 8
                width: 124
                height: 124
                radius: 62
                color: Theme.alpha(Theme.ink, 0.035)
            }
            Rectangle {
                anchors.centerIn: disc
                anchors.verticalCenterOffset: 8
                width: 116
                height: 116
                radius: 58
                color: Theme.alpha(Theme.ink, 0.035)
            }
            Shape {
                id: disc
                anchors.centerIn: parent
                width: 108
                height: 108
                layer.enabled: true
                layer.samples: 4
                ShapePath {
                    strokeWidth: 1
                    strokeColor: root.connected ? "transparent" : Theme.alpha(Theme.ink, 0.06)
                    fillGradient: RadialGradient {
                        centerX: 0; centerY: 0; centerRadius: 70
                        focalX: 0; focalY: 0; focalRadius: 4
                        GradientStop { position: 0; color: root.connected ? Theme.alpha(Theme.tealBright, 0.95) : Qt.rgba(1, 1, 1, 0.95) }
                        GradientStop { position: 1; color: root.connected ? Theme.teal : Theme.mistDeep }
                    }
                    PathAngleArc { centerX: 54; centerY: 54; radiusX: 53.5; radiusY: 53.5; startAngle: 0; sweepAngle: 360 }
                }
            }
            Spinner {
                anchors.centerIn: parent
                visible: root.busy
                size: 40
                color: root.connected ? "white" : Theme.inkSoft
            }
            Icon {
                id: power
                anchors.centerIn: parent
                visible: !root.busy
                name: "power"
                size: 36
                color: root.connected ? "white" : Theme.inkSoft
                Connections {
                    target: root
                    function onConnectedChanged() { bounce.restart() }
                }
                SequentialAnimation {
                    id: bounce
                    NumberAnimation { target: power; property: "scale"; to: 1.18; duration: 120; easing.type: Easing.OutQuad }
                    NumberAnimation { target: power; property: "scale"; to: 1; duration: 260; easing.type: Easing.OutBack }
                }
            }
        }
    }

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: chip.implicitWidth + 24
        height: chip.implicitHeight + 12
        radius: height / 2
        color: root.connected ? Theme.alpha(Theme.teal, 0.12) : Qt.rgba(0, 0, 0, 0.05)
        Text {
            id: chip
            anchors.centerIn: parent
            text: root.stateText
            font.family: Theme.family
            font.pixelSize: 12
            font.weight: Font.Bold
            font.letterSpacing: 0.6
            color: root.connected ? Theme.teal : Theme.inkSoft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
