import QtQuick
import Mirevo

// The screens' backdrop: two corner-to-corner washes and a faint dot grid. Repaints only when its
// size or the connected state changes.
Canvas {
    id: root
    property bool connected: false
    // 0 disconnected .. 1 connected, animated between the two.
    property real amount: connected ? 1 : 0
    Behavior on amount { NumberAnimation { duration: 550; easing.type: Easing.InOutQuad } }

    onAmountChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    function mix(a, b) {
        return Qt.rgba(a.r + (b.r - a.r) * amount, a.g + (b.g - a.g) * amount,
                       a.b + (b.b - a.b) * amount, 1)
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const base = ctx.createLinearGradient(0, 0, width, height)
        base.addColorStop(0, mix(Theme.mist, Qt.rgba(0.88, 0.94, 0.93, 1)))
        base.addColorStop(0.5, mix(Qt.rgba(0.94, 0.94, 0.95, 1), Theme.mist))
        base.addColorStop(1, mix(Theme.mistDeep, Qt.rgba(0.90, 0.93, 0.95, 1)))
        ctx.fillStyle = base
        ctx.fillRect(0, 0, width, height)

        const wash = ctx.createLinearGradient(width, 0, 0, height)
        wash.addColorStop(0, Theme.alpha(Theme.teal, 0.04 + 0.06 * amount))
        wash.addColorStop(0.5, Qt.rgba(0, 0, 0, 0))
        wash.addColorStop(1, Theme.alpha(Theme.ink, 0.03))
        ctx.fillStyle = wash
        ctx.fillRect(0, 0, width, height)

        ctx.fillStyle = Qt.rgba(0, 0, 0, 0.035)
        for (let x = 0; x <= width; x += 28)
            for (let y = 0; y <= height; y += 28)
                ctx.fillRect(x, y, 1.2, 1.2)
    }
}
