/*
 * Backs two desktop features for QML: the start-at-login switch and link import from the
 * clipboard. The switch goes through the session, and its shown state is read back from there
 * instead of being assumed. An import runs as a coroutine, one at a time, with importing_ as the
 * gate and a message as its result.
 */
#include "DesktopViewModel.hpp"

#include "Singleton.hpp"

#include "Session/AccountManager.hpp"
#include "Session/LinkImport.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace mirevo {

namespace {
QPointer<DesktopViewModel> gInstance;  // the one the singleton hands out
}  // namespace

DesktopViewModel* DesktopViewModel::instance() { return gInstance; }

DesktopViewModel::DesktopViewModel(Session* session, QObject* parent) : QObject(parent), session_(session) {
  gInstance = this;
  refreshStartAtLogin();
}

DesktopViewModel* DesktopViewModel::create(QQmlEngine*, QJSEngine* engine) {
  return handOutSingleton(instance(), engine, "Desktop");
}

void DesktopViewModel::refreshStartAtLogin() {
  if (!session_) return;
  if (assign(startAtLogin_, session_->startAtLogin().isEnabled())) emit startAtLoginChanged();
}

void DesktopViewModel::setStartAtLogin(bool on) {
  if (!session_) return;
  const Result<> r = session_->startAtLogin().setEnabled(on);
  // A success clears the error left by an earlier failure.
  setStartAtLoginError(r ? QString() : r.error().description);
  // Runs after failures too, so the property shows the state really in place, not the one asked
  // for.
  refreshStartAtLogin();
}

// The text is read now, so later clipboard changes do not affect this import.
void DesktopViewModel::importFromClipboard() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  importTask(QPointer<DesktopViewModel>(this), clipboard ? clipboard->text() : QString());
}

QCoro::Task<> DesktopViewModel::importText(QString text) { co_await importTask(QPointer<DesktopViewModel>(this), std::move(text)); }

QCoro::Task<> DesktopViewModel::importTask(QPointer<DesktopViewModel> self, QString text) {
  // A second request during a running import is dropped silently, leaving the first one's message
  // alone.
  if (!self || !self->session_ || self->importing_) co_return;
  const QStringList links = importableLinks(text);
  if (links.isEmpty()) {
    self->setImportMessage(QStringLiteral("剪贴板中没有可导入的链接"), true);
    co_return;
  }
  QPointer<VPNManager> vpn = &self->session_->vpn();
  // Set before the wait, since it is what blocks a second import; cleared as soon as the wait
  // ends, on success and refusal alike.
  self->setImporting(true);
  self->setImportMessage(QString());
  const LinkImportOutcome out = co_await vpn->importLinks(links);
  if (!self) co_return;
  self->setImporting(false);
  // An error takes precedence over the count, even if some nodes were imported.
  if (out.firstError) self->setImportMessage(out.firstError->description, true);
  else self->setImportMessage(QStringLiteral("已导入 %1 个节点").arg(out.nodes));
}

void DesktopViewModel::setImporting(bool v) {
  if (assign(importing_, v)) emit importingChanged();
}

// Text and failure flag share one signal, so both are stored before it goes out. The flag's assign
// stands first in the condition, so a changed text cannot skip it.
void DesktopViewModel::setImportMessage(QString v, bool failed) {
  const bool textChanged = assign(importMessage_, std::move(v));
  if (assign(importFailed_, failed) || textChanged) emit importMessageChanged();
}

void DesktopViewModel::setStartAtLoginError(QString v) {
  if (assign(startAtLoginError_, std::move(v))) emit startAtLoginErrorChanged();
}

}  // namespace mirevo
