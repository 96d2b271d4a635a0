// The view models the QML views bind to (import Mirevo): Vpn, Account, Navigation and Desktop, singletons,
// and Vpn.nodes, a list model. Views draw; every rule and text lives in the view models or in
// ViewLogic. Properties notify only when their value really changes. Each class's header lists
// what it offers the views.
//
// The application calls installViewModels(session) before loading any QML.
#pragma once

namespace mirevo {

class AccountViewModel;
class DesktopViewModel;
class NavigationModel;
class Session;
class VpnViewModel;

// Builds the QML singletons over the session the application made (which outlives them).
void installViewModels(Session& session);
VpnViewModel* vpnViewModel();
AccountViewModel* accountViewModel();
NavigationModel* navigationModel();
DesktopViewModel* desktopViewModel();

}  // namespace mirevo
