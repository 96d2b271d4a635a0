import QtQuick
import QtQuick.Window
import Mirevo

Window {
    width: 420
    height: 640
    visible: true
    title: "Mirevo"
    color: Theme.background
}
