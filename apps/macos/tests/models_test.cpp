// Reading rules of the application's records, as tables of JSON cases.
#include "Models/Models.hpp"
#include "Models/NodeModels.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

using namespace mirevo;

namespace {

// QJsonDocument::fromJson gives a null document when the text doesn't parse, so malformed text
// comes out as Null, like an empty input. Keep the text in the tables well formed, or a failure
// row tests Null instead of the fault it names.
QJsonValue json(const char* text) {
  QJsonDocument d = QJsonDocument::fromJson(QByteArray(text));
  if (d.isObject()) return d.object();
  if (d.isArray()) return d.array();
  return QJsonValue(QJsonValue::Null);
}

}  // namespace

// Qt Test runs each private slot as a test in declaration order. A slot ending in _data isn't run
// as a test: it fills the table for the slot with the same name before the suffix, which then runs
// once per row.
class ModelsTest : public QObject {
  Q_OBJECT

 private slots:
  void settingsDefaults_data();
  void settingsDefaults();
  void settingsReadsEveryKey();
  void readFailures_data();
  void readFailures();
  void profileOptionals();
  void statusAbsentVersusFalse();
  void configLists();
  void listFailsOnOneBadElement();
  void settingsWriting();
  void equalityAndHash();
  void modeIdentity();
};

namespace {
// Holds just the six required keys, so tests can start from a profile with no optional set. It
// stays plain text because the list test splices it into JSON arrays.
const char* kProfile =
    R"({"id":"a-1","name":"Tokyo","server":"203.0.113.5","port":8388,"password":"pw","method":"aes-256-gcm"})";

}  // namespace

void ModelsTest::settingsDefaults_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("empty object") << "{}";
  // An explicit null counts as an absent key for settings, so these seven nulls give the same
  // result as an empty object.
  QTest::newRow("every key null")
      << R"({"activeProfileId":null,"localPort":null,"httpPort":null,"mode":null,"tunDevice":null,"dns":null,"bypassLAN":null})";
  QTest::newRow("unknown keys ignored") << R"({"future":1,"other":{"x":[]}})";
}

void ModelsTest::settingsDefaults() {
  QFETCH(QString, text);
  // The temporary byte array lives until the end of the full expression, so the pointer stays
  // valid while json() parses it. Storing the pointer in a variable first would leave it dangling.
  auto s = Settings::fromJson(json(text.toUtf8().constData()));
  QVERIFY(s.has_value());
  QCOMPARE(s->activeProfileId, QString());
  QCOMPARE(s->localPort, 1080);
  QCOMPARE(s->httpPort, 1087);
  QVERIFY(s->mode == VPNMode::systemProxy);
  QCOMPARE(s->tunDevice, QStringLiteral("utun198"));
  QCOMPARE(s->dns, QStringLiteral("1.1.1.1"));
  QCOMPARE(s->bypassLAN, true);
  // Ties the reader's fallbacks to the member defaults of a default-built Settings. Changing a
  // default in only one of the two places fails here or in the checks above.
  QVERIFY(*s == Settings{});
}

void ModelsTest::settingsReadsEveryKey() {
  auto s = Settings::fromJson(json(
      R"({"activeProfileId":"n1","localPort":2080,"httpPort":2087,"mode":"tun","tunDevice":"utun9","dns":"9.9.9.9","bypassLAN":false})"));
  QVERIFY(s.has_value());
  // Each value differs from its default, so a key the reader skips shows up as a mismatch. The
  // initialiser is positional: localPort comes before httpPort, and swapping the two would still
  // compile.
  Settings want{"n1", 2080, 2087, VPNMode::tun, "utun9", "9.9.9.9", false};
  QVERIFY(*s == want);
}

// The type column picks the reader and the text column is its input. Each row should carry a
// single defect, with the rest acceptable, so that the refusal can be traced to the rule in the
// row's name.
void ModelsTest::readFailures_data() {
  QTest::addColumn<QString>("type");
  QTest::addColumn<QString>("text");
  QTest::newRow("settings: unknown mode") << "settings" << R"({"mode":"vpn"})";
  // Mode names match by exact case: "tun" is read, "TUN" is refused rather than replaced by the
  // default.
  QTest::newRow("settings: mode of wrong case") << "settings" << R"({"mode":"TUN"})";
  QTest::newRow("settings: port as text") << "settings" << R"({"localPort":"1080"})";
  // A fractional number is refused, not cut down to 10.
  QTest::newRow("settings: fractional port") << "settings" << R"({"localPort":10.5})";
  QTest::newRow("settings: bypassLAN as number") << "settings" << R"({"bypassLAN":1})";
  QTest::newRow("settings: not an object") << "settings" << R"([1])";
  QTest::newRow("profile: port missing")
      << "profile" << R"({"id":"a","name":"n","server":"s","password":"p","method":"m"})";
  // For a required field null is a failure, unlike in settings, where null selects the default.
  QTest::newRow("profile: name null")
      << "profile" << R"({"id":"a","name":null,"server":"s","port":1,"password":"p","method":"m"})";
  // Optional means the key may be absent or null. A value of the wrong type still fails the whole
  // profile instead of being dropped.
  QTest::newRow("profile: insecure as text")
      << "profile" << R"({"id":"a","name":"n","server":"s","port":1,"password":"p","method":"m","insecure":"true"})";
  QTest::newRow("profile: plugin as number")
      << "profile" << R"({"id":"a","name":"n","server":"s","port":1,"password":"p","method":"m","plugin":3})";
  QTest::newRow("status: elevated as text")
      << "status"
      << R"({"connected":false,"mode":"tun","localAddr":"","profileId":"","profileName":"","elevated":"no"})";
  QTest::newRow("status: mode missing")
      << "status" << R"({"connected":false,"localAddr":"","profileId":"","profileName":""})";
  QTest::newRow("status: unknown mode")
      << "status" << R"({"connected":false,"mode":"x","localAddr":"","profileId":"","profileName":""})";
  QTest::newRow("config: settings missing") << "config" << R"({"profiles":[]})";
  // An empty settings object is enough for a config, but null isn't: the defaults apply to keys
  // inside settings, not to settings itself.
  QTest::newRow("config: settings null") << "config" << R"({"profiles":[],"settings":null})";
  // The first profile is complete and only the second lacks its port, so this row shows that one
  // bad element refuses the whole config.
  QTest::newRow("config: one profile without port")
      << "config"
      << R"({"profiles":[{"id":"a","name":"n","server":"s","port":1,"password":"p","method":"m"},{"id":"b","name":"n","server":"s","password":"p","method":"m"}],"settings":{}})";
  // The profiles key may be left out, so the refusal comes from the subscription, which has no
  // autoUpdate.
  QTest::newRow("config: bad subscription")
      << "config" << R"({"subscriptions":[{"id":"s","name":"n","url":"u","nodeCount":1}],"settings":{}})";
  QTest::newRow("config: settings with bad mode") << "config" << R"({"settings":{"mode":"auto"}})";
  // Null or a missing key gives an empty profile list, but an object in its place is an error.
  QTest::newRow("config: profiles not a list") << "config" << R"({"profiles":{},"settings":{}})";
  QTest::newRow("subscription: autoUpdate missing")
      << "subscription" << R"({"id":"s","name":"n","url":"u","nodeCount":1})";
  QTest::newRow("subscription: nodeCount as text")
      << "subscription" << R"({"id":"s","name":"n","url":"u","nodeCount":"1","autoUpdate":true})";
  QTest::newRow("import: profiles missing")
      << "import" << R"({"subscription":{"id":"s","name":"n","url":"u","nodeCount":0,"autoUpdate":true},"count":0})";
  QTest::newRow("import: count missing")
      << "import" << R"({"subscription":{"id":"s","name":"n","url":"u","nodeCount":0,"autoUpdate":true},"profiles":[]})";
  QTest::newRow("privilege: elevated missing") << "privilege" << R"({"uid":0})";
  QTest::newRow("error body: error as number") << "error" << R"({"error":5})";
  // An id alone says nothing about the outcome, so a result with neither a latency nor an error is
  // refused.
  QTest::newRow("node test: neither latency nor error") << "test" << R"({"id":"a"})";
  QTest::newRow("node test: latency as text") << "test" << R"({"id":"a","latencyMs":"12"})";
  QTest::newRow("selection: auto missing") << "selection" << R"({"intervalSec":300,"toleranceMs":50})";
  QTest::newRow("usage: total as text") << "usage" << R"({"id":"s","total":"1"})";
}

void ModelsTest::readFailures() {
  QFETCH(QString, type);
  QFETCH(QString, text);
  const QJsonValue v = json(text.toUtf8().constData());
  // Starts as true so that a reader has to turn it false for the row to pass.
  bool ok = true;
  // A new record type needs a branch in this chain as well as its rows. A type that matches no
  // branch ends in QFAIL, so a misspelt name can't pass as a refusal.
  if (type == "settings") ok = Settings::fromJson(v).has_value();
  else if (type == "profile") ok = Profile::fromJson(v).has_value();
  else if (type == "status") ok = VPNStatus::fromJson(v).has_value();
  else if (type == "config") ok = ConfigStore::fromJson(v).has_value();
  else if (type == "subscription") ok = Subscription::fromJson(v).has_value();
  else if (type == "import") ok = SubscriptionImportResult::fromJson(v).has_value();
  else if (type == "privilege") ok = PrivilegeInfo::fromJson(v).has_value();
  else if (type == "error") ok = APIErrorBody::fromJson(v).has_value();
  else if (type == "test") ok = NodeTestResult::fromJson(v).has_value();
  else if (type == "selection") ok = Selection::fromJson(v).has_value();
  else if (type == "usage") ok = SubscriptionUsage::fromJson(v).has_value();
  else QFAIL("unknown type");
  QVERIFY(!ok);
}

void ModelsTest::profileOptionals() {
  auto bare = Profile::fromJson(json(kProfile));
  QVERIFY(bare.has_value());
  QCOMPARE(bare->port, 8388);
  QVERIFY(!bare->plugin && !bare->protocolName && !bare->sni && !bare->insecure && !bare->subscriptionId);

  // Sets all five optionals, among them an empty plugin and a false insecure, which must stay
  // distinct from absent. The JSON key "protocol" fills protocolName, and the unknown key "extra"
  // is ignored.
  auto full = Profile::fromJson(json(
      R"({"id":"a","name":"n","server":"s","port":443,"password":"p","method":"anytls","plugin":"","protocol":"anytls","sni":"x.example","insecure":false,"subscriptionId":"sub-1","extra":true})"));
  QVERIFY(full.has_value());
  QCOMPARE(full->protocolName, std::optional<QString>("anytls"));
  QCOMPARE(full->plugin, std::optional<QString>(""));  // present and empty is not absent
  QCOMPARE(full->insecure, std::optional<bool>(false));
  QCOMPARE(full->sni, std::optional<QString>("x.example"));
  QCOMPARE(full->subscriptionId, std::optional<QString>("sub-1"));

  // Null in any of the five optional keys reads the same as leaving the key out.
  auto nulls = Profile::fromJson(json(
      R"({"id":"a","name":"n","server":"s","port":1,"password":"p","method":"m","plugin":null,"protocol":null,"sni":null,"insecure":null,"subscriptionId":null})"));
  QVERIFY(nulls.has_value());
  QVERIFY(!nulls->plugin && !nulls->protocolName && !nulls->sni && !nulls->insecure && !nulls->subscriptionId);
}

void ModelsTest::statusAbsentVersusFalse() {
  // The closing brace is left off on purpose, so each variant below can append its own keys before
  // closing the object.
  const char* base = R"({"connected":true,"mode":"tun","localAddr":"127.0.0.1:1080","profileId":"p","profileName":"n")";
  auto absent = VPNStatus::fromJson(json((QByteArray(base) + "}").constData()));
  auto falsy = VPNStatus::fromJson(json((QByteArray(base) + R"(,"elevated":false})").constData()));
  auto extra = VPNStatus::fromJson(json(
      (QByteArray(base) + R"(,"elevated":true,"httpAddr":"127.0.0.1:1087","startedAt":"2026-01-02T03:04:05Z","error":"e","newKey":[1]})")
          .constData()));
  // QVERIFY returns from the test on failure, so the dereferences below are reached only when all
  // three reads succeeded.
  QVERIFY(absent && falsy && extra);
  QVERIFY(!absent->elevated.has_value());
  QCOMPARE(falsy->elevated, std::optional<bool>(false));
  // Equality keeps the two states apart: an empty optional isn't equal to one holding false.
  QVERIFY(!(*absent == *falsy));
  QVERIFY(absent->mode == VPNMode::tun);
  QCOMPARE(extra->httpAddr, std::optional<QString>("127.0.0.1:1087"));
  QCOMPARE(extra->startedAt, std::optional<QString>("2026-01-02T03:04:05Z"));
  QCOMPARE(extra->error, std::optional<QString>("e"));

  // The manager's value before its first refresh: elevated present and false.
  VPNStatus initial;
  QCOMPARE(initial.elevated, std::optional<bool>(false));
  // Also pins the other defaults of a fresh status: not connected, system proxy mode, empty texts,
  // and no httpAddr, startedAt or error.
  QVERIFY(initial == *VPNStatus::fromJson(json(
                         R"({"connected":false,"mode":"system_proxy","localAddr":"","profileId":"","profileName":"","elevated":false})")));
}

// The two lists treat absence differently. A null or missing profiles key becomes an empty list,
// while null or missing subscriptions stays an empty optional, distinct from a list sent with no
// elements.
void ModelsTest::configLists() {
  auto noSubs = ConfigStore::fromJson(json(R"({"profiles":null,"settings":{}})"));
  QVERIFY(noSubs.has_value());
  QVERIFY(noSubs->profiles.isEmpty());
  QVERIFY(!noSubs->subscriptions.has_value());

  auto nullSubs = ConfigStore::fromJson(json(R"({"subscriptions":null,"settings":{"mode":"tun"}})"));
  QVERIFY(nullSubs && !nullSubs->subscriptions.has_value());
  QVERIFY(nullSubs->settings.mode == VPNMode::tun);

  auto emptySubs = ConfigStore::fromJson(json(R"({"subscriptions":[],"settings":{}})"));
  QVERIFY(emptySubs && emptySubs->subscriptions.has_value() && emptySubs->subscriptions->isEmpty());

  // Order as sent.
  auto two = ConfigStore::fromJson(json(
      R"({"profiles":[{"id":"z","name":"n","server":"s","port":1,"password":"p","method":"m"},{"id":"a","name":"n","server":"s","port":2,"password":"p","method":"m"}],
          "subscriptions":[{"id":"s","name":"n","url":"u","nodeCount":2,"autoUpdate":false,"lastSyncAt":"t"}],"settings":{}})"));
  QVERIFY(two.has_value());
  QCOMPARE(two->profiles.size(), 2);
  // The ids arrive as "z" then "a", so a reader that sorted by id would swap them and fail here.
  QCOMPARE(two->profiles[0].id, QStringLiteral("z"));
  QCOMPARE(two->profiles[1].id, QStringLiteral("a"));
  QCOMPARE(two->subscriptions->at(0).lastSyncAt, std::optional<QString>("t"));
  QVERIFY(!two->subscriptions->at(0).lastError.has_value());
}

void ModelsTest::listFailsOnOneBadElement() {
  auto good = listFromJson<Profile>(json((QByteArray("[") + kProfile + "," + kProfile + "]").constData()));
  QVERIFY(good && good->size() == 2);
  // The valid profile is element 0 and the one with only an id is element 1.
  auto bad = listFromJson<Profile>(json((QByteArray("[") + kProfile + R"(,{"id":"x"}])").constData()));
  QVERIFY(!bad.has_value());
  // The error path begins with the zero-based index of the failing element. Checking only the
  // start leaves the path free to go on and name the field.
  QVERIFY(bad.error().path.startsWith("[1]"));
  QVERIFY(!listFromJson<Profile>(json(R"({"a":1})")).has_value());
}

void ModelsTest::settingsWriting() {
  // Compared byte for byte, so key order and the lack of spaces are part of the format.
  // QJsonObject keeps its keys sorted and would move bypassLAN to second place.
  QCOMPARE(Settings{}.toJson(),
           QByteArray(R"({"activeProfileId":"","localPort":1080,"httpPort":1087,"mode":"system_proxy","tunDevice":"utun198","dns":"1.1.1.1","bypassLAN":true})"));
  Settings s{"id \"q\"\\\n<&>", 1, 65535, VPNMode::tun, "utun7", "八.八", false};
  const QByteArray text = s.toJson();
  QCOMPARE(text, QByteArray(R"({"activeProfileId":"id \"q\"\\\n<&>","localPort":1,"httpPort":65535,"mode":"tun","tunDevice":"utun7","dns":")") +
                     QStringLiteral("八.八").toUtf8() + R"(","bypassLAN":false})");
  // What is written reads back as the same value.
  QVERIFY(*Settings::fromJson(json(text.constData())) == s);
}

void ModelsTest::equalityAndHash() {
  Profile a = *Profile::fromJson(json(kProfile));
  Profile b = a;
  QVERIFY(a == b);
  QCOMPARE(qHash(a), qHash(b));
  // Each optional state differs from every other, and the hash follows equality.
  QList<Profile> variants;
  variants << a;
  // The copy is reset to the base before each new field is tried, so a variant differs from the
  // base in one field only. The two insecure values need no reset between them, as the second
  // overwrites the first.
  Profile p = a;
  p.insecure = false;
  variants << p;
  p.insecure = true;
  variants << p;
  p = a;
  // The optional now holds a null QString, which must still differ from an optional holding
  // nothing.
  p.plugin = QString();
  variants << p;
  p = a;
  p.protocolName = "anytls";
  variants << p;
  p = a;
  p.port = 8389;
  variants << p;
  p = a;
  p.subscriptionId = "";
  variants << p;
  QSet<size_t> hashes;
  for (int i = 0; i < variants.size(); ++i) {
    hashes.insert(qHash(variants[i]));
    // Compares each pair in both directions, and each variant with itself: equal only when i and j
    // are the same.
    for (int j = 0; j < variants.size(); ++j) QCOMPARE(variants[i] == variants[j], i == j);
  }
  // Seven variants must give seven hashes. This asks for more than a hash has to promise, since
  // unequal values may collide, but it catches a field or an optional state left out of qHash.
  QCOMPARE(hashes.size(), variants.size());

  VPNStatus s1, s2;
  // Present but empty must differ from the absent httpAddr in s1.
  s2.httpAddr = "";
  QVERIFY(!(s1 == s2));
  Settings t1, t2;
  t2.bypassLAN = false;
  QVERIFY(!(t1 == t2));
  QVERIFY(qHash(t1) != qHash(t2));
}

void ModelsTest::modeIdentity() {
  QCOMPARE(vpnModeText(VPNMode::systemProxy), QStringLiteral("system_proxy"));
  QCOMPARE(vpnModeText(VPNMode::tun), QStringLiteral("tun"));
  QVERIFY(vpnModeFromText("tun") == VPNMode::tun);
  QVERIFY(!vpnModeFromText("").has_value());
  // The stored name uses an underscore, so the hyphenated spelling gives no mode rather than a
  // near match.
  QVERIFY(!vpnModeFromText("system-proxy").has_value());
  // Pins the order of the array, so code that maps an index to a mode can rely on it.
  QVERIFY(kAllModes[0] == VPNMode::systemProxy && kAllModes[1] == VPNMode::tun);
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc include
// after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
