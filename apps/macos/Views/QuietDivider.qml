import QtQuick
import Mirevo

// A hairline across the full width.
Rectangle {
    implicitHeight: 1
    height: 1
    color: Theme.line
}
