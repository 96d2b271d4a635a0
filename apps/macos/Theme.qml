pragma Singleton
import QtQuick

QtObject {
    readonly property color background: "#0f1420"
    readonly property color text: "#f2f4f8"
    readonly property int radius: 12
}
