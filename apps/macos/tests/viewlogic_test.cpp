// The rules and texts behind the screens: region flags, versions, traffic, ports, node labels,
// the panel's texts and the tab reactions.
#include "Models/RegionFlag.hpp"
#include "ViewModels/ViewLogic.hpp"

#include <QTest>

using namespace mirevo;
using namespace mirevo::view;

// Most slots are table tests: a _data slot lists inputs with the expected text or flag, and its
// namesake builds small in-memory models from them and makes one or more calls into RegionFlag or
// the view functions. The helpers node, withActive, status and account fill in just the fields
// these rules need. No test shares state with another, so rows can be added or reordered freely.
class ViewLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void regionFlags_data();
  void regionFlags();
  void everyRuleReachable_data();
  void everyRuleReachable();
  void menuTitles_data();
  void menuTitles();
  void versions_data();
  void versions();
  void gigabytes_data();
  void gigabytes();
  void trafficSummary_data();
  void trafficSummary();
  void usageLine_data();
  void usageLine();
  void autoChoiceLabel_data();
  void autoChoiceLabel();
  void testResults();
  void displayedPorts();
  void portCleaning_data();
  void portCleaning();
  void decimalReading_data();
  void decimalReading();
  void portCommit_data();
  void portCommit();
  void nodeLabelAndConnect_data();
  void nodeLabelAndConnect();
  void panelSubtitle_data();
  void panelSubtitle();
  void latency_data();
  void latency();
  void nodeMenuRange_data();
  void nodeMenuRange();
  void tabReactions_data();
  void tabReactions();
  void downloadLinks_data();
  void downloadLinks();
  void signInForm_data();
  void signInForm();
};

namespace {

// The tests find nodes by id and read their name; the server, port and method are filler.
Profile node(const QString& id, const QString& name) {
  Profile p;
  p.id = id;
  p.name = name;
  p.server = QStringLiteral("127.0.0.1");
  p.port = 8388;
  p.method = QStringLiteral("aes-256-gcm");
  return p;
}

Settings withActive(const QString& id) {
  Settings s;
  s.activeProfileId = id;
  return s;
}

VPNStatus status(bool connected, const QString& name) {
  VPNStatus s;
  s.connected = connected;
  s.profileName = name;
  return s;
}

// The subscription and proxy ports are left unset, so tests using this record see the fallback
// values unless they fill in more.
CloudMe account(const QString& email) {
  CloudMe me;
  me.user.id = QStringLiteral("u1");
  me.user.email = email;
  return me;
}

// The answer when no region rule matches a name.
const QString kGlobe = QStringLiteral("\U0001F310");

}  // namespace

// Short Latin keywords must be a whole token, while long ones and CJK ones may sit anywhere in the
// name. A flag already at the front beats every keyword.
void ViewLogicTest::regionFlags_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("flag");
  auto row = [](const char* tag, const char* name, const char* flag) {
    QTest::newRow(tag) << QString::fromUtf8(name) << QString::fromUtf8(flag);
  };
  row("token hk", "HK 01", "🇭🇰");
  row("hk inside a word is no token", "Chkpoint", "🌐");
  row("cjk substring", "东京 01", "🇯🇵");
  row("leading flag kept", "🇩🇪 Test", "🇩🇪");
  row("leading flag wins over keywords", "🇩🇪 Tokyo", "🇩🇪");
  // A flag needs two regional indicators in a row. With one, the keyword rules still run and "hk"
  // decides.
  row("one regional indicator is no flag", "🇩 hk", "🇭🇰");
  row("nothing matches", "Node-1", "🌐");
  row("empty", "", "🌐");
  row("blank and line breaks", " \n\t ", "🌐");
  row("multi-word substring", "Los Angeles 02", "🇺🇸");
  // The hyphen splits the name into "in" and "transit", and "in" is the keyword for India.
  row("token after a hyphen", "in-transit", "🇮🇳");
  // Both rules match; the order of the rules decides, not the position in the name, which the
  // Macau row below shows as well.
  row("first rule wins", "香港 to Tokyo", "🇭🇰");
  row("upper case folded", "TOKYO-3", "🇯🇵");
  row("long keyword as substring", "xxsingaporexx", "🇸🇬");
  row("short keyword glued to digits is one token", "hk01", "🌐");
  row("token split by cjk punctuation", "节点｜sg｜1", "🇸🇬");
  // CJK letters count as alphanumeric, so the whole name is a single token that equals no keyword.
  // In the row above, the full-width bar is punctuation and leaves "sg" on its own.
  row("cjk letters are alphanumeric, so no split", "节点sg1", "🌐");
  row("three letters only as token", "sea-1", "🇺🇸");
  // "research" contains "sea", which must not match inside a word.
  row("three letters inside a word", "research", "🌐");
  row("trimmed before the flag test", "  🇯🇵 Osaka", "🇯🇵");
  row("earlier rule first: macau before cn", "Macau cn", "🇲🇴");
}

void ViewLogicTest::regionFlags() {
  QFETCH(QString, name);
  QFETCH(QString, flag);
  QCOMPARE(RegionFlag::emoji(name), flag);
}

// One name per rule, through its last short keyword: a typo in a flag or the order shows here.
void ViewLogicTest::everyRuleReachable_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("flag");
  const char* codes[] = {"HK", "TW", "MO", "CN", "JP", "KR", "SG", "MY", "TH", "VN", "PH", "ID",
                         "IN", "AE", "TR", "RU", "US", "CA", "GB", "DE", "FR", "NL", "IT", "ES",
                         "CH", "SE", "NO", "PL", "IE", "AU", "NZ", "BR", "AR", "MX", "IL", "ZA"};
  for (const char* code : codes) {
    // Regional indicators run from U+1F1E6 for A. For "HK", H is 7 places on and gives U+1F1ED, K
    // is 10 places on and gives U+1F1F0; the pair is shown as one flag.
    const char32_t scalars[2] = {char32_t(0x1F1E6 + code[0] - 'A'), char32_t(0x1F1E6 + code[1] - 'A')};
    // The British rule is reached through "uk", not through its country code. Wrapping "GB" in a
    // QByteArray compares the characters rather than two pointers.
    const QString token = code == QByteArray("GB") ? QStringLiteral("uk") : QString::fromLatin1(code).toLower();
    // The spaces make the code a token of its own, as in "node hk 1"; glued to the digit it would
    // not match.
    QTest::newRow(code) << (QStringLiteral("node ") + token + QStringLiteral(" 1"))
                        << QString::fromUcs4(scalars, 2);
  }
}

void ViewLogicTest::everyRuleReachable() {
  QFETCH(QString, name);
  QFETCH(QString, flag);
  QCOMPARE(RegionFlag::emoji(name), flag);
}

// The name is trimmed first, and a flag is put in front only if the name does not already start
// with one.
void ViewLogicTest::menuTitles_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("title");
  QTest::newRow("flag put in front") << QStringLiteral(" HK 01\n") << QStringLiteral("🇭🇰 HK 01");
  QTest::newRow("own flag kept") << QStringLiteral("🇩🇪 Test ") << QStringLiteral("🇩🇪 Test");
  QTest::newRow("globe") << QStringLiteral("Node-1") << (kGlobe + QStringLiteral(" Node-1"));
}

void ViewLogicTest::menuTitles() {
  QFETCH(QString, name);
  QFETCH(QString, title);
  QCOMPARE(RegionFlag::menuTitle(name), title);
}

// Versions are split at the dots, pieces that are no integers are dropped, and the rest is
// compared number by number with zeros for missing pieces. Equal versions are not newer.
void ViewLogicTest::versions_data() {
  QTest::addColumn<QString>("candidate");
  QTest::addColumn<QString>("current");
  QTest::addColumn<bool>("newer");
  QTest::newRow("numeric, not text") << "1.10" << "1.9.3" << true;
  QTest::newRow("missing counts as zero") << "1.2" << "1.2.0" << false;
  QTest::newRow("trailing piece beyond") << "1.2.0.1" << "1.2" << true;
  // "0-beta" is dropped as a whole, which leaves 2 against 1.9.
  QTest::newRow("non-number piece dropped") << "2.0-beta" << "1.9" << true;
  QTest::newRow("beta dropped, not zero") << "1.2.beta.4" << "1.2.3" << true;
  QTest::newRow("older") << "1.0.9" << "1.1" << false;
  QTest::newRow("equal") << "1.0.0" << "1.0.0" << false;
  // Leaves 1.3. An empty piece read as zero would give 1.0.3 and lose against 1.2.
  QTest::newRow("empty pieces dropped") << "1..3" << "1.2" << true;
  QTest::newRow("signed pieces") << "1.+3" << "1.2" << true;
  QTest::newRow("negative piece") << "1.-1" << "1.0" << false;
  QTest::newRow("empty candidate") << "" << "1.0.0" << false;
  // No pieces remain on the left, so it compares as zero against zero.
  QTest::newRow("no numbers against zero") << "abc" << "0" << false;
}

void ViewLogicTest::versions() {
  QFETCH(QString, candidate);
  QFETCH(QString, current);
  QFETCH(bool, newer);
  QCOMPARE(isNewer(candidate, current), newer);
}

// A GB here is 2^30 bytes. Amounts below a tenth get two decimals so that small use does not show
// as 0.0, larger ones get one; zero falls on the two-decimal side.
void ViewLogicTest::gigabytes_data() {
  QTest::addColumn<qint64>("bytes");
  QTest::addColumn<QString>("text");
  const qint64 gib = qint64(1) << 30;
  QTest::newRow("zero") << qint64(0) << "0.00GB";
  QTest::newRow("50 MiB") << qint64(50) * 1024 * 1024 << "0.05GB";
  QTest::newRow("100 MiB") << qint64(100) * 1024 * 1024 << "0.10GB";
  // Integer division gives 107374182 bytes, a hair under 0.1, so two decimals still apply. One
  // byte more crosses the limit in the next row.
  QTest::newRow("just below a tenth") << qint64(gib / 10) << "0.10GB";
  QTest::newRow("a tenth switches to one decimal") << qint64(gib / 10 + 1) << "0.1GB";
  QTest::newRow("50 GiB") << 50 * gib << "50.0GB";
  // 1.25 is exact in binary, so this is a true tie: rounding to even gives 1.2, where rounding
  // half up would give 1.3.
  QTest::newRow("exact half rounds to even, as printf") << gib + gib / 4 << "1.2GB";
  // 2^62 / 2^30 = 2^32 = 4294967296, which shows that the amount does not pass through a 32-bit
  // integer.
  QTest::newRow("large") << (qint64(1) << 62) << "4294967296.0GB";
}

void ViewLogicTest::gigabytes() {
  QFETCH(qint64, bytes);
  QFETCH(QString, text);
  QCOMPARE(formatGB(bytes), text);
}

// An invalid QVariant stands for an absent figure. The allowance is taken from the byte limit,
// then from the monthly figure, then from a default of 50.
void ViewLogicTest::trafficSummary_data() {
  QTest::addColumn<bool>("hasRecord");
  QTest::addColumn<QVariant>("used");
  QTest::addColumn<QVariant>("limit");
  QTest::addColumn<QVariant>("monthlyGb");
  QTest::addColumn<int>("nodes");
  QTest::addColumn<QString>("text");
  const qint64 gib = qint64(1) << 30;
  // Without a record the text is fixed, and the node count of 3 does not appear in it.
  QTest::newRow("no record") << false << QVariant() << QVariant() << QVariant() << 3 << "每月 50GB 流量";
  QTest::newRow("no figures") << true << QVariant() << QVariant() << QVariant() << 0
                              << "已用 0.00GB / 50.0GB · 已同步 0 条线路";
  QTest::newRow("monthly allowance") << true << QVariant() << QVariant() << QVariant(qint64(100)) << 2
                                     << "已用 0.00GB / 100.0GB · 已同步 2 条线路";
  // 50 MiB is 0.0488 of a GB and shows as 0.05. The limit of 10 is used although a monthly figure
  // of 100 is present.
  QTest::newRow("limit wins over monthly") << true << QVariant(qint64(50) * 1024 * 1024) << QVariant(10 * gib)
                                           << QVariant(qint64(100)) << 12
                                           << "已用 0.05GB / 10.0GB · 已同步 12 条线路";
}

void ViewLogicTest::trafficSummary() {
  QFETCH(bool, hasRecord);
  QFETCH(QVariant, used);
  QFETCH(QVariant, limit);
  QFETCH(QVariant, monthlyGb);
  QFETCH(int, nodes);
  QFETCH(QString, text);
  std::optional<CloudMe> me;
  // Fields are assigned only when the row has a value, so absent stays distinct from zero.
  if (hasRecord) {
    me = account(QStringLiteral("a@b.c"));
    if (used.isValid()) me->subscription.trafficUsedBytes = used.toLongLong();
    if (limit.isValid()) me->subscription.trafficLimitBytes = limit.toLongLong();
    if (monthlyGb.isValid()) me->subscription.trafficGbMonthly = monthlyGb.toLongLong();
  }
  QCOMPARE(trafficSummaryText(me, nodes), text);
}

// Used traffic is upload plus download, with an absent one counting as nothing: 1 + 2 = 3.0GB in
// the first row. The total and the expiry are each left out when absent or zero.
void ViewLogicTest::usageLine_data() {
  QTest::addColumn<QVariant>("upload");
  QTest::addColumn<QVariant>("download");
  QTest::addColumn<QVariant>("total");
  QTest::addColumn<QVariant>("expire");
  QTest::addColumn<QString>("text");
  const qint64 gib = qint64(1) << 30;
  const QVariant none;
  // 2030-03-17 12:00 UTC: that date in every time zone within 11 hours.
  const QVariant expire(qint64(1899979200));
  QTest::newRow("everything") << QVariant(gib) << QVariant(2 * gib) << QVariant(50 * gib) << expire
                              << "已用 3.0GB / 50.0GB · 到期 2030-03-17";
  QTest::newRow("no expiry") << QVariant(gib) << QVariant(gib) << QVariant(10 * gib) << none << "已用 2.0GB / 10.0GB";
  QTest::newRow("expiry 0 is none") << QVariant(gib) << none << QVariant(10 * gib) << QVariant(qint64(0))
                                    << "已用 1.0GB / 10.0GB";
  QTest::newRow("no total") << none << QVariant(5 * gib) << none << expire << "已用 5.0GB · 到期 2030-03-17";
  QTest::newRow("total 0 is none") << QVariant(gib) << none << QVariant(qint64(0)) << none << "已用 1.0GB";
  // With a total but no traffic figures, use is shown as zero rather than the line being dropped.
  QTest::newRow("only a total") << none << none << QVariant(50 * gib) << none << "已用 0.00GB / 50.0GB";
  // An expiry alone says nothing of the traffic: no line.
  QTest::newRow("only an expiry") << none << none << none << expire << "";
  QTest::newRow("nothing") << none << none << none << none << "";
}

void ViewLogicTest::usageLine() {
  QFETCH(QVariant, upload);
  QFETCH(QVariant, download);
  QFETCH(QVariant, total);
  QFETCH(QVariant, expire);
  QFETCH(QString, text);
  // The optional type is spelled out because the two branches of the conditional need a common
  // type with std::nullopt.
  auto opt = [](const QVariant& v) { return v.isValid() ? std::optional<qint64>(v.toLongLong()) : std::nullopt; };
  // Filled by position: subscription id, upload, download, total, expiry. Reordering the fields of
  // the struct would swap the figures without a compile error, as the last four share a type.
  const SubscriptionUsage u{QStringLiteral("s1"), opt(upload), opt(download), opt(total), opt(expire)};
  QCOMPARE(usageText(u), text);
}

// The name comes from the active node, then from the status. A status name of blanks counts as
// none, which leaves the bare label.
void ViewLogicTest::autoChoiceLabel_data() {
  QTest::addColumn<QString>("activeId");
  QTest::addColumn<QString>("statusName");
  QTest::addColumn<QString>("label");
  QTest::newRow("active node") << "b" << "" << "自动选择 · Tokyo 2";
  QTest::newRow("stale id, status name") << "gone" << "HK 01" << "自动选择 · HK 01";
  QTest::newRow("no node") << "" << " " << "自动选择";
}

void ViewLogicTest::autoChoiceLabel() {
  QFETCH(QString, activeId);
  QFETCH(QString, statusName);
  QFETCH(QString, label);
  const QList<Profile> nodes{node(QStringLiteral("a"), QStringLiteral("HK 01")),
                             node(QStringLiteral("b"), QStringLiteral("Tokyo 2"))};
  // The status is disconnected in all rows, so its name is used as a fallback even without a
  // connection.
  QCOMPARE(autoNodeLabel(nodes, withActive(activeId), status(false, statusName)), label);
}

void ViewLogicTest::testResults() {
  const NodeTestResult fast{QStringLiteral("a"), 86, std::nullopt};
  // 4000000000 is beyond a signed 32-bit integer, so this result catches a latency narrowed on its
  // way to the text.
  const NodeTestResult slow{QStringLiteral("b"), 4000000000LL, std::nullopt};
  // Without a latency the error text is shown instead, and the level is poor rather than absent.
  const NodeTestResult dead{QStringLiteral("c"), std::nullopt, QStringLiteral("节点拒绝连接")};
  QCOMPARE(testResultText(fast), QStringLiteral("86 ms"));
  QCOMPARE(testResultLevel(fast), LatencyLevel::good);
  QCOMPARE(testResultText(slow), QStringLiteral("4000000000 ms"));
  QCOMPARE(testResultLevel(slow), LatencyLevel::poor);
  QCOMPARE(testResultText(dead), QStringLiteral("节点拒绝连接"));
  QCOMPARE(testResultLevel(dead), LatencyLevel::poor);
}

void ViewLogicTest::displayedPorts() {
  Settings local;
  local.localPort = 2080;
  local.httpPort = 2087;
  // A record without proxy ports shows the record's defaults, not the local settings.
  const std::optional<CloudMe> me = account(QStringLiteral("a@b.c"));
  QCOMPARE(displaySocksPort(me, local), 1080);
  QCOMPARE(displayHttpPort(me, local), 1087);
  // With no record at all, the local settings are the source.
  QCOMPARE(displaySocksPort(std::nullopt, local), 2080);
  QCOMPARE(displayHttpPort(std::nullopt, local), 2087);
  // Ports are written without digit grouping: 12345, not 12,345.
  QCOMPARE(portsLine(12345, 1087), QStringLiteral("127.0.0.1 · SOCKS 12345 · HTTP 1087"));
}

// Cleaning keeps the first five numeric characters and judges nothing else. Ranges and ASCII
// digits are enforced later, when the ports are committed.
void ViewLogicTest::portCleaning_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("kept");
  QTest::newRow("letters dropped") << "80a81" << "8081";
  QTest::newRow("first five") << "123456" << "12345";
  QTest::newRow("full-width digits kept") << "８０８０" << "８０８０";
  // The Roman numeral and the fraction are numeric in Unicode without being decimal digits, and
  // they are kept too.
  QTest::newRow("other numerals kept") << "Ⅻ½x" << "Ⅻ½";
  QTest::newRow("signs and spaces dropped") << " -10 80" << "1080";
  // The letters go first and the cut comes second. Cutting first would leave "a1b2c" and so only
  // "12".
  QTest::newRow("five counted after cleaning") << "a1b2c3d4e5f6" << "12345";
  QTest::newRow("empty") << "" << "";
}

void ViewLogicTest::portCleaning() {
  QFETCH(QString, typed);
  QFETCH(QString, kept);
  QCOMPARE(cleanPortText(typed), kept);
}

// Stricter than the cleaning above: an optional sign followed by ASCII digits only, with no
// trimming of spaces.
void ViewLogicTest::decimalReading_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QVariant>("value");
  QTest::newRow("plain") << "1080" << QVariant(qint64(1080));
  QTest::newRow("plus") << "+1080" << QVariant(qint64(1080));
  QTest::newRow("minus") << "-5" << QVariant(qint64(-5));
  QTest::newRow("empty") << "" << QVariant();
  QTest::newRow("sign alone") << "-" << QVariant();
  QTest::newRow("full-width") << "８０８０" << QVariant();
  QTest::newRow("space") << " 80" << QVariant();
  QTest::newRow("64-bit max") << "9223372036854775807" << QVariant(std::numeric_limits<qint64>::max());
  // One more than the 64-bit maximum gives no value instead of wrapping around to a negative one.
  QTest::newRow("beyond 64 bits") << "9223372036854775808" << QVariant();
}

void ViewLogicTest::decimalReading() {
  QFETCH(QString, text);
  QFETCH(QVariant, value);
  const std::optional<qint64> got = readDecimal(text);
  // Presence is compared first, so an unexpected value and a missing one both fail before the
  // numbers are looked at.
  QCOMPARE(got.has_value(), value.isValid());
  if (got) QCOMPARE(*got, value.toLongLong());
}

// Both ports must be readable, lie within 1024 to 65535 and differ from each other. Only then are
// they compared with the ports in force, the account's when signed in and the local ones
// otherwise, and unchanged ports lead to no action.
void ViewLogicTest::portCommit_data() {
  QTest::addColumn<QString>("socks");
  QTest::addColumn<QString>("http");
  QTest::addColumn<bool>("loggedIn");
  QTest::addColumn<int>("kind");
  using K = PortCommit::Kind;
  // Account ports 1080/1087, local settings 2080/2087.
  QTest::newRow("signed in, new ports to the account") << "3080" << "3087" << true << int(K::saveToAccount);
  QTest::newRow("signed in, the account's ports: nothing") << "1080" << "1087" << true << int(K::none);
  // These equal the local settings, but the comparison is with the account's 1080 and 1087, so
  // they count as a change.
  QTest::newRow("signed in, the local ports still go to the account") << "2080" << "2087" << true
                                                                      << int(K::saveToAccount);
  QTest::newRow("signed out, new ports to the settings") << "3080" << "3087" << false << int(K::updateSettings);
  QTest::newRow("signed out, unchanged: nothing") << "2080" << "2087" << false << int(K::none);
  QTest::newRow("below 1024") << "1023" << "3087" << false << int(K::none);
  QTest::newRow("above 65535") << "3080" << "65536" << true << int(K::none);
  QTest::newRow("bounds are usable") << "1024" << "65535" << false << int(K::updateSettings);
  // 3080 differs from the account's ports, yet nothing is saved, because SOCKS and HTTP may not
  // share one port.
  QTest::newRow("equal ports") << "3080" << "3080" << true << int(K::none);
  QTest::newRow("empty field") << "" << "3087" << false << int(K::none);
  // Such digits survive the cleaning of the field, so the commit has to turn them down.
  QTest::newRow("full-width digits") << "３０８０" << "3087" << false << int(K::none);
}

void ViewLogicTest::portCommit() {
  QFETCH(QString, socks);
  QFETCH(QString, http);
  QFETCH(bool, loggedIn);
  QFETCH(int, kind);
  Settings local;
  local.localPort = 2080;
  local.httpPort = 2087;
  local.mode = VPNMode::tun;
  const std::optional<CloudMe> me = loggedIn ? std::optional<CloudMe>(account(QStringLiteral("a@b.c"))) : std::nullopt;
  const PortCommit plan = planPortCommit(socks, http, loggedIn, me, local);
  QCOMPARE(int(plan.kind), kind);
  // The ports in the plan are checked only when there is something to do with them.
  if (plan.kind != PortCommit::Kind::none) {
    QCOMPARE(plan.socksPort, socks.toLongLong());
    QCOMPARE(plan.httpPort, http.toLongLong());
  }
}

// The label is the active node's name, then the trimmed status name, then the prompt to choose a
// node. The home screen can connect with either name, while the panel wants a node that is really
// in the list, or an existing connection, and must not be busy.
void ViewLogicTest::nodeLabelAndConnect_data() {
  QTest::addColumn<QString>("activeId");
  QTest::addColumn<bool>("connected");
  QTest::addColumn<QString>("statusName");
  QTest::addColumn<bool>("busy");
  QTest::addColumn<QString>("label");
  QTest::addColumn<bool>("homeCanConnect");
  QTest::addColumn<bool>("panelEnabled");
  QTest::newRow("active node") << "b" << false << "" << false << "Tokyo 2" << true << true;
  QTest::newRow("nothing at all") << "" << false << "" << false << "选择节点" << false << false;
  QTest::newRow("blank status name") << "gone" << false << " \n" << false << "选择节点" << false << false;
  // Here the two screens differ: the status name satisfies the home screen, but the id matches no
  // node, so the panel stays disabled.
  QTest::newRow("stale id, status name") << "gone" << false << " HK 01 " << false << "HK 01" << true << false;
  // Connected without an active node: the panel must still let the user disconnect.
  QTest::newRow("connected, no active node") << "gone" << true << "" << false << "选择节点" << false << true;
  QTest::newRow("connected, active node") << "a" << true << "HK 01" << false << "HK 01" << true << true;
  // Busy disables only the panel's button; canConnect() does not take that state.
  QTest::newRow("busy") << "a" << true << "HK 01" << true << "HK 01" << true << false;
}

void ViewLogicTest::nodeLabelAndConnect() {
  QFETCH(QString, activeId);
  QFETCH(bool, connected);
  QFETCH(QString, statusName);
  QFETCH(bool, busy);
  QFETCH(QString, label);
  QFETCH(bool, homeCanConnect);
  QFETCH(bool, panelEnabled);
  const QList<Profile> nodes{node(QStringLiteral("a"), QStringLiteral("HK 01")),
                             node(QStringLiteral("b"), QStringLiteral("Tokyo 2"))};
  const Settings settings = withActive(activeId);
  const VPNStatus st = status(connected, statusName);
  QCOMPARE(nodeLabel(nodes, settings, st), label);
  QCOMPARE(canConnect(nodes, settings, st), homeCanConnect);
  QCOMPARE(panelConnectEnabled(nodes, settings, st, busy), panelEnabled);
}

// A connection decides first, and only without one does the sign-in state matter. In the first row
// the node's name is shown although the user is signed in.
void ViewLogicTest::panelSubtitle_data() {
  QTest::addColumn<bool>("connected");
  QTest::addColumn<QString>("activeId");
  QTest::addColumn<bool>("loggedIn");
  QTest::addColumn<QString>("subtitle");
  QTest::newRow("connected: the active node") << true << "a" << true << "HK 01";
  // The test passes "HK 01" as the status name in every row, so this row shows that the subtitle
  // does not fall back to it when the node is gone.
  QTest::newRow("connected, node gone") << true << "gone" << false << "已连接";
  QTest::newRow("signed out") << false << "a" << false << "未登录";
  QTest::newRow("signed in: the e-mail") << false << "a" << true << "me@example.org";
}

void ViewLogicTest::panelSubtitle() {
  QFETCH(bool, connected);
  QFETCH(QString, activeId);
  QFETCH(bool, loggedIn);
  QFETCH(QString, subtitle);
  const QList<Profile> nodes{node(QStringLiteral("a"), QStringLiteral("HK 01"))};
  const std::optional<CloudMe> me = loggedIn ? std::optional<CloudMe>(account(QStringLiteral("me@example.org")))
                                             : std::nullopt;
  // The namespace is needed because the slot of the same name hides the function inside this
  // class.
  QCOMPARE(view::panelSubtitle(nodes, withActive(activeId), status(connected, QStringLiteral("HK 01")), loggedIn, me),
           subtitle);
}

// The rows sit on both sides of each limit: up to 119 is signal, 120 to 249 is teal, and from 250
// on it is danger.
void ViewLogicTest::latency_data() {
  QTest::addColumn<int>("ms");  // -1: absent
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("colour");
  QTest::newRow("absent") << -1 << "" << "";
  QTest::newRow("1") << 1 << "1 ms" << "signal";
  QTest::newRow("119") << 119 << "119 ms" << "signal";
  QTest::newRow("120") << 120 << "120 ms" << "teal";
  QTest::newRow("249") << 249 << "249 ms" << "teal";
  QTest::newRow("250") << 250 << "250 ms" << "danger";
}

void ViewLogicTest::latency() {
  QFETCH(int, ms);
  QFETCH(QString, text);
  QFETCH(QString, colour);
  // The row's -1 becomes an empty optional, which must give an empty text and an empty colour.
  const std::optional<int> v = ms < 0 ? std::nullopt : std::optional<int>(ms);
  QCOMPARE(latencyText(v), text);
  QCOMPARE(latencyLevelText(latencyLevel(v)), colour);
}

// The range is half-open and holds at most 30 nodes, starting 15 before the active one where there
// is room: 2500 - 15 = 2485, ending at 2515. Near the end the start is held at count - 30, so 4990
// gives 4970 and not 4975, and the menu stays full.
void ViewLogicTest::nodeMenuRange_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("active");  // -1: none
  QTest::addColumn<int>("first");
  QTest::addColumn<int>("last");
  QTest::newRow("empty") << 0 << -1 << 0 << 0;
  QTest::newRow("few: all") << 2 << 1 << 0 << 2;
  QTest::newRow("exactly the size: all") << 30 << 29 << 0 << 30;
  QTest::newRow("no active node: the first") << 5000 << -1 << 0 << 30;
  QTest::newRow("active near the top") << 5000 << 3 << 0 << 30;
  QTest::newRow("active in the middle: around it") << 5000 << 2500 << 2485 << 2515;
  QTest::newRow("active near the end") << 5000 << 4990 << 4970 << 5000;
  // The smallest list that has to be cut: 30 - 15 = 15 is pulled back to 31 - 30 = 1.
  QTest::newRow("active last") << 31 << 30 << 1 << 31;
}

void ViewLogicTest::nodeMenuRange() {
  QFETCH(int, count);
  QFETCH(int, active);
  QFETCH(int, first);
  QFETCH(int, last);
  const auto range = view::nodeMenuRange(count, active);
  QCOMPARE(range.first, qsizetype(first));
  QCOMPARE(range.second, qsizetype(last));
  // Wherever the window lands, the active node must be inside it.
  if (active >= 0) QVERIFY(range.first <= active && active < range.second);
}

// Going from nodes to me clears the flag, the other moves listed here leave it alone, and a
// cleared flag is not set again.
void ViewLogicTest::tabReactions_data() {
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  QTest::addColumn<bool>("flagBefore");
  QTest::addColumn<bool>("flagAfter");
  QTest::newRow("nodes to me clears") << "nodes" << "me" << true << false;
  QTest::newRow("nodes to home keeps") << "nodes" << "home" << true << true;
  QTest::newRow("home to nodes keeps") << "home" << "nodes" << true << true;
  QTest::newRow("me to home keeps") << "me" << "home" << true << true;
  QTest::newRow("cleared stays cleared") << "nodes" << "home" << false << false;
}

void ViewLogicTest::tabReactions() {
  QFETCH(QString, from);
  QFETCH(QString, to);
  QFETCH(bool, flagBefore);
  QFETCH(bool, flagAfter);
  const auto a = tabFromText(from);
  const auto b = tabFromText(to);
  // Both names must be known before the optionals are dereferenced below.
  QVERIFY(a && b);
  // Text to tab and back must give the same text, and an unknown name must give no tab.
  QCOMPARE(tabText(*a), from);
  QCOMPARE(returnHomeAfterTabChange(*a, *b, flagBefore), flagAfter);
  QVERIFY(!tabFromText(QStringLiteral("settings")));
}

// A link opens only with the scheme http or https, in any letter case, and with a host. Other
// schemes could start a different handler or open a local file.
void ViewLogicTest::downloadLinks_data() {
  QTest::addColumn<QString>("link");
  QTest::addColumn<bool>("opens");
  QTest::newRow("https") << "https://download.example/Mirevo-1.2.dmg" << true;
  QTest::newRow("http, upper-case scheme") << "HTTP://download.example/x" << true;
  QTest::newRow("file") << "file:///etc/passwd" << false;
  QTest::newRow("javascript") << "javascript:alert(1)" << false;
  QTest::newRow("custom scheme") << "x-apple-helpviewer://open" << false;
  QTest::newRow("smb") << "smb://host/share" << false;
  // Three slashes leave the host empty, so the right scheme alone is not enough.
  QTest::newRow("no host") << "https:///path" << false;
  QTest::newRow("not a url") << "::" << false;
  QTest::newRow("empty") << "" << false;
}

void ViewLogicTest::downloadLinks() {
  QFETCH(QString, link);
  QFETCH(bool, opens);
  QCOMPARE(isOpenableDownloadURL(link), opens);
}

// The e-mail needs an @ but no dot, as "a@b" passes, and the password needs eight characters.
// Registering also needs a matching confirmation.
void ViewLogicTest::signInForm_data() {
  QTest::addColumn<bool>("registering");
  QTest::addColumn<QString>("email");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("confirm");
  QTest::addColumn<bool>("canSubmit");
  QTest::addColumn<bool>("mismatch");
  QTest::newRow("no @") << false << "user.example.org" << "longenough" << "" << false << false;
  QTest::newRow("seven characters") << false << "a@b" << "1234567" << "" << false << false;
  QTest::newRow("eight characters") << false << "a@b" << "12345678" << "" << true << false;
  // Eight code units but two user-perceived characters.
  QTest::newRow("graphemes, not code units") << false << "a@b" << "👍🏽👍🏽" << "" << false << false;
  QTest::newRow("register, confirmation differs") << true << "a@b" << "12345678" << "12345679" << false << true;
  // An empty confirmation blocks the button but shows no mismatch, so the warning does not appear
  // before the user has typed there.
  QTest::newRow("register, empty confirmation") << true << "a@b" << "12345678" << "" << false << false;
  QTest::newRow("register, matching") << true << "a@b" << "12345678" << "12345678" << true << false;
}

void ViewLogicTest::signInForm() {
  QFETCH(bool, registering);
  QFETCH(QString, email);
  QFETCH(QString, password);
  QFETCH(QString, confirm);
  QFETCH(bool, canSubmit);
  QFETCH(bool, mismatch);
  // Signing in ignores the confirmation, so those rows leave it empty.
  QCOMPARE(registering ? canRegister(email, password, confirm) : canLogin(email, password), canSubmit);
  QCOMPARE(showConfirmMismatch(registering, password, confirm), mismatch);
}

// Only texts and values are checked and no window is opened, so a plain core application is
// enough.
QTEST_GUILESS_MAIN(ViewLogicTest)
#include "viewlogic_test.moc"
