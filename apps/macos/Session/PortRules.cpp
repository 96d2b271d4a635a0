/*
 * Turns the two typed port texts into a plan without storing anything itself. Both texts are
 * parsed, the pair is checked, and it is then compared with the record it would go to, so the
 * caller has only the returned kind to act on.
 */
#include "Session/PortRules.hpp"

namespace mirevo {

bool usablePorts(qint64 socksPort, qint64 httpPort) {
  auto inRange = [](qint64 p) { return p >= 1024 && p <= 65535; };
  return inRange(socksPort) && inRange(httpPort) && socksPort != httpPort;
}

std::optional<qint64> readDecimal(const QString& text) {
  qsizetype i = 0;
  if (!text.isEmpty() && (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-'))) i = 1;
  if (i == text.size()) return std::nullopt;
  // Checked by hand because toLongLong also accepts surrounding whitespace; " 1080" is refused
  // here.
  for (qsizetype j = i; j < text.size(); ++j)
    if (text[j] < QLatin1Char('0') || text[j] > QLatin1Char('9')) return std::nullopt;
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

PortCommit planPortCommit(const QString& socksText, const QString& httpText, bool loggedIn,
                          const std::optional<CloudMe>& me, const Settings& settings) {
  const auto socks = readDecimal(socksText);
  if (!socks) return {};
  const auto http = readDecimal(httpText);
  if (!http) return {};
  if (!usablePorts(*socks, *http)) return {};
  if (loggedIn) {
    // Signed in with no account record yet, there is nothing to compare with, so the pair is
    // saved.
    if (me && me->proxy.socksPort == *socks && me->proxy.httpPort == *http) return {};
    return {PortCommit::Kind::saveToAccount, *socks, *http};
  }
  if (settings.localPort == *socks && settings.httpPort == *http) return {};
  return {PortCommit::Kind::updateSettings, *socks, *http};
}

}  // namespace mirevo
