// Navigation (singleton): the main window's tab state.
//   string tab ("home", "nodes" or "me")
//   selectTab(tab) (clears the return-home flag when leaving "nodes" for "me"), pickNode() (flag
//   set, tab "nodes"), chooseNode(id) (selects; back to "home" when the flag was set), chooseAuto()
//   (the same for "自动选择"); a sign-in sets "home"
#pragma once

#include "ViewLogic.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class QQmlEngine;
class QJSEngine;

namespace mirevo {

class AccountViewModel;
class VpnViewModel;

class NavigationModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Navigation)
  QML_SINGLETON
  Q_PROPERTY(QString tab READ tab NOTIFY tabChanged)

 public:
  NavigationModel(VpnViewModel* vpn, AccountViewModel* account, QObject* parent = nullptr);
  static NavigationModel* create(QQmlEngine*, QJSEngine*);
  // The latest one made (installViewModels makes one).
  static NavigationModel* instance();

  QString tab() const { return view::tabText(tab_); }
  view::MainTab mainTab() const { return tab_; }
  // Set by pickNode: the next choice of a node goes back to the home tab.
  bool returnHomeAfterNodeSelect() const { return returnHome_; }

  Q_INVOKABLE void selectTab(const QString& tab);
  Q_INVOKABLE void pickNode();
  Q_INVOKABLE void chooseNode(const QString& id);
  Q_INVOKABLE void chooseAuto();

  void setTab(view::MainTab tab);

 signals:
  void tabChanged();

 private:
  void setReturnHome(bool v);
  static QCoro::Task<void> chooseTask(QPointer<NavigationModel> self, QString id);
  static QCoro::Task<void> chooseAutoTask(QPointer<NavigationModel> self);
  void returnHomeIfPicking();

  QPointer<VpnViewModel> vpn_;
  view::MainTab tab_ = view::MainTab::home;
  bool returnHome_ = false;
};

}  // namespace mirevo
