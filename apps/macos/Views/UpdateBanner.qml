import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirevo

// A notice of a newer application version with its download link; nothing when none is newer.
RowLayout {
    id: root
    visible: Account.updateAvailable
    spacing: 8

    ColumnLayout {
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        Layout.fillWidth: true
        spacing: 4
        Text {
            text: Account.updateTitle
            font: Theme.titleFont
            color: Theme.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            Layout.fillWidth: true
            text: Account.updateNotes
            wrapMode: Text.Wrap
            font: Theme.captionFont
            color: Theme.inkSoft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    AccessibleButton {
        id: download
        text: "下载"
        onClicked: Account.openDownload()
        background: Item {}
        contentItem: Text {
            text: download.text
            font: Theme.captionFont
            color: Theme.teal
        }
    }
}
