import QtQuick
import Mirevo

// A small activity spinner: eight fading spokes drawn once, turning only while shown.
Canvas {
    id: root
    property int size: 14
    property color color: Theme.inkSoft
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    onColorChanged: requestPaint()
    onSizeChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const c = size / 2
        ctx.lineCap = "round"
        ctx.lineWidth = Math.max(1.5, size / 8)
        for (let i = 0; i < 8; ++i) {
            const a = i * Math.PI / 4
            ctx.strokeStyle = Theme.alpha(color, 0.2 + 0.8 * i / 7)
            ctx.beginPath()
            ctx.moveTo(c + Math.sin(a) * c * 0.45, c - Math.cos(a) * c * 0.45)
            ctx.lineTo(c + Math.sin(a) * c * 0.9, c - Math.cos(a) * c * 0.9)
            ctx.stroke()
        }
    }

    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: root.visible
    }
}
