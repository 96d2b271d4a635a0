#pragma once
// The system proxy and DNS settings of the network service that carries the default route,
// and the default gateway and interface. Reading commands run directly; every change is one
// shell command line for the privileged runner. The module keeps no state: the service is
// looked up again for every operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "privilege/privilege.hpp"

namespace velarin::sysproxy {

using privilege::Platform;

Result<std::string> DefaultGateway();
Result<std::string> DefaultInterface();
// macOS: the hardware port whose device is the default interface. Linux: the default interface.
Result<std::string> ServiceName();

// Points the service's SOCKS proxy at host:port (Linux: the desktop user's GNOME proxy).
Result<void> EnableSOCKS(const std::string& host, int64_t port);
Result<void> DisableSOCKS();
// Linux: the DNS servers of the default interface through resolvectl.
Result<void> SetDNS(const std::vector<std::string>& servers);
Result<void> ClearDNS();

// The same changes on a service named by the caller, so that it can be recorded before the
// change and undone later on exactly that service.
// The service a SOCKS proxy change acts on: ServiceName on macOS, empty on Linux (the GNOME
// proxy belongs to no service).
Result<std::string> ProxyService();
Result<void> EnableSOCKSOn(const std::string& service, const std::string& host, int64_t port);
Result<void> DisableSOCKSOn(const std::string& service);
// macOS only.
Result<void> SetDNSOn(const std::string& service, const std::vector<std::string>& servers);
Result<void> ClearDNSOn(const std::string& service);

// Linux: DNS servers of one link through resolvectl. False (and nothing done) when resolvectl
// is not on PATH.
Result<bool> SetLinkDNS(const std::string& device, const std::vector<std::string>& servers);
Result<void> ClearLinkDNS(const std::string& device);

// ---- Pure pieces, exposed for tests ----

// Single-quote form of a value for a shell command line; values without special characters
// stay as they are, an empty value becomes ''.
std::string shellQuote(std::string_view value);

// argv of the default-route query.
std::vector<std::string> defaultRouteArgv(Platform p);
// "gateway" or "interface" out of the default-route query's output.
std::optional<std::string> routeField(Platform p, std::string_view output, std::string_view field);
// The hardware port name whose device is `device` in `networksetup -listallhardwareports`.
std::optional<std::string> serviceForDevice(std::string_view listing, std::string_view device);

std::string enableSOCKSLine(Platform p, const std::string& service, const std::string& host,
                            int64_t port);
std::string disableSOCKSLine(Platform p, const std::string& service);
std::string setDNSLine(const std::string& service, const std::vector<std::string>& servers);
std::string clearDNSLine(const std::string& service);
std::string linkDNSLine(const std::string& device, const std::vector<std::string>& servers);
std::string revertLinkDNSLine(const std::string& device);

// A GNOME settings line run as the desktop user by a root daemon, on that user's session bus.
std::string asDesktopUserLine(const std::string& line, const std::string& user, uint32_t uid);

// ---- The desktop's own proxy setting on Linux ----
// GNOME and its relatives read gsettings, KDE Plasma reads kioslaverc; elsewhere no setting is
// known and the local ports are all there is.

enum class Desktop { None, Gnome, Kde };

// The KDE proxy keys of kioslaverc's "Proxy Settings" group, in the order they are written;
// nullopt: the key is absent (written back as a deletion).
using KdeValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The desktop of the user the daemon acts for (their XDG_CURRENT_DESKTOP) and the tools found.
Desktop CurrentDesktop();
// The KDE proxy keys as they are now.
Result<KdeValues> ReadKdeProxy();
// Writes every value (deleting the absent ones), then tells running KDE programs to read them.
Result<void> WriteKdeProxy(const KdeValues& values);

// The one line the status carries when no desktop proxy setting was found.
inline constexpr std::string_view kNoDesktopProxy = "未找到桌面的代理设置，请直接使用本地端口或 TUN 模式";

// Pure pieces of the above.
// XDG_CURRENT_DESKTOP is a colon-separated list; empty means unknown (gsettings where present).
Desktop chooseDesktop(std::string_view currentDesktop, bool haveGsettings, bool haveKwriteconfig);
// A root daemon without XDG_CURRENT_DESKTOP of its own asks the desktop user's systemd user
// manager, whose environment GNOME and Plasma fill in.
std::vector<std::string> sessionEnvironmentArgv(const std::string& user, uint32_t uid);
std::string desktopInEnvironment(std::string_view environment);  // empty when not named
// What a connect writes: the SOCKS proxy, the HTTP bridge for http and https (empty when it does
// not run), and no proxy for loopback and the LAN ranges.
KdeValues kdeProxyValues(const std::string& socksHost, int64_t socksPort, const std::string& httpHost,
                         int64_t httpPort);
// argv of reading one key: an absent key prints kKdeAbsent.
inline constexpr std::string_view kKdeAbsent = "\x01velarin-core: absent";
std::vector<std::string> kdeReadArgv(int version, const std::string& key);
std::vector<std::string> kdeWriteArgv(int version, const std::string& key, const std::optional<std::string>& value);
std::vector<std::string> kioReparseArgv();
// The value out of a kdeReadArgv run's output; nullopt for an absent key.
std::optional<std::string> kdeReadValue(std::string_view output);
// argv run as the desktop user by a root daemon, on that user's session bus.
std::vector<std::string> asDesktopUserArgv(const std::vector<std::string>& argv, const std::string& user,
                                           uint32_t uid);

}  // namespace velarin::sysproxy
