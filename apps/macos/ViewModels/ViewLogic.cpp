/*
 * Plain functions that turn profiles, status and account data into what the window and the panel
 * show: texts, colour names, row ranges and yes-or-no answers. They keep no state between calls.
 * Several build on each other: the node labels on activeProfile, the traffic texts on formatGB and
 * canRegister on canLogin, so a change there reaches the callers too.
 */
#include "ViewModels/ViewLogic.hpp"


#include <QDateTime>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <limits>

namespace mirevo::view {

QString tabText(MainTab tab) {
  switch (tab) {
    case MainTab::home: return QStringLiteral("home");
    case MainTab::nodes: return QStringLiteral("nodes");
    case MainTab::me: return QStringLiteral("me");
  }
  return {};
}

// Runs tabText backwards, so the names are written in one place. The match is case-sensitive, and
// a new tab must be added to this list to be found.
std::optional<MainTab> tabFromText(const QString& text) {
  for (MainTab t : {MainTab::home, MainTab::nodes, MainTab::me})
    if (tabText(t) == text) return t;
  return std::nullopt;
}

bool returnHomeAfterTabChange(MainTab from, MainTab to, bool flag) {
  // With the flag set, nodes to me gives false, while home to me or me to nodes leaves it true.
  if (from == MainTab::nodes && to != MainTab::home && to != MainTab::nodes) return false;
  return flag;
}

// The pointer leads into the caller's list, so it holds only while that list lives unchanged.
const Profile* activeProfile(const QList<Profile>& profiles, const Settings& settings) {
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const Profile& p) { return p.id == settings.activeProfileId; });
  return it == profiles.end() ? nullptr : &*it;
}

bool canConnect(const QList<Profile>& profiles, const Settings& settings, const VPNStatus& status) {
  // A profile name in the status is enough, even when the active id matches no listed profile.
  return activeProfile(profiles, settings) != nullptr || !status.profileName.trimmed().isEmpty();
}

bool panelConnectEnabled(const QList<Profile>& profiles, const Settings& settings,
                         const VPNStatus& status, bool busy) {
  if (busy) return false;
  // A live connection keeps the button enabled even without an active profile.
  return status.connected || activeProfile(profiles, settings) != nullptr;
}

QString nodeLabel(const QList<Profile>& profiles, const Settings& settings, const VPNStatus& status) {
  if (const Profile* p = activeProfile(profiles, settings)) return p->name;
  const QString name = status.profileName.trimmed();
  return name.isEmpty() ? QStringLiteral("选择节点") : name;
}

QString autoSelectTitle() { return QStringLiteral("自动选择"); }

QString autoNodeLabel(const QList<Profile>& profiles, const Settings& settings, const VPNStatus& status) {
  // Without this check, nodeLabel's placeholder would be appended to the title when no node is
  // known.
  const bool named = activeProfile(profiles, settings) || !status.profileName.trimmed().isEmpty();
  return named ? autoSelectTitle() + QStringLiteral(" · ") + nodeLabel(profiles, settings, status) : autoSelectTitle();
}

QString panelSubtitle(const QList<Profile>& profiles, const Settings& settings,
                      const VPNStatus& status, bool loggedIn, const std::optional<CloudMe>& me) {
  if (status.connected) {
    const Profile* p = activeProfile(profiles, settings);
    return p ? p->name : QStringLiteral("已连接");
  }
  if (!loggedIn) return QStringLiteral("未登录");
  return me ? me->user.email : QString();
}

LatencyLevel latencyLevel(std::optional<int> ms) {
  if (!ms) return LatencyLevel::none;
  // A bound belongs to the slower level: 119 is good, 120 and 249 are fair, 250 is poor.
  if (*ms < 120) return LatencyLevel::good;
  if (*ms < 250) return LatencyLevel::fair;
  return LatencyLevel::poor;
}

QString latencyLevelText(LatencyLevel level) {
  switch (level) {
    case LatencyLevel::none: return {};
    case LatencyLevel::good: return QStringLiteral("signal");
    case LatencyLevel::fair: return QStringLiteral("teal");
    case LatencyLevel::poor: return QStringLiteral("danger");
  }
  return {};
}

std::pair<qsizetype, qsizetype> nodeMenuRange(qsizetype count, qsizetype active, qsizetype size) {
  if (count <= size) return {0, std::max<qsizetype>(count, 0)};
  // Centres the window, then clamps it so that it stays full near both ends. With 100 rows and
  // size 30, active row 50 gives 35 to 64, row 5 gives 0 to 29 and row 95 gives 70 to 99. No
  // active row starts at 0.
  const qsizetype first = std::clamp<qsizetype>(active < 0 ? 0 : active - size / 2, 0, count - size);
  return {first, first + size};
}

QString latencyText(std::optional<int> ms) {
  return ms ? QString::number(*ms) + QStringLiteral(" ms") : QString();
}

QString testResultText(const NodeTestResult& r) {
  if (r.latencyMs) return QString::number(*r.latencyMs) + QStringLiteral(" ms");
  return r.error.value_or(QString());
}

LatencyLevel testResultLevel(const NodeTestResult& r) {
  // A test without a latency has failed, so it is poor here, where latencyLevel would give none.
  if (!r.latencyMs) return LatencyLevel::poor;
  // Capped before the narrowing to int, as a larger value could wrap round to a small one and look
  // good.
  return latencyLevel(int(std::min<qint64>(*r.latencyMs, std::numeric_limits<int>::max())));
}

namespace {

QList<qint64> versionNumbers(const QString& v) {
  QList<qint64> out;
  for (const QString& piece : v.split(QLatin1Char('.'), Qt::SkipEmptyParts))
    if (auto n = readDecimal(piece)) out.append(*n);
  return out;
}

}  // namespace

bool isNewer(const QString& candidate, const QString& current) {
  const QList<qint64> a = versionNumbers(candidate);
  const QList<qint64> b = versionNumbers(current);
  const qsizetype n = std::max(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    // Missing parts count as 0, so 1.2 and 1.2.0 are equal and neither is newer. Parts compare as
    // numbers, so 1.10 is newer than 1.9.
    const qint64 x = i < a.size() ? a[i] : 0;
    const qint64 y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

QString formatGB(qint64 bytes) {
  // As C's "%.2f"/"%.1f" round the exact value (1.25 gives 1.2), but never with the locale's comma.
  const double gb = double(bytes) / 1073741824.0;
  char buf[64];
  // Small amounts get a second decimal so that they do not show as 0.0: 52428800 bytes is about
  // 0.049 and gives 0.05GB. A qint64 holds at most ten digits of GB, so the buffer is large
  // enough.
  const auto r = std::to_chars(buf, buf + sizeof buf, gb, std::chars_format::fixed, gb < 0.1 ? 2 : 1);
  return QString::fromLatin1(buf, r.ptr - buf) + QStringLiteral("GB");
}

QString usageText(const SubscriptionUsage& u) {
  if (!u.known()) return {};
  QString out = QStringLiteral("已用 ") + formatGB(u.upload.value_or(0) + u.download.value_or(0));
  // A total that is missing or 0 leaves this part out, and the expiry below follows the same rule.
  if (u.total.value_or(0) > 0) out += QStringLiteral(" / ") + formatGB(*u.total);
  if (u.expire.value_or(0) > 0)
    out += QStringLiteral(" · 到期 ") + QDateTime::fromSecsSinceEpoch(*u.expire).toString(QStringLiteral("yyyy-MM-dd"));
  return out;
}

QString trafficSummaryText(const std::optional<CloudMe>& me, qsizetype nodeCount) {
  if (!me) return QStringLiteral("每月 50GB 流量");
  const CloudSubscription& s = me->subscription;
  const qint64 used = s.trafficUsedBytes.value_or(0);
  // A limit in bytes wins, even when it is 0. Otherwise the monthly GB, 50 when not given, are
  // scaled up: 50 times 2^30 is 53687091200 bytes, which formatGB shows as 50.0GB.
  const qint64 limit = s.trafficLimitBytes ? *s.trafficLimitBytes
                                           : s.trafficGbMonthly.value_or(50) * (qint64(1) << 30);
  return QStringLiteral("已用 ") + formatGB(used) + QStringLiteral(" / ") + formatGB(limit) +
         QStringLiteral(" · 已同步 ") + QString::number(nodeCount) + QStringLiteral(" 条线路");
}

// Once the account is loaded its port replaces the one in the local settings; displayHttpPort does
// the same.
qint64 displaySocksPort(const std::optional<CloudMe>& me, const Settings& settings) {
  return me ? me->proxy.socksPort : settings.localPort;
}

qint64 displayHttpPort(const std::optional<CloudMe>& me, const Settings& settings) {
  return me ? me->proxy.httpPort : settings.httpPort;
}

QString portsLine(qint64 socksPort, qint64 httpPort) {
  return QStringLiteral("127.0.0.1 · SOCKS ") + QString::number(socksPort) + QStringLiteral(" · HTTP ") +
         QString::number(httpPort);
}

bool isOpenableDownloadURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  // The host is required as well as the scheme, so text such as "https:" is refused.
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

namespace {

// Counts characters as a reader sees them: a letter followed by a combining accent is one. At the
// end toNextBoundary returns -1, which stops the loop, and empty text gives 0.
qsizetype graphemeCount(const QString& s) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  qsizetype n = 0;
  while (finder.toNextBoundary() > 0) ++n;
  return n;
}

}  // namespace

bool canLogin(const QString& email, const QString& password) {
  // Eight characters pass and seven do not.
  return email.contains(QLatin1Char('@')) && graphemeCount(password) > 7;
}

bool canRegister(const QString& email, const QString& password, const QString& confirm) {
  return canLogin(email, password) && confirm == password;
}

bool showConfirmMismatch(bool registering, const QString& password, const QString& confirm) {
  // Stays quiet while the confirmation is empty, though canRegister is already false then.
  return registering && !confirm.isEmpty() && confirm != password;
}

QString cleanPortText(const QString& text) {
  QString out;
  int kept = 0;
  // Works on whole code points, so a character stored as a surrogate pair is tested and kept as
  // one.
  const QList<uint> scalars = text.toUcs4();
  for (uint c : scalars) {
    // Stops after five kept characters: "80a80123" gives "80801".
    if (kept == 5) break;
    if (!QChar::isNumber(c)) continue;
    const char32_t scalar = c;
    out += QString::fromUcs4(&scalar, 1);
    ++kept;
  }
  return out;
}

}  // namespace mirevo::view
