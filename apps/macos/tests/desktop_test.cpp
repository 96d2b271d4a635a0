// Starting at login (the autostart entry of either platform, its file as the setting) and the
// lines a pasted text brings to the link import.
#include "Session/LinkImport.hpp"
#include "Session/StartAtLogin.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace mirevo;

// Checks the login autostart entry and the link filter with QtTest, giving each test function and
// data row a fresh temporary HOME. init and cleanup run around every one of them, so entries that
// are written land in the temporary directory and the previous environment is put back afterwards.
// The entry tests compare generated text in full, check where the entry goes on each platform,
// then switch it on and off and judge the result by the file on disk. The link test needs neither
// files nor environment.
class DesktopTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void launchAgentContents();
  void desktopEntryQuoting_data();
  void desktopEntryQuoting();
  void entryPathFollowsConfigHome_data();
  void entryPathFollowsConfigHome();
  void fileIsTheSetting_data();
  void fileIsTheSetting();
  void failedWriteKeepsTheOldFile();
  void importableLines();

 private:
  QByteArray read(const QString& path) const;
  std::unique_ptr<QTemporaryDir> tmp_;
  QByteArray oldHome_, oldConfig_;
};

void DesktopTest::init() {
  tmp_ = std::make_unique<QTemporaryDir>();
  // Both values have to be read before the lines below overwrite them, as cleanup restores from
  // these copies.
  oldHome_ = qgetenv("HOME");
  oldConfig_ = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QFile::encodeName(tmp_->path()));
  // Without this variable the Linux entry falls back to .config under HOME, so a value set on the
  // developer's machine cannot steer a test out of the temporary directory.
  qunsetenv("XDG_CONFIG_HOME");
}

void DesktopTest::cleanup() {
  qputenv("HOME", oldHome_);
  // qgetenv gives an empty array for an unset variable as well as for an empty one, so either
  // comes back as unset.
  if (oldConfig_.isEmpty()) qunsetenv("XDG_CONFIG_HOME");
  else qputenv("XDG_CONFIG_HOME", oldConfig_);
  // Deletes the directory and whatever the test wrote in it, once HOME no longer points there.
  tmp_.reset();
}

// A missing or unreadable file gives an empty array, so the caller's comparison with expected
// content is what fails.
QByteArray DesktopTest::read(const QString& path) const {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void DesktopTest::launchAgentContents() {
  const StartAtLogin agent(Platform::Darwin);
  QCOMPARE(agent.entryPath(), tmp_->path() + "/Library/LaunchAgents/com.tavrin.velarin.plist");
  // The ampersand and the spaces in the path are deliberate: the ampersand must come out as an XML
  // entity or the plist would not parse, while the spaces need no treatment because each argument
  // has its own string element.
  QVERIFY(agent.setEnabled(true, "/Applications/Mirevo & Co.app/Contents/MacOS/Mirevo"));
  QCOMPARE(read(agent.entryPath()),
           QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n"
                      "<dict>\n"
                      "\t<key>Label</key>\n"
                      "\t<string>com.tavrin.velarin</string>\n"
                      "\t<key>ProgramArguments</key>\n"
                      "\t<array>\n"
                      "\t\t<string>/Applications/Mirevo &amp; Co.app/Contents/MacOS/Mirevo</string>\n"
                      "\t\t<string>--background</string>\n"
                      "\t</array>\n"
                      "\t<key>RunAtLoad</key>\n"
                      "\t<true/>\n"
                      "</dict>\n"
                      "</plist>\n"));
}

void DesktopTest::desktopEntryQuoting_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QString>("exec");
  QTest::newRow("plain") << "/usr/bin/Mirevo" << "/usr/bin/Mirevo --background";
  // Only the program is quoted. The argument stays outside the quotes, otherwise both would be
  // read as one file name.
  QTest::newRow("space") << "/opt/My Apps/Mirevo" << "\"/opt/My Apps/Mirevo\" --background";
  // Inside the quotes \" \` \$ \\ are escaped, and the string value escapes each backslash again.
  QTest::newRow("reserved") << "/opt/a\"b$c`d\\e/Mirevo" << "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/Mirevo\" --background";
  // A percent sign starts a field code in an Exec line, so a literal one is doubled: 100% becomes
  // 100%%. It does not call for quotes by itself.
  QTest::newRow("percent") << "/opt/100%/Mirevo" << "/opt/100%%/Mirevo --background";
  // The line break becomes a backslash followed by the letter n, since a raw one would end the
  // Exec line in the middle of the path.
  QTest::newRow("newline") << "/opt/a\nb/Mirevo" << "\"/opt/a\\nb/Mirevo\" --background";
}

void DesktopTest::desktopEntryQuoting() {
  QFETCH(QString, program);
  QFETCH(QString, exec);
  QCOMPARE(StartAtLogin::desktopEntry(program),
           "[Desktop Entry]\nType=Application\nName=Mirevo\nExec=" + exec +
               "\nIcon=mirevo\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

void DesktopTest::entryPathFollowsConfigHome_data() {
  QTest::addColumn<QByteArray>("configHome");
  QTest::addColumn<QString>("expected");
  QTest::newRow("set") << QByteArray("/xdg/conf") << "/xdg/conf/autostart/mirevo.desktop";
  // HOME stands for the temporary directory, which is made anew for each row and so cannot be
  // named here; the test fills it in.
  QTest::newRow("unset") << QByteArray() << "HOME/.config/autostart/mirevo.desktop";
  // A relative value is ignored as if the variable were unset, which is what the XDG base
  // directory rules ask for.
  QTest::newRow("relative") << QByteArray("conf") << "HOME/.config/autostart/mirevo.desktop";
}

void DesktopTest::entryPathFollowsConfigHome() {
  QFETCH(QByteArray, configHome);
  QFETCH(QString, expected);
  if (!configHome.isEmpty()) qputenv("XDG_CONFIG_HOME", configHome);
  QCOMPARE(StartAtLogin(Platform::Linux).entryPath(), expected.replace("HOME", tmp_->path()));
}

void DesktopTest::fileIsTheSetting_data() {
  QTest::addColumn<bool>("darwin");
  QTest::newRow("linux") << false;
  QTest::newRow("darwin") << true;
}

void DesktopTest::fileIsTheSetting() {
  QFETCH(bool, darwin);
  const StartAtLogin entry(darwin ? Platform::Darwin : Platform::Linux);
  QVERIFY(!entry.isEnabled());
  QVERIFY(entry.setEnabled(false));  // nothing to remove is no error
  // The home directory is new and empty, so this also requires setEnabled to create the missing
  // parent folders on both platforms.
  QVERIFY(entry.setEnabled(true, "/usr/bin/Mirevo"));
  QVERIFY(entry.isEnabled());
  QVERIFY(read(entry.entryPath()).contains("--background"));
  // Removed by hand: off, and switching it on again writes it anew.
  QVERIFY(QFile::remove(entry.entryPath()));
  QVERIFY(!entry.isEnabled());
  QVERIFY(entry.setEnabled(true, "/usr/bin/Mirevo"));
  QVERIFY(entry.setEnabled(false));
  QVERIFY(!QFile::exists(entry.entryPath()));
}

void DesktopTest::failedWriteKeepsTheOldFile() {
  // A file where the autostart folder would go (permissions would not stop root).
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_->path() + "/conf"));
  QVERIFY(QDir().mkpath(tmp_->path() + "/conf"));
  QFile blocker(tmp_->path() + "/conf/autostart");
  QVERIFY(blocker.open(QIODevice::WriteOnly));
  blocker.write("in the way");
  blocker.close();
  const StartAtLogin entry(Platform::Linux);
  const Result<> r = entry.setEnabled(true, "/usr/bin/Mirevo");
  QVERIFY(!r);
  // Only the fixed beginning is compared, so the rest of the message may vary; the whole text is
  // printed if the check fails.
  QVERIFY2(r.error().description.startsWith("写入开机启动项失败"), qPrintable(r.error().description));
  QVERIFY(!entry.isEnabled());
  // The unchanged content shows that the failed attempt neither replaced nor truncated what was in
  // its way.
  QCOMPARE(read(blocker.fileName()), QByteArray("in the way"));
}

void DesktopTest::importableLines() {
  // Four lines are to be kept, the others dropped for one reason each: prose, no host, another
  // scheme, nothing after the scheme, a link in mid-line, an unsupported scheme, a blank line. The
  // first line ends in CRLF, and one link has spaces around it that must be trimmed.
  const QString text = QStringLiteral(
      "Here are my links:\r\n"
      "  ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388#Home  \n"
      "ANYTLS://pw@example.com:443#Work\n"
      "https://sub.example.com/list?token=abc\n"
      "sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9z\n"
      "http:///no-host\n"
      "ftp://example.com/list\n"
      "ss://\n"
      "see ss://not-at-the-start\n"
      "vmess://whatever\n"
      "\n");
  // Links come back in the order of the text and as written: the upper-case scheme is recognised
  // but not lowered.
  QCOMPARE(importableLinks(text), (QStringList{"ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388#Home",
                                               "ANYTLS://pw@example.com:443#Work",
                                               "https://sub.example.com/list?token=abc",
                                               "sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9z"}));
  QVERIFY(importableLinks(QStringLiteral("hello\nworld")).isEmpty());
  QVERIFY(importableLinks(QString()).isEmpty());
}

QTEST_GUILESS_MAIN(DesktopTest)
#include "desktop_test.moc"
