// The token store against a real Secret Service: gnome-keyring on a private D-Bus session bus.
#include "PrivateKeyring.hpp"
#include "Cloud/KeychainStore.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <QCoroSignal>
#include <QCoroTask>
#include <qt6keychain/keychain.h>

using namespace mirevo;

// Exercises KeychainStore against a live Secret Service on a private session bus, away from the
// desktop user's own keyring. main enters that bus first, initTestCase starts the one keyring the
// tests share, and init empties both accounts before each test so that none sees another's items.
// QCoro::waitFor runs each coroutine to its end while the event loop turns. Besides asking the
// store itself, the tests count items with secret-tool and write raw bytes through QtKeychain,
// which gives a second view of what is really stored.
class KeychainStoreTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void nothingStored();
  void setReplaceReadDelete();
  void accountsAreSeparate();
  void nonUtf8DataReadsAsNothing();
  void lockedStoreIsGivenUpInTime();

 private:
  testing::PrivateKeyring keyring_;
};

namespace {

const QString kAccount = QString::fromLatin1(KeychainStore::kTokenAccount);

// Items of the fixed service and one account, as the Secret Service lists them.
int storedItems(const QString& account) {
  QProcess p;
  p.start("secret-tool", {"search", "--all", "server", QString::fromLatin1(KeychainStore::kService), "user", account});
  // A program that cannot start or does not end in ten seconds gives -1, which matches none of the
  // expected counts, so the comparison fails instead of passing as zero items.
  if (!p.waitForFinished(10000)) return -1;
  int n = 0;
  // secret-tool heads each item it finds with its path in square brackets, so counting those lines
  // counts the items.
  for (const QByteArray& line : p.readAllStandardOutput().split('\n')) n += line.startsWith("[/") ? 1 : 0;
  return n;
}

// The parameters are taken by value because the coroutine frame has to own them while it is
// suspended; references to a caller's temporaries could dangle.
QCoro::Task<bool> writeRaw(QByteArray data, QString account) {
  QKeychain::WritePasswordJob job(QString::fromLatin1(KeychainStore::kService));
  // The job is a local of the coroutine. By default a QtKeychain job deletes itself when finished,
  // which must not happen to an object that was not created with new.
  job.setAutoDelete(false);
  job.setKey(account);
  job.setBinaryData(data);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  co_return job.error() == QKeychain::NoError;
}

}  // namespace

void KeychainStoreTest::initTestCase() {
  // A skip in initTestCase skips every test function of the class, so a machine without the daemon
  // reports no failures.
  if (!testing::PrivateKeyring::available()) QSKIP("gnome-keyring-daemon is not installed (scripts/install-deps)");
  QString why;
  QVERIFY2(keyring_.start(&why), qPrintable(why));
}

void KeychainStoreTest::cleanupTestCase() {
  keyring_.stop();
  // Makes sure the daemon has really ended and does not outlive the test run.
  QCOMPARE(keyring_.process().state(), QProcess::NotRunning);
}

void KeychainStoreTest::init() {
  const KeychainStore store;
  // Removing an absent item is no error, so this works before the first test as well.
  QCoro::waitFor(store.remove(kAccount));
  QCoro::waitFor(store.remove("other.account"));
}

void KeychainStoreTest::nothingStored() {
  const KeychainStore store;
  QCOMPARE(QCoro::waitFor(store.get(kAccount)), std::nullopt);
  QCoro::waitFor(store.remove(kAccount));  // silently nothing to delete
  QCOMPARE(QCoro::waitFor(store.get(kAccount)), std::nullopt);
}

void KeychainStoreTest::setReplaceReadDelete() {
  const KeychainStore store;
  QCoro::waitFor(store.set("first-token", kAccount));
  QCOMPARE(QCoro::waitFor(store.get(kAccount)), std::optional<QString>("first-token"));

  const QString second = QStringLiteral("tok.令牌-✓ with spaces");
  QCoro::waitFor(store.set(second, kAccount));
  QCOMPARE(QCoro::waitFor(store.get(kAccount)), std::optional<QString>(second));
  // Reading back the second token does not prove that the first was replaced: a second item beside
  // it could give the same answer. Hence the count.
  QCOMPARE(storedItems(kAccount), 1);

  // A fresh store object reads what an earlier one wrote: nothing is kept in the process.
  QCOMPARE(QCoro::waitFor(KeychainStore().get(kAccount)), std::optional<QString>(second));

  QCoro::waitFor(store.remove(kAccount));
  QCOMPARE(QCoro::waitFor(store.get(kAccount)), std::nullopt);
  QCOMPARE(storedItems(kAccount), 0);
}

void KeychainStoreTest::accountsAreSeparate() {
  const KeychainStore store;
  QCoro::waitFor(store.set("a", kAccount));
  QCoro::waitFor(store.set("b", "other.account"));
  // Both items share one service and differ only in the account, so a removal that matched by
  // service alone would lose the first one too.
  QCoro::waitFor(store.remove("other.account"));
  QCOMPARE(QCoro::waitFor(store.get(kAccount)), std::optional<QString>("a"));
  QCOMPARE(QCoro::waitFor(store.get("other.account")), std::nullopt);
}

void KeychainStoreTest::nonUtf8DataReadsAsNothing() {
  // The length is 6: three letters and three bytes, of which 0xFF can never occur in UTF-8.
  QVERIFY(QCoro::waitFor(writeRaw(QByteArray("tok\xff\xfe\x80", 6), kAccount)));
  // The item does exist, so the empty result below comes from its content and not from a missing
  // entry.
  QCOMPARE(storedItems(kAccount), 1);
  QCOMPARE(QCoro::waitFor(KeychainStore().get(kAccount)), std::nullopt);
  // An empty item is valid text.
  QVERIFY(QCoro::waitFor(writeRaw(QByteArray(), kAccount)));
  QCOMPARE(QCoro::waitFor(KeychainStore().get(kAccount)), std::optional<QString>(QString()));
}

void KeychainStoreTest::lockedStoreIsGivenUpInTime() {
  const KeychainStore store;
  // Stored before the keyring is locked, since a write after that would wait for an unlock.
  QCoro::waitFor(store.set("kept", kAccount));
  {
    // The inner block bounds the lock: its guard is destroyed at the closing brace, before the
    // last lookup.
    testing::LockedKeyring locked(keyring_);
    QVERIFY(locked.ok());
    const auto limit = std::chrono::milliseconds(700);
    QElapsedTimer t;
    t.start();
    const KeychainStore::Lookup found = QCoro::waitFor(store.lookup(kAccount, limit));
    // A missing value alone would look the same as nothing stored; timedOut tells the two apart.
    QVERIFY(found.timedOut && !found.value.has_value());
    QVERIFY(!QCoro::waitFor(store.setWithin("new", kAccount, limit)));
    QVERIFY(!QCoro::waitFor(store.removeWithin(kAccount, limit)));
    // The three calls wait one after another, nominally 3 * 700 = 2100 ms. The lower bound of 1950
    // lets each timer fire up to 50 ms early; the upper one of 3600 leaves 1.5 s for a busy
    // machine.
    QVERIFY2(t.elapsed() >= 3 * 650 && t.elapsed() < 3 * 700 + 1500, qPrintable(QString::number(t.elapsed())));
    // Shows that the requests reached the service and were held up by the lock, not by an absent
    // service.
    QVERIFY(locked.prompts() > 0);
  }
  // Once unlocked, the store answers again. (The requests given up on may still be carried out
  // then, so what it holds is not asserted.)
  QVERIFY(!QCoro::waitFor(store.lookup(kAccount, std::chrono::seconds(5))).timedOut);
}

int main(int argc, char** argv) {
  // Entered before the application object exists, so that nothing has yet connected to the
  // desktop's own session bus.
  testing::enterPrivateSessionBus(argc, argv);
  QCoreApplication app(argc, argv);
  KeychainStoreTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "keychainstore_test.moc"
