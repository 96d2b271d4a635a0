// The view models the QML views bind to (import Mirevo): Vpn, Account and Navigation, singletons,
// and Vpn.nodes, a list model. Views draw; every rule and text lives in the view models or in
// ViewLogic. Properties notify only when their value really changes. Each class's header lists
// what it offers the views.
//
// The application calls installViewModels(session) before loading any QML.
#pragma once

#include <utility>

class QJSEngine;
class QObject;

namespace mirevo {

class AccountViewModel;
class NavigationModel;
class Session;
class VpnViewModel;

// Builds the QML singletons over the session the application made (which outlives them).
void installViewModels(Session& session);
VpnViewModel* vpnViewModel();
AccountViewModel* accountViewModel();
NavigationModel* navigationModel();

// For a singleton's create(): the instance installViewModels made, owned by C++.
QObject* handOutViewModel(QObject* instance, QJSEngine* engine, const char* name);

// Stores `value`; true when it differs from what was there (the caller then notifies).
template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace mirevo
