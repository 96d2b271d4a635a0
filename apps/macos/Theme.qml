pragma Singleton
import QtQuick

// Colours and fonts every screen shares.
QtObject {
    readonly property color ink: Qt.rgba(0.10, 0.18, 0.22, 1)
    readonly property color inkSoft: Qt.rgba(0.22, 0.32, 0.36, 1)
    readonly property color mist: Qt.rgba(0.93, 0.95, 0.96, 1)
    readonly property color mistDeep: Qt.rgba(0.86, 0.90, 0.92, 1)
    readonly property color teal: Qt.rgba(0.08, 0.45, 0.48, 1)
    readonly property color tealBright: Qt.rgba(0.12, 0.58, 0.56, 1)
    readonly property color signal: Qt.rgba(0.18, 0.62, 0.48, 1)
    readonly property color danger: Qt.rgba(0.72, 0.28, 0.26, 1)
    readonly property color line: Qt.rgba(0, 0, 0, 0.08)

    // Older names some windows still use.
    readonly property color background: mist
    readonly property color text: ink
    readonly property int radius: 12

    readonly property string family: "Noto Sans CJK SC"
    readonly property string monoFamily: "Noto Sans Mono CJK SC"

    readonly property font brandFont: Qt.font({ family: family, pixelSize: 34, weight: Font.Bold })
    readonly property font titleFont: Qt.font({ family: family, pixelSize: 15, weight: Font.DemiBold })
    readonly property font bodyFont: Qt.font({ family: family, pixelSize: 13, weight: Font.Normal })
    readonly property font captionFont: Qt.font({ family: family, pixelSize: 11, weight: Font.Medium })
    readonly property font monoFont: Qt.font({ family: monoFamily, pixelSize: 12, weight: Font.Normal })

    function alpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, a)
    }

    // The colour of a latency level name ("signal", "teal", "danger").
    function latencyColor(level) {
        if (level === "signal")
            return signal
        if (level === "teal")
            return teal
        if (level === "danger")
            return danger
        return inkSoft
    }

    // A tinted icon of Views/icons (drawn by the "icon" image provider).
    function icon(name, c) {
        return "image://icon/" + name + "/" + c.toString().substring(1)
    }
}
