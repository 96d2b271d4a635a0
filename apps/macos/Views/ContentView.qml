import QtQuick
import QtQuick.Layouts
import Mirevo

// The main window's content: the sign-in screen while signed out, else the tabs over the tab bar.
Item {
    id: root
    implicitWidth: 480
    implicitHeight: 700

    Component.onCompleted: Account.applyProxySettings()

    Loader {
        anchors.fill: parent
        sourceComponent: Account.isLoggedIn ? signedIn : signedOut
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
                    Layout.fillWidth: true
                    Layout.fillHeight: true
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
