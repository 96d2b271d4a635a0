import QtQuick
import QtQuick.Layouts
import Mirevo

// The main window's content: the sign-in screen while signed out, the restore screen while a stored
// sign-in waits for its account record, else the tabs over the tab bar.
Item {
    id: root
    implicitWidth: 480
    implicitHeight: 700

    Loader {
        anchors.fill: parent
        sourceComponent: Account.isLoggedIn ? signedIn : Account.isRestoring ? restoring : signedOut
    }

    Component {
        id: restoring
        RestoringView {}
    }

    Component {
        id: signedOut
        AuthRootView {}
    }

    Component {
        id: signedIn
        Item {
            id: tabs
            Component { id: homeTab; HomeTabView {} }
            Component { id: nodesTab; NodesTabView {} }
            Component { id: meTab; MeTabView {} }
            AtmosphereBackground {
                anchors.fill: parent
                connected: Vpn.connected
            }
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                Loader {
                    id: tabContent
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // The new tab fades in over the tab bar's 0.18 s.
                    onLoaded: fadeIn.restart()
                    NumberAnimation {
                        id: fadeIn
                        target: tabContent.item
                        property: "opacity"
                        from: 0.4
                        to: 1
                        duration: 180
                        easing.type: Easing.InOutQuad
                    }
                    sourceComponent: Navigation.tab === "nodes" ? nodesTab
                                   : Navigation.tab === "me" ? meTab : homeTab
                }
                FooterTabBar {
                    Layout.fillWidth: true
                }
            }
        }
    }
}
