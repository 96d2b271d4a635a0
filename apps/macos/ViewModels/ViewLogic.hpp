// The rules and texts behind the screens, kept apart from drawing so they can be tested alone.
#pragma once

#include "Models/CloudModels.hpp"
#include "Models/Models.hpp"
#include "Models/NodeModels.hpp"
#include "Session/PortRules.hpp"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace mirevo::view {

// ---- Main window tabs
enum class MainTab { home, nodes, me };
QString tabText(MainTab tab);  // "home", "nodes", "me"
std::optional<MainTab> tabFromText(const QString& text);
// The return-home flag after the tab changed from `from` to `to`: leaving the nodes tab for any
// tab but home clears it.
bool returnHomeAfterTabChange(MainTab from, MainTab to, bool flag);

// ---- Nodes and connection
const Profile* activeProfile(const QList<Profile>& profiles, const Settings& settings);
// The home tab's power button: an active node, or a name the daemon still reports.
bool canConnect(const QList<Profile>& profiles, const Settings& settings, const VPNStatus& status);
// The panel's connect button: while connected it always allows disconnecting.
bool panelConnectEnabled(const QList<Profile>& profiles, const Settings& settings,
                         const VPNStatus& status, bool busy);
QString nodeLabel(const QList<Profile>& profiles, const Settings& settings, const VPNStatus& status);
QString panelSubtitle(const QList<Profile>& profiles, const Settings& settings,
                      const VPNStatus& status, bool loggedIn, const std::optional<CloudMe>& me);
// The rows [first, last) the panel's node menu lists: all of them up to `size`, else `size` rows
// in list order around the active row (`active` < 0: none, the first rows).
inline constexpr qsizetype kNodeMenuSize = 30;
std::pair<qsizetype, qsizetype> nodeMenuRange(qsizetype count, qsizetype active, qsizetype size = kNodeMenuSize);

// ---- Automatic choice
// The entry that turns the daemon's automatic choice on, first in the node list and the panel's menu.
QString autoSelectTitle();  // "自动选择"
// The home tab's node picker while the daemon chooses: "自动选择 · HK 01" ("自动选择" without a node).
QString autoNodeLabel(const QList<Profile>& profiles, const Settings& settings, const VPNStatus& status);

// ---- Latency
enum class LatencyLevel { none, good, fair, poor };  // colours: none, signal, teal, danger
LatencyLevel latencyLevel(std::optional<int> ms);
QString latencyLevelText(LatencyLevel level);  // "", "signal", "teal", "danger"
QString latencyText(std::optional<int> ms);     // "86 ms", or empty
// A node's real test: "123 ms" or the daemon's error text; its level as latencyLevel's, an error poor.
QString testResultText(const NodeTestResult& r);
LatencyLevel testResultLevel(const NodeTestResult& r);

// ---- Account
// `candidate` is a newer version than `current` (numeric pieces between dots; others dropped).
bool isNewer(const QString& candidate, const QString& current);
QString formatGB(qint64 bytes);
QString trafficSummaryText(const std::optional<CloudMe>& me, qsizetype nodeCount);
// A subscription's quota: "已用 1.3GB / 50.0GB · 到期 2030-03-17" (upload plus download, in formatGB's
// form; "/ total" only with a total above 0, "· 到期" only with an expiry above 0, as a local date);
// empty when the provider sent no traffic figure.
QString usageText(const SubscriptionUsage& u);
// The ports the account tab and the port sheet show: the account's, else the local settings'.
qint64 displaySocksPort(const std::optional<CloudMe>& me, const Settings& settings);
qint64 displayHttpPort(const std::optional<CloudMe>& me, const Settings& settings);
QString portsLine(qint64 socksPort, qint64 httpPort);
// Only web links are handed to the browser.
bool isOpenableDownloadURL(const QString& text);

// ---- Sign-in form
bool canLogin(const QString& email, const QString& password);
bool canRegister(const QString& email, const QString& password, const QString& confirm);
bool showConfirmMismatch(bool registering, const QString& password, const QString& confirm);

// ---- Port sheet
// Keeps the numeric characters (any script), the first five of them.
QString cleanPortText(const QString& text);
// readDecimal, PortCommit and planPortCommit: Session/PortRules.hpp.

}  // namespace mirevo::view
