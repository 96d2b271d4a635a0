#include "ViewModels.hpp"

#include "AccountViewModel.hpp"
#include "NavigationModel.hpp"
#include "VpnViewModel.hpp"

#include "Session/AccountManager.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"

#include <QJSEngine>
#include <QPointer>

namespace mirevo {
namespace {

QPointer<VpnViewModel> gVpn;
QPointer<AccountViewModel> gAccount;
QPointer<NavigationModel> gNavigation;

}  // namespace

void installViewModels(Session& session) {
  auto* vm = new VpnViewModel(&session, &session.vpn());
  auto* am = new AccountViewModel(&session, &session.account());
  gVpn = vm;
  gAccount = am;
  gNavigation = new NavigationModel(vm, am, vm);
}

VpnViewModel* vpnViewModel() { return gVpn; }
AccountViewModel* accountViewModel() { return gAccount; }
NavigationModel* navigationModel() { return gNavigation; }

QObject* handOutViewModel(QObject* instance, QJSEngine* engine, const char* name) {
  if (!instance) {
    qWarning("%s is used before installViewModels", name);
    return nullptr;
  }
  if (engine) engine->setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

}  // namespace mirevo
