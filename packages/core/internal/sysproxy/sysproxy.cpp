#include "sysproxy/sysproxy.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace velarin::sysproxy {

namespace {

using privilege::trimSpace;

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view ws = " \t\r";
  while (true) {
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    auto e = s.find_first_of(ws);
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

// Text after `prefix` when the trimmed line begins with it, trimmed again.
std::optional<std::string> after(std::string_view line, std::string_view prefix) {
  std::string t = trimSpace(line);
  if (!std::string_view(t).starts_with(prefix)) return std::nullopt;
  return trimSpace(std::string_view(t).substr(prefix.size()));
}

Result<std::string> queryDefaultRoute() {
  privilege::ProcessResult r = privilege::Exec(defaultRouteArgv(privilege::CurrentPlatform()), false);
  if (!r.ok()) return fail(r.error);
  return r.output;
}

Result<std::string> defaultRouteField(std::string_view field) {
  auto out = queryDefaultRoute();
  if (!out) return fail(out.error());
  if (auto v = routeField(privilege::CurrentPlatform(), *out, field)) return *v;
  return fail("default " + std::string(field) + " not found");
}

Result<void> runPrivileged(const std::string& line) {
  auto r = privilege::Run(line);
  if (!r) return fail(r.error());
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string busPath(uint32_t uid) { return "/run/user/" + std::to_string(uid) + "/bus"; }

// The user a root daemon acts for: the one who elevated it. Nobody (nullopt) when root has a
// session bus of its own and nobody elevated it (root's own desktop).
struct DesktopUser {
  std::string name;
  uint32_t uid = 0;
};

Result<std::optional<DesktopUser>> rootDesktopUser() {
  const char* id = std::getenv("PKEXEC_UID");
  if (!id || !*id) id = std::getenv("SUDO_UID");
  if (!id || !*id) {
    const char* ownBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (ownBus && *ownBus) return std::nullopt;
    return fail("no desktop user for the system proxy: neither PKEXEC_UID nor SUDO_UID is set");
  }
  uint32_t uid = 0;
  std::string_view sv(id);
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), uid);
  if (ec != std::errc() || p != sv.data() + sv.size()) {
    return fail("no desktop user for the system proxy: bad user id " + std::string(sv));
  }
  struct passwd* pw = ::getpwuid(uid);
  if (!pw) return fail("no desktop user for the system proxy: unknown user id " + std::string(sv));
  if (!exists(busPath(uid))) {
    return fail("no desktop session bus for the system proxy at " + busPath(uid));
  }
  return DesktopUser{pw->pw_name, uid};
}

// The desktop user of any daemon: a user daemon is that user itself (nullopt) and needs a
// session bus.
Result<std::optional<DesktopUser>> desktopUser() {
  if (::geteuid() == 0) return rootDesktopUser();
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !exists(busPath(::geteuid()))) {
    return fail("no desktop session bus for the system proxy");
  }
  return std::nullopt;
}

// The line a root daemon runs for the desktop user: handed to the user who elevated it, or run
// as it stands when nobody did and root has a session bus of its own (root's own desktop).
Result<std::string> rootDesktopLine(const std::string& line) {
  auto user = rootDesktopUser();
  if (!user) return fail(user.error());
  if (!*user) return line;
  return asDesktopUserLine(line, (*user)->name, (*user)->uid);
}

std::string displayArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + shellQuote(a);
  return out;
}

// Runs argv (no shell) as the desktop user; standard error joins the output for a change, so
// that its failure says why.
Result<std::string> runAsDesktopUser(const std::vector<std::string>& argv, bool withStderr) {
  auto user = desktopUser();
  if (!user) return fail(user.error());
  privilege::ProcessResult r =
      privilege::Exec(*user ? asDesktopUserArgv(argv, (*user)->name, (*user)->uid) : argv, withStderr);
  if (!r.ok()) return fail(displayArgv(argv) + ": " + r.error + " (" + trimSpace(r.output) + ")");
  return r.output;
}

// The desktop named in the environment of the desktop user's systemd user manager, where
// GNOME and Plasma publish it; empty when that cannot be asked.
std::string sessionDesktop(const DesktopUser& user) {
  privilege::ProcessResult r = privilege::Exec(sessionEnvironmentArgv(user.name, user.uid), false);
  return r.ok() ? desktopInEnvironment(r.output) : std::string();
}

int kdeVersion() { return privilege::lookPath("kwriteconfig6").empty() ? 5 : 6; }

// GNOME proxy settings belong to the desktop user, so they are never run with elevation: a
// user daemon runs them itself, a root daemon hands them to the user who elevated it.
Result<void> runDesktopSettings(const std::string& line) {
  if (privilege::lookPath("gsettings").empty()) {
    return fail("gsettings not found: the system proxy needs a GNOME-compatible desktop");
  }
  std::string run = line;
  if (::geteuid() != 0) {
    if (auto user = desktopUser(); !user) return fail(user.error());
  } else {
    auto forRoot = rootDesktopLine(line);
    if (!forRoot) return fail(forRoot.error());
    run = std::move(*forRoot);
  }
  auto r = privilege::RunDirect(run);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// Characters that no shell (sh or a zsh login shell) gives a meaning of its own, wherever they
// stand in a word. Bytes of UTF-8 sequences are ordinary characters too.
bool plainChar(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 || std::string_view("_-.,/:@%+").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string shellQuote(std::string_view value) {
  if (value.empty()) return "''";
  // Besides blanks, quotes, backslash, dollar and backquote, anything that could end the
  // command, glob, expand or comment (; | & < > ( ) * ? [ ] { } ~ = # ! ^) is quoted as well:
  // values such as the DNS server and the device name come from the settings and must never
  // reach a root shell as syntax.
  bool plain = true;
  for (unsigned char c : value) plain = plain && plainChar(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> defaultRouteArgv(Platform p) {
  if (p == Platform::Darwin) return {"route", "-n", "get", "default"};
  return {"ip", "-4", "route", "show", "default"};
}

std::optional<std::string> routeField(Platform p, std::string_view output, std::string_view field) {
  if (p == Platform::Darwin) {
    std::string prefix = std::string(field) + ":";
    for (auto line : splitLines(output)) {
      if (auto v = after(line, prefix)) return v;
    }
    return std::nullopt;
  }
  std::string_view keyword = field == "gateway" ? "via" : "dev";
  for (auto line : splitLines(output)) {
    auto words = splitWords(line);
    if (words.empty()) continue;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == keyword) return std::string(words[i + 1]);
    }
    return std::nullopt;  // only the first route counts
  }
  return std::nullopt;
}

std::optional<std::string> serviceForDevice(std::string_view listing, std::string_view device) {
  std::string port;
  for (auto line : splitLines(listing)) {
    if (auto name = after(line, "Hardware Port:")) {
      port = *name;
    } else if (auto dev = after(line, "Device:")) {
      if (*dev == device && !port.empty()) return port;
    }
  }
  return std::nullopt;
}

std::string enableSOCKSLine(Platform p, const std::string& service, const std::string& host,
                            int64_t port) {
  if (p == Platform::Darwin) {
    std::string s = shellQuote(service);
    return "networksetup -setsocksfirewallproxy " + s + " " + shellQuote(host) + " " +
           std::to_string(port) + " && networksetup -setsocksfirewallproxystate " + s + " on";
  }
  return "gsettings set org.gnome.system.proxy mode 'manual' && "
         "gsettings set org.gnome.system.proxy.socks host " + shellQuote(host) + " && "
         "gsettings set org.gnome.system.proxy.socks port " + std::to_string(port);
}

std::string disableSOCKSLine(Platform p, const std::string& service) {
  if (p == Platform::Darwin) {
    return "networksetup -setsocksfirewallproxystate " + shellQuote(service) + " off";
  }
  return "gsettings set org.gnome.system.proxy mode 'none'";
}

std::string setDNSLine(const std::string& service, const std::vector<std::string>& servers) {
  std::string line = "networksetup -setdnsservers " + shellQuote(service);
  for (const auto& s : servers) line += " " + shellQuote(s);
  return line;
}

std::string clearDNSLine(const std::string& service) {
  return "networksetup -setdnsservers " + shellQuote(service) + " Empty";
}

std::string linkDNSLine(const std::string& device, const std::vector<std::string>& servers) {
  std::string d = shellQuote(device);
  std::string line = "resolvectl dns " + d;
  for (const auto& s : servers) line += " " + shellQuote(s);
  return line + " && resolvectl domain " + d + " '~.'";
}

std::string revertLinkDNSLine(const std::string& device) {
  return "resolvectl revert " + shellQuote(device);
}

std::string asDesktopUserLine(const std::string& line, const std::string& user, uint32_t uid) {
  return "runuser -u " + shellQuote(user) + " -- env DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath(uid) +
         " /bin/sh -c " + shellQuote(line);
}

std::vector<std::string> asDesktopUserArgv(const std::vector<std::string>& argv, const std::string& user,
                                           uint32_t uid) {
  std::vector<std::string> out = {"runuser", "-u", user, "--", "env",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath(uid)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> sessionEnvironmentArgv(const std::string& user, uint32_t uid) {
  return asDesktopUserArgv({"env", "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid), "systemctl", "--user",
                            "show-environment"},
                           user, uid);
}

std::string desktopInEnvironment(std::string_view environment) {
  for (auto line : splitLines(environment)) {
    if (line.starts_with("XDG_CURRENT_DESKTOP=")) return std::string(line.substr(20));
  }
  return {};
}

Desktop chooseDesktop(std::string_view currentDesktop, bool haveGsettings, bool haveKwriteconfig) {
  // GNOME's relatives that read the GNOME proxy settings.
  constexpr std::string_view gnomeLike[] = {"gnome", "gnome-classic", "gnome-flashback", "ubuntu", "unity",
                                            "cinnamon", "x-cinnamon", "mate", "budgie", "pantheon", "pop"};
  bool gnome = trimSpace(currentDesktop).empty(), kde = false;
  for (std::string_view rest = currentDesktop; !rest.empty();) {
    auto colon = rest.find(':');
    std::string name = trimSpace(rest.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    kde = kde || name == "kde";
    for (auto g : gnomeLike) gnome = gnome || name == g;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (kde) return haveKwriteconfig ? Desktop::Kde : Desktop::None;
  if (gnome && haveGsettings) return Desktop::Gnome;
  return Desktop::None;
}

KdeValues kdeProxyValues(const std::string& socksHost, int64_t socksPort, const std::string& httpHost,
                         int64_t httpPort) {
  std::string http = httpHost.empty() ? "" : "http://" + httpHost + " " + std::to_string(httpPort);
  return {
      {"ProxyType", "1"},
      {"socksProxy", "socks://" + socksHost + " " + std::to_string(socksPort)},
      {"httpProxy", http},
      {"httpsProxy", http},
      {"NoProxyFor", "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,"
                     "fe80::/10"},
      // The list above is the exceptions, not the only hosts proxied.
      {"ReversedException", "false"},
  };
}

std::vector<std::string> kdeReadArgv(int version, const std::string& key) {
  return {"kreadconfig" + std::to_string(version), "--file", "kioslaverc", "--group", "Proxy Settings",
          "--key", key, "--default", std::string(kKdeAbsent)};
}

std::vector<std::string> kdeWriteArgv(int version, const std::string& key, const std::optional<std::string>& value) {
  std::vector<std::string> argv = {"kwriteconfig" + std::to_string(version), "--file", "kioslaverc", "--group",
                                   "Proxy Settings", "--key", key};
  if (!value) {
    argv.push_back("--delete");
  } else {
    // A value restored from before may begin with a dash: never read as an option.
    argv.push_back("--");
    argv.push_back(*value);
  }
  return argv;
}

std::vector<std::string> kioReparseArgv() {
  // An empty protocol name asks every KIO worker to read its proxy settings again.
  return {"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
          "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"};
}

std::optional<std::string> kdeReadValue(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output == kKdeAbsent) return std::nullopt;
  return std::string(output);
}

Desktop CurrentDesktop() {
  const char* own = std::getenv("XDG_CURRENT_DESKTOP");
  std::string current = own ? own : "";
  if (current.empty() && ::geteuid() == 0) {
    if (auto user = rootDesktopUser(); user && *user) current = sessionDesktop(**user);
  }
  bool kwrite = !privilege::lookPath("kwriteconfig6").empty() || !privilege::lookPath("kwriteconfig5").empty();
  return chooseDesktop(current, !privilege::lookPath("gsettings").empty(), kwrite);
}

Result<KdeValues> ReadKdeProxy() {
  const int v = kdeVersion();
  KdeValues out;
  for (const auto& [key, _] : kdeProxyValues("", 0, "", 0)) {
    auto r = runAsDesktopUser(kdeReadArgv(v, key), false);
    if (!r) return fail(r.error());
    out.emplace_back(key, kdeReadValue(*r));
  }
  return out;
}

Result<void> WriteKdeProxy(const KdeValues& values) {
  const int v = kdeVersion();
  for (const auto& [key, value] : values) {
    if (auto r = runAsDesktopUser(kdeWriteArgv(v, key, value), true); !r) return fail(r.error());
  }
  // The file holds the setting whatever happens here: programs started later read it, so a
  // bus that cannot be reached does not fail the change.
  (void)runAsDesktopUser(kioReparseArgv(), true);
  return {};
}

Result<std::string> DefaultGateway() { return defaultRouteField("gateway"); }

Result<std::string> DefaultInterface() { return defaultRouteField("interface"); }

Result<std::string> ServiceName() {
  auto iface = DefaultInterface();
  if (!iface) return iface;
  if (privilege::CurrentPlatform() != Platform::Darwin) return iface;
  privilege::ProcessResult r = privilege::Exec({"networksetup", "-listallhardwareports"}, false);
  if (!r.ok()) return fail(r.error);
  if (auto name = serviceForDevice(r.output, *iface)) return *name;
  return fail("network service for " + *iface + " not found");
}

Result<std::string> ProxyService() {
  if (privilege::CurrentPlatform() != Platform::Darwin) return std::string();
  return ServiceName();
}

Result<void> EnableSOCKSOn(const std::string& service, const std::string& host, int64_t port) {
  Platform p = privilege::CurrentPlatform();
  if (p != Platform::Darwin) return runDesktopSettings(enableSOCKSLine(p, "", host, port));
  return runPrivileged(enableSOCKSLine(p, service, host, port));
}

Result<void> DisableSOCKSOn(const std::string& service) {
  Platform p = privilege::CurrentPlatform();
  if (p != Platform::Darwin) return runDesktopSettings(disableSOCKSLine(p, ""));
  return runPrivileged(disableSOCKSLine(p, service));
}

Result<void> SetDNSOn(const std::string& service, const std::vector<std::string>& servers) {
  return runPrivileged(setDNSLine(service, servers));
}

Result<void> ClearDNSOn(const std::string& service) { return runPrivileged(clearDNSLine(service)); }

Result<void> EnableSOCKS(const std::string& host, int64_t port) {
  auto service = ProxyService();
  if (!service) return fail(service.error());
  return EnableSOCKSOn(*service, host, port);
}

Result<void> DisableSOCKS() {
  auto service = ProxyService();
  if (!service) return fail(service.error());
  return DisableSOCKSOn(*service);
}

Result<void> SetDNS(const std::vector<std::string>& servers) {
  auto service = ServiceName();
  if (!service) return fail(service.error());
  if (privilege::CurrentPlatform() == Platform::Darwin) return SetDNSOn(*service, servers);
  auto set = SetLinkDNS(*service, servers);
  if (!set) return fail(set.error());
  if (!*set) return fail("resolvectl not found: the DNS servers cannot be set");
  return {};
}

Result<void> ClearDNS() {
  auto service = ServiceName();
  if (!service) return fail(service.error());
  if (privilege::CurrentPlatform() == Platform::Darwin) return ClearDNSOn(*service);
  return ClearLinkDNS(*service);
}

Result<bool> SetLinkDNS(const std::string& device, const std::vector<std::string>& servers) {
  if (privilege::lookPath("resolvectl").empty()) return false;
  auto r = runPrivileged(linkDNSLine(device, servers));
  if (!r) return fail(r.error());
  return true;
}

Result<void> ClearLinkDNS(const std::string& device) {
  if (privilege::lookPath("resolvectl").empty()) return {};
  return runPrivileged(revertLinkDNSLine(device));
}

}  // namespace velarin::sysproxy
