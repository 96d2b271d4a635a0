#include "ViewModels.hpp"

#include "AccountViewModel.hpp"
#include "DesktopViewModel.hpp"
#include "NavigationModel.hpp"
#include "VpnViewModel.hpp"

#include "Session/AccountManager.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"


namespace mirevo {
void installViewModels(Session& session) {
  // Each view model is the instance its singleton hands out from its construction on.
  auto* vm = new VpnViewModel(&session, &session.vpn());
  auto* am = new AccountViewModel(&session, &session.account());
  new NavigationModel(vm, am, vm);
  new DesktopViewModel(&session, vm);
}

VpnViewModel* vpnViewModel() { return VpnViewModel::instance(); }
AccountViewModel* accountViewModel() { return AccountViewModel::instance(); }
NavigationModel* navigationModel() { return NavigationModel::instance(); }
DesktopViewModel* desktopViewModel() { return DesktopViewModel::instance(); }

}  // namespace mirevo
