// Renders every screen in its main states with stand-in view models (tests/render/Fake*.qml) and
// writes the pictures to <build>/view-renders. Each state also checks the texts a person would
// read there, and any QML warning fails the state.
#include "Views/IconImageProvider.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>

#include <memory>

// Qt Test finds the private slots by name: initTestCase() runs once, render_data() fills the
// table, and render() then runs once per row. Renaming render_data() would leave render() without
// its rows.
class ViewsRenderTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void render_data();
  void render();
};

namespace {

// One action performed on the loaded scene before the picture is taken. The object is looked up by
// objectName; then the property gets the value, or, if its name ends in "()", that method is
// called and the value is ignored.
struct Step {
  const char* objectName;
  const char* property;
  QVariant value;
};

}  // namespace

// The macro specialises a global Qt template, so it has to stand outside the unnamed namespace,
// which is closed above and opened again below.
Q_DECLARE_METATYPE(Step)

namespace {

// The snippets are JavaScript that render() pastes into Component.onCompleted. Each raw string
// starts with a line break, so they can be joined with a plain +; ordinary literals added after
// them bring their own "\n".
const char* const kSignedIn = R"(
  Account.isLoggedIn = true; Account.hasRecord = true
  Account.email = "demo@mirevo.test"
  Account.trafficText = "已用 1.3GB / 50.0GB · 已同步 4 条线路"
  Vpn.panelSubtitle = "demo@mirevo.test")";

// The order of the rows matters: kAutoChoice changes rows 1 and 2 by index. Only two of the four
// nodes go into nodeMenu, so the list and the menu can be told apart.
const char* const kNodes = R"(
  Vpn.nodes.append({ nodeId: "a", name: "HK 01", flag: "🇭🇰", isCurrent: true, measuring: false, latencyText: "86 ms", latencyLevel: "signal" })
  Vpn.nodes.append({ nodeId: "b", name: "东京 01", flag: "🇯🇵", isCurrent: false, measuring: false, latencyText: "182 ms", latencyLevel: "teal" })
  Vpn.nodes.append({ nodeId: "c", name: "Los Angeles 02", flag: "🇺🇸", isCurrent: false, measuring: false, latencyText: "312 ms", latencyLevel: "danger" })
  Vpn.nodes.append({ nodeId: "d", name: "Node-1", flag: "🌐", isCurrent: false, measuring: true, latencyText: "", latencyLevel: "" })
  Vpn.hasActiveNode = true; Vpn.nodeLabel = "HK 01"; Vpn.activeFlag = "🇭🇰"
  Vpn.canConnect = true; Vpn.panelCanConnect = true
  Vpn.activeLatencyText = "86 ms"; Vpn.activeLatencyLevel = "signal"
  Vpn.nodeMenu.append({ nodeId: "a", menuTitle: "🇭🇰 HK 01", isCurrent: true })
  Vpn.nodeMenu.append({ nodeId: "b", menuTitle: "🇯🇵 东京 01", isCurrent: false }))";

// The panel's menu among thousands of nodes: 30 around the active one, then the way to the rest.
const char* const kManyEntries = R"(
  Vpn.nodeMenu.clear()
  for (let i = 0; i < 30; ++i) Vpn.nodeMenu.append({ nodeId: "n" + i, menuTitle: "🌐 Node " + (1985 + i), isCurrent: i === 15 })
  Vpn.nodeMenu.more = true)";

// A daemon that chooses for itself, a subscription that sends its quota, and a node test running.
const char* const kAutoChoice = R"(
  Vpn.autoSelectAvailable = true; Vpn.autoSelect = true; Vpn.nodeLabel = "自动选择 · HK 01"
  Vpn.usage.append({ subscriptionId: "s1", name: "机场 A", usageText: "已用 1.3GB / 50.0GB · 到期 2030-03-17" })
  Vpn.nodes.testing = true
  Vpn.nodes.setProperty(1, "latencyText", "超时"); Vpn.nodes.setProperty(1, "latencyLevel", "danger")
  Vpn.nodes.setProperty(2, "measuring", true))";

// Has to follow kSignedIn, which sets the same panelSubtitle; the later assignment wins.
const char* const kConnected = R"(
  Vpn.connected = true; Vpn.panelSubtitle = "HK 01")";

QString viewsDir() { return QStringLiteral(MIREVO_APP_DIR "/Views"); }

}  // namespace

// Type registration holds for the whole process, but each engine creates its own singleton
// instances. As render() makes a new engine for every row, what one row sets does not leak into
// the next.
void ViewsRenderTest::initTestCase() {
  const QString fakes = QStringLiteral(MIREVO_TESTS_DIR "/render/");
  qmlRegisterSingletonType(QUrl::fromLocalFile(QStringLiteral(MIREVO_APP_DIR "/Theme.qml")), "Mirevo", 1, 0, "Theme");
  qmlRegisterSingletonType(QUrl::fromLocalFile(fakes + "FakeVpn.qml"), "Mirevo", 1, 0, "Vpn");
  qmlRegisterSingletonType(QUrl::fromLocalFile(fakes + "FakeAccount.qml"), "Mirevo", 1, 0, "Account");
  qmlRegisterSingletonType(QUrl::fromLocalFile(fakes + "FakeNavigation.qml"), "Mirevo", 1, 0, "Navigation");
  qmlRegisterSingletonType(QUrl::fromLocalFile(fakes + "FakeDesktop.qml"), "Mirevo", 1, 0, "Desktop");
  qmlRegisterSingletonType(QUrl::fromLocalFile(fakes + "FakeAppShell.qml"), "Mirevo", 1, 0, "AppShell");
  // mkpath() also succeeds when the directory already exists. A failure here keeps the rows from
  // running at all.
  QVERIFY(QDir().mkpath(QStringLiteral(MIREVO_RENDER_DIR)));
}

// Each row streams its values in the order of these columns, and render() fetches them by name and
// type, so a changed column has to be changed in all three places. Entries of "shown" and "absent"
// are compared with whole texts, not with parts of them.
void ViewsRenderTest::render_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QString>("scene");
  QTest::addColumn<QString>("setup");
  QTest::addColumn<QList<Step>>("steps");
  QTest::addColumn<QStringList>("shown");
  QTest::addColumn<QStringList>("absent");

  const QSize window(480, 700);
  const QSize panel(268, 300);
  // These are QString copies because two const char pointers cannot be joined with +. A raw
  // constant such as kAutoChoice can still follow once the left side is a QString.
  const QString signedIn = kSignedIn;
  const QString nodes = kNodes;
  const QString connected = kConnected;

  QTest::newRow("signed-out") << window << "ContentView {}" << QString() << QList<Step>{}
      << QStringList{"Mirevo", "账户", "邮箱", "密码", "登录", "还没有账号？", "去注册"}
      << QStringList{"首页", "两次输入的密码不一致"};
  // The passwords differ only in the last character. "登录" can be absent while "去登录" is shown,
  // because only an entry equal to the whole text counts.
  QTest::newRow("register-mismatch") << window << "ContentView {}" << QString()
      << QList<Step>{{"authRoot", "isRegister", true}, {"email", "text", "demo@mirevo.test"},
                     {"password", "text", "secret-123"}, {"confirm", "text", "secret-124"}}
      << QStringList{"注册", "确认密码", "两次输入的密码不一致", "已有账号？", "去登录"}
      << QStringList{"登录"};
  QTest::newRow("restoring") << window << "ContentView {}"
      << QString("Account.isRestoring = true; Account.lastError = \"Internal Server Error\"")
      << QList<Step>{} << QStringList{"Mirevo", "正在恢复登录…", "Internal Server Error", "重试", "退出登录"}
      << QStringList{"邮箱", "密码", "登录", "首页"};
  QTest::newRow("home-disconnected") << window << "ContentView {}" << signedIn + nodes << QList<Step>{}
      << QStringList{"Mirevo", "未连接", "系统代理", "全局代理", "HK 01", "86 ms", "首页", "节点", "我的"}
      << QStringList{"已连接", "智能分流"};
  // Rule routing on, as a daemon that has it tells; without it (above) the row is absent.
  QTest::newRow("home-rules") << window << "ContentView {}"
      << signedIn + nodes + connected + "\nVpn.routingAvailable = true; Vpn.rulesRouting = true" << QList<Step>{}
      << QStringList{"已连接", "系统代理", "全局代理", "智能分流", "HK 01"} << QStringList{};
  QTest::newRow("home-connected") << window << "ContentView {}" << signedIn + nodes + connected << QList<Step>{}
      << QStringList{"已连接", "HK 01"} << QStringList{"未连接"};
  // The node snippet is left out, so no latency may appear, and the error has to be readable next
  // to the prompt to choose a node.
  QTest::newRow("home-no-node") << window << "ContentView {}" << signedIn + "\nVpn.lastError = \"无法连接到本地核心服务\""
      << QList<Step>{} << QStringList{"选择节点", "无法连接到本地核心服务"} << QStringList{"86 ms"};
  QTest::newRow("home-busy") << window << "ContentView {}" << signedIn + nodes + "\nVpn.isBusy = true"
      << QList<Step>{} << QStringList{"未连接", "HK 01"} << QStringList{};
  QTest::newRow("nodes") << window << "ContentView {}" << signedIn + nodes + "\nNavigation.tab = \"nodes\""
      << QList<Step>{}
      << QStringList{"节点", "全部节点", "从剪贴板导入", "测速", "HK 01", "🇭🇰", "东京 01", "🇯🇵", "🇺🇸", "🌐", "86 ms", "182 ms", "312 ms", "当前"}
      << QStringList{"暂无线路。完成订阅后会自动下发节点。", "自动选择", "已导入 2 个节点"};
  // kAutoChoice replaces "182 ms" in row 1 with the timeout text. Row 2 keeps its "312 ms" in the
  // model but is now measuring, so the absent check proves that the view hides an old value during
  // a test.
  QTest::newRow("nodes-auto-testing") << window << "ContentView {}"
      << signedIn + nodes + kAutoChoice + "\nNavigation.tab = \"nodes\"" << QList<Step>{}
      << QStringList{"机场 A", "已用 1.3GB / 50.0GB · 到期 2030-03-17", "自动选择", "当前", "测速", "HK 01", "86 ms", "超时"}
      << QStringList{"312 ms"};
  // kAutoChoice comes after the nodes so that its nodeLabel replaces the plain "HK 01".
  QTest::newRow("home-auto") << window << "ContentView {}" << signedIn + nodes + kAutoChoice << QList<Step>{}
      << QStringList{"自动选择 · HK 01", "86 ms"} << QStringList{};
  QTest::newRow("nodes-imported") << window << "ContentView {}"
      << signedIn + nodes + "\nNavigation.tab = \"nodes\"\nDesktop.importMessage = \"已导入 2 个节点\""
      << QList<Step>{} << QStringList{"从剪贴板导入", "已导入 2 个节点", "HK 01"} << QStringList{};
  // A refused import without nodes: the message and the empty-list hint have to show together, and
  // the latency test button must be gone.
  QTest::newRow("nodes-import-refused") << window << "ContentView {}"
      << signedIn + "\nNavigation.tab = \"nodes\"\nDesktop.importFailed = true\n"
                    "Desktop.importMessage = \"剪贴板中没有可导入的链接\""
      << QList<Step>{} << QStringList{"从剪贴板导入", "剪贴板中没有可导入的链接", "暂无线路。完成订阅后会自动下发节点。"}
      << QStringList{"测速"};
  // The menu is opened through its visible property, with no simulated click.
  QTest::newRow("nodes-context-menu") << window << "ContentView {}" << signedIn + nodes + "\nNavigation.tab = \"nodes\""
      << QList<Step>{{"nodeContextMenu", "visible", true}} << QStringList{"设为当前", "删除"} << QStringList{};
  QTest::newRow("nodes-empty") << window << "ContentView {}" << signedIn + "\nNavigation.tab = \"nodes\""
      << QList<Step>{} << QStringList{"节点", "全部节点", "从剪贴板导入", "暂无线路。完成订阅后会自动下发节点。"}
      << QStringList{"当前", "测速"};
  QTest::newRow("me-update") << window << "ContentView {}"
      << signedIn + nodes + R"(
  Navigation.tab = "me"; Account.updateAvailable = true; Account.updateTitle = "有新版本 1.2.0"
  Account.updateNotes = "修复了若干问题"; Account.copyHint = "已复制，可粘贴到其他 VPN 客户端")"
      << QList<Step>{}
      << QStringList{"我的", "demo@mirevo.test", "有新版本 1.2.0", "修复了若干问题", "下载", "同步线路",
                     "复制订阅链接", "已复制，可粘贴到其他 VPN 客户端", "127.0.0.1 · SOCKS 1080 · HTTP 1087", "退出登录"}
      << QStringList{};
  // "1023" is found although it stands in an input field, because collectTexts() reads those as
  // well as plain labels.
  QTest::newRow("port-sheet-invalid") << window << "ContentView {}"
      << signedIn + "\nNavigation.tab = \"me\"\nAccount.lastError = \"端口保存失败\""
      << QList<Step>{{"portSheet", "visible", true}, {"socksPort", "text", "1023"}}
      << QStringList{"偏好设置", "代理服务器", "127.0.0.1", "SOCKS 端口", "1023", "HTTP 端口", "1087", "开机自动启动", "完成", "端口保存失败"}
      << QStringList{};
  QTest::newRow("port-sheet-start-at-login") << window << "ContentView {}"
      << signedIn + "\nNavigation.tab = \"me\"\nDesktop.startAtLogin = true"
      << QList<Step>{{"portSheet", "visible", true}} << QStringList{"偏好设置", "开机自动启动", "完成"} << QStringList{};
  QTest::newRow("panel-signed-in") << panel << "MenuBarView { width: 268 }" << signedIn + nodes + connected << QList<Step>{}
      << QStringList{"Mirevo", "HK 01", "断开连接", "切换节点", "同步线路", "打开主窗口", "退出"}
      << QStringList{"登录账户", "智能分流"};
  // The window is 40 pixels higher than the other panel rows, 340 instead of 300, in the state
  // that adds the routing entry.
  QTest::newRow("panel-rules") << QSize(268, 340) << "MenuBarView { width: 268 }"
      << signedIn + nodes + connected + "\nVpn.routingAvailable = true; Vpn.rulesRouting = true" << QList<Step>{}
      << QStringList{"断开连接", "切换节点", "智能分流", "同步线路", "打开主窗口", "退出"} << QStringList{"登录账户"};
  // The empty braces give an invalid QVariant, which is never read because "present()" is called
  // as a method.
  QTest::newRow("panel-node-menu") << panel << "MenuBarView { width: 268 }" << signedIn + nodes
      << QList<Step>{{"nodeMenu", "present()", {}}}
      << QStringList{"🇭🇰 HK 01", "🇯🇵 东京 01", "立即连接"} << QStringList{"更多节点…", "自动选择"};
  QTest::newRow("panel-node-menu-auto") << panel << "MenuBarView { width: 268 }" << signedIn + nodes + kAutoChoice
      << QList<Step>{{"nodeMenu", "present()", {}}}
      << QStringList{"自动选择", "🇭🇰 HK 01", "🇯🇵 东京 01"} << QStringList{};
  // kManyEntries clears the two menu entries from kNodes, so it has to come after them. Its
  // current entry is i = 15, titled 1985 + 15 = 2000, which is the one looked for here.
  QTest::newRow("panel-node-menu-more") << panel << "MenuBarView { width: 268 }"
      << signedIn + nodes + kManyEntries
      << QList<Step>{{"nodeMenu", "present()", {}}}
      << QStringList{"🌐 Node 2000", "更多节点…"} << QStringList{};
  QTest::newRow("panel-signed-out") << panel << "MenuBarView { width: 268 }" << QString() << QList<Step>{}
      << QStringList{"未登录", "立即连接", "切换节点", "登录账户", "打开主窗口", "退出"}
      << QStringList{"同步线路"};
}

namespace {

// Walks the visual tree depth first. A hidden or fully transparent item ends the walk for its
// whole subtree, while a partly transparent one still counts. Text that is clipped or scrolled out
// of view is collected too, so a match does not prove that it lies inside the picture.
void collectTexts(QQuickItem* item, QStringList& out) {
  if (!item->isVisible() || item->opacity() == 0) return;
  const QVariant text = item->property("text");
  // The classes are matched by name because their headers are private to Qt. A text input does not
  // derive from QQuickText, so no item is added twice.
  if (text.isValid() && item->inherits("QQuickText")) out << text.toString();
  if (item->inherits("QQuickTextInput")) out << text.toString();
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

// Searches breadth first, so of several objects with the same name the one nearest the window's
// content item is found. Returns null if there is none, which fails the row in render().
QObject* findNamed(QQuickWindow* window, const QString& name) {
  QList<QQuickItem*> queue{window->contentItem()};
  while (!queue.isEmpty()) {
    QQuickItem* item = queue.takeFirst();
    if (item->objectName() == name) return item;
    // Popups and menus are QObjects but not items, so childItems() would miss them; they are
    // looked for among the direct object children of each item.
    for (QObject* o : item->children())
      if (o->objectName() == name) return o;
    queue << item->childItems();
  }
  return nullptr;
}

}  // namespace

void ViewsRenderTest::render() {
  QFETCH(QSize, size);
  QFETCH(QString, scene);
  QFETCH(QString, setup);
  QFETCH(QList<Step>, steps);
  QFETCH(QStringList, shown);
  QFETCH(QStringList, absent);

  // Has to come before the engine loads anything, since only messages logged after this call are
  // matched.
  QTest::failOnWarning(QRegularExpression(QStringLiteral("QQml|qml|Binding loop|file:")));
  QQmlEngine engine;
  mirevo::installIconProvider(engine, {viewsDir() + QStringLiteral("/icons")});
  engine.addImportPath(QStringLiteral("qrc:/"));
  // Engine warnings are kept out of the log and gathered through the signal below, so that the
  // last check can report them all together.
  engine.setOutputWarningsToStandardError(false);
  QStringList warnings;
  connect(&engine, &QQmlEngine::warnings, this, [&warnings](const QList<QQmlError>& list) {
    for (const QQmlError& e : list) warnings << e.toString();
  });

  // The Loader stays inactive until the setup has run, so the view is created with its state
  // already in place. The last arg() call fills scene and setup in one pass, so a percent marker
  // inside the scene would not be replaced by the setup.
  const QString qml = QStringLiteral(R"(
import QtQuick
import QtQuick.Window
import Mirevo
Window {
    width: %1; height: %2; visible: true; color: Theme.mist
    Loader { anchors.fill: parent; active: false; id: loader; sourceComponent: Component { %3 } }
    Component.onCompleted: { %4
        loader.active = true }
})").arg(size.width()).arg(size.height()).arg(scene, setup);
  QQmlComponent component(&engine);
  // The URL is only a base: ContentView and MenuBarView are resolved relative to the Views
  // directory, and RenderScene.qml is not read.
  component.setData(qml.toUtf8(), QUrl::fromLocalFile(viewsDir() + "/RenderScene.qml"));
  // Declared after the engine, so the window is destroyed before the engine it depends on.
  std::unique_ptr<QObject> root(component.create());
  QVERIFY2(root, qPrintable(component.errorString()));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  QVERIFY(window);
  QVERIFY(QTest::qWaitForWindowExposed(window));

  for (const Step& step : steps) {
    QObject* target = findNamed(window, QString::fromLatin1(step.objectName));
    QVERIFY2(target, step.objectName);
    // A property named "name()" is a method to call instead.
    const QByteArray property(step.property);
    // invokeMethod() takes the bare name, so "present()" loses its last two characters. In the
    // other branch setProperty() returns false for an undeclared property, so a misspelled name
    // fails the row.
    if (property.endsWith("()"))
      QVERIFY(QMetaObject::invokeMethod(target, property.chopped(2).constData()));
    else
      QVERIFY(target->setProperty(step.property, step.value));
    // Lets bindings and newly opened popups update before the next step looks for its target.
    QTest::qWait(50);
  }
  // Let the transitions (0.55 s background, popups) settle.
  QTest::qWait(800);

  // The picture is saved before the texts are checked, so a row with a wrong text still leaves an
  // image to look at.
  const QImage image = window->grabWindow();
  QVERIFY(!image.isNull());
  // The row name becomes the file name, for example home-auto.png, so names have to be unique and
  // valid in a path.
  const QString path = QStringLiteral(MIREVO_RENDER_DIR "/%1.png").arg(QString::fromLatin1(QTest::currentDataTag()));
  QVERIFY(image.save(path));

  QStringList texts;
  collectTexts(window->contentItem(), texts);
  // A failure lists every text that was collected, which usually shows at once whether the wording
  // or the whole state is wrong.
  for (const QString& t : shown) QVERIFY2(texts.contains(t), qPrintable(t + " not shown; shown: " + texts.join(" | ")));
  for (const QString& t : absent) QVERIFY2(!texts.contains(t), qPrintable(t + " shown"));
  QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("\n")));
}

QTEST_MAIN(ViewsRenderTest)
#include "views_render_test.moc"
