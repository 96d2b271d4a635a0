/*
 * Keeps a record on disk of the system proxy and tunnel changes in force, so that a later start
 * can undo what a daemon that died left set. Writer holds the current state under a mutex and
 * rewrites the file at each change, removing it when no change remains. Recover goes the other
 * way: it locks the folder, reads and checks the file, undoes what it lists, then deletes it or
 * keeps the part that failed. Encode and Decode share one JSON layout, so a key changed in one has
 * to change in the other.
 */
#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "atomicfile/atomicfile.hpp"
#include "config/config.hpp"
#include "jsonio/jsonio.hpp"
#include "sysproxy/sysproxy.hpp"

namespace velarin::journal {

namespace {

namespace fs = std::filesystem;
using jsonio::Json;

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A missing or null key is a success and leaves out as it was. On a wrong element out already
// holds the ones before it, so the caller must drop it on error, as decodeTun does.
Result<void> readStrings(const jsonio::Reader& r, std::string_view key, std::vector<std::string>& out) {
  const Json* v = r.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(jsonio::typeError(*v, key, "array"));
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(jsonio::typeError(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Only the keys a connect changes are ever written back.
Result<sysproxy::KdeValues> decodeKde(const Json& v) {
  if (!v.is_object()) return fail(jsonio::typeError(v, "kdeBefore", "object"));
  // Called with blank arguments because only the keys of the result are compared below.
  sysproxy::KdeValues known = sysproxy::kdeProxyValues("", 0, "", 0), out;
  for (const auto& [key, value] : v.items()) {
    bool ours = false;
    for (const auto& k : known) ours = ours || k.first == key;
    if (!ours) return fail("kdeBefore: unknown key \"" + key + "\"");
    // Null becomes nullopt and stays distinct from an empty string; encodeKde writes it back as
    // null.
    if (value.is_null()) out.emplace_back(key, std::nullopt);
    else if (value.is_string()) out.emplace_back(key, value.get<std::string>());
    else return fail(jsonio::typeError(value, key, "string"));
  }
  return out;
}

Json encodeKde(const sysproxy::KdeValues& values) {
  Json o = Json::object();
  for (const auto& [key, value] : values) o[key] = value ? Json(*value) : Json(nullptr);
  return o;
}

Result<SystemProxy> decodeProxy(const Json& v) {
  auto r = jsonio::Reader::Of(v, "systemProxy");
  if (!r) return fail(r.error());
  SystemProxy p;
  // The braced list runs all three reads in order before the loop looks at the first result, so a
  // failure returns the earliest error.
  for (auto res : {r->Str("service", p.service), r->Str("host", p.host), r->I64("port", p.port)})
    if (!res) return fail(res.error());
  // The service may be empty, but a proxy without a host or with a port outside 1 to 65535 refuses
  // the whole journal.
  if (p.host.empty() || p.port <= 0 || p.port > 65535) return fail("systemProxy: no host and port");
  if (const Json* k = r->Find("kdeBefore"); k && !k->is_null()) {
    auto before = decodeKde(*k);
    if (!before) return fail(before.error());
    p.kdeBefore = std::move(*before);
  }
  return p;
}

Result<tun::Changes> decodeTun(const Json& v) {
  auto r = jsonio::Reader::Of(v, "tun");
  if (!r) return fail(r.error());
  tun::Changes c;
  for (auto res : {r->Str("device", c.device), r->Str("gateway", c.gateway), r->Str("serverIP", c.serverIP),
                   readStrings(*r, "lanRoutes", c.lanRoutes), r->Bool("ipv6", c.ipv6),
                   r->Str("dnsService", c.dnsService),
                   readStrings(*r, "dns", c.dns), r->Str("resolvectlLink", c.resolvectlLink),
                   readStrings(*r, "keptRoutes", c.keptRoutes)})
    if (!res) return fail(res.error());
  if (c.device.empty() || c.serverIP.empty()) return fail("tun: no device and node address");
  return c;
}

// For the log line only. KDE takes precedence over a service name; with neither, the address
// stands alone.
std::string proxyPhrase(const SystemProxy& p) {
  std::string s = "the SOCKS proxy " + p.host + ":" + std::to_string(p.port);
  if (p.kdeBefore) return s + " of KDE";
  return p.service.empty() ? s : s + " of " + p.service;
}

std::string tunPhrase(const tun::Changes& c) {
  std::string s = "the routes of " + c.device + " (node " + c.serverIP + ", " +
                  std::to_string(c.lanRoutes.size()) + " LAN routes" + (c.ipv6 ? ", IPv6)" : ")");
  if (!c.dnsService.empty()) s += ", the DNS servers of " + c.dnsService;
  if (!c.resolvectlLink.empty()) s += ", the DNS servers of link " + c.resolvectlLink;
  return s;
}

// A bare file name has no parent, so "." stands in and there is still a folder to open and lock.
fs::path folderOf(const std::string& path) {
  fs::path p(path);
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

// Held also covers a lock this process took earlier. NoFolder means the folder could not be
// opened; Recover stops only on Busy.
enum class Lock { Held, Busy, NoFolder };

// The daemon that uses a journal holds a lock on its folder for as long as it lives; the kernel
// lets go of it when the process dies, however it dies. A journal whose folder is locked by
// another process belongs to a live daemon and is not undone.
Lock lockFolder(const std::string& journalPath) {
  static std::mutex mu;
  // The descriptors stay open on purpose, since closing one would release its lock.
  static std::map<std::string, int> held;
  std::lock_guard lock(mu);
  std::string dir = folderOf(journalPath).string();
  // flock belongs to the open descriptor, so opening the folder a second time would collide with
  // our own lock and report Busy.
  if (held.contains(dir)) return Lock::Held;
  // Close-on-exec keeps programs started by the daemon from inheriting the descriptor, which would
  // hold the lock beyond the daemon's life.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Lock::NoFolder;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Lock::Busy;
  }
  held[dir] = fd;
  return Lock::Held;
}

}  // namespace

// The journal lies beside the config: /a/config.json gives /a/journal.json. An empty path stays
// empty, which Recover and Writer take as no journal at all.
std::string PathFor(const std::string& configPath) {
  if (configPath.empty()) return {};
  fs::path p(configPath);
  return (p.has_parent_path() ? p.parent_path() / "journal.json" : fs::path("journal.json")).string();
}

std::string Encode(const Journal& j) {
  Json o = Json::object();
  o["mode"] = j.mode;
  if (j.proxy) {
    o["systemProxy"] = jsonio::Writer()
                           .Str("service", j.proxy->service)
                           .Str("host", j.proxy->host)
                           .I64("port", j.proxy->port)
                           .Done();
    if (j.proxy->kdeBefore) o["systemProxy"]["kdeBefore"] = encodeKde(*j.proxy->kdeBefore);
  }
  if (j.tun) {
    const tun::Changes& c = *j.tun;
    o["tun"] = jsonio::Writer()
                   .Str("device", c.device)
                   .Str("gateway", c.gateway)
                   .Str("serverIP", c.serverIP)
                   .Val("lanRoutes", strings(c.lanRoutes))
                   .Bool("ipv6", c.ipv6, true)
                   .Str("dnsService", c.dnsService, true)
                   .Val("dns", strings(c.dns))
                   .Str("resolvectlLink", c.resolvectlLink, true)
                   .Done();
    // Written only when there are any, like kdeBefore above; Decode accepts a journal without
    // either key.
    if (!c.keptRoutes.empty()) o["tun"]["keptRoutes"] = strings(c.keptRoutes);
  }
  return jsonio::Indented(o) + "\n";
}

Result<Journal> Decode(std::string_view text) {
  auto v = jsonio::Parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("not a JSON object");
  auto r = jsonio::Reader::Of(*v, "journal");
  if (!r) return fail(r.error());
  Journal j;
  if (auto m = r->Str("mode", j.mode); !m) return fail(m.error());
  if (j.mode != config::kModeSystemProxy && j.mode != config::kModeTUN) return fail("unknown mode \"" + j.mode + "\"");
  if (const Json* p = r->Find("systemProxy"); p && !p->is_null()) {
    auto d = decodeProxy(*p);
    if (!d) return fail(d.error());
    j.proxy = *d;
  }
  if (const Json* t = r->Find("tun"); t && !t->is_null()) {
    auto d = decodeTun(*t);
    if (!d) return fail(d.error());
    j.tun = *d;
  }
  // A valid journal thus has at least one change to undo. Undo goes by the sections present and
  // does not look at the mode.
  if (j.empty()) return fail("no change recorded");
  return j;
}

Found Read(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO with no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {Found::Refused, {}, errnoText(errno)};
  }
  struct stat st{};
  Found out{Found::Refused, {}, {}};
  // The checks use the open descriptor, so they apply to the very file that is read. Its content
  // decides which settings are changed with this daemon's rights, hence the demands on owner and
  // mode.
  if (::fstat(fd, &st) != 0) {
    out.reason = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.reason = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    out.reason = "owned by user " + std::to_string(st.st_uid) + ", not by this daemon's user " +
                 std::to_string(::geteuid());
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    out.reason = "writable by group or others";
  } else {
    // Reading stops once 1 << 20 bytes are held: with full chunks of 4096 that is 256 appends, and
    // what the next read returns is dropped.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20)) text.append(buf, static_cast<size_t>(n));
    // n still holds the last read's result, so a read error is reported instead of parsing half a
    // file.
    if (n < 0) {
      out.reason = errnoText(errno);
    } else if (auto j = Decode(text); !j) {
      out.reason = "does not parse: " + j.error().message;
    } else {
      out = {Found::Valid, std::move(*j), {}};
    }
  }
  ::close(fd);
  return out;
}

Undone Undo(const Journal& j) {
  Undone u;
  if (j.tun) {
    tun::Undo(*j.tun);
    u.what = tunPhrase(*j.tun);
  }
  if (j.proxy) {
    if (!u.what.empty()) u.what += "; ";
    u.what += proxyPhrase(*j.proxy);
    // With saved KDE values the earlier settings are written back; otherwise the SOCKS proxy of
    // the service is switched off.
    auto r = j.proxy->kdeBefore ? sysproxy::WriteKdeProxy(*j.proxy->kdeBefore)
                                : sysproxy::DisableSOCKSOn(j.proxy->service);
    if (!r) {
      u.what += " (failed: " + r.error().message + ")";
      // Only the proxy is carried over, so the next start does not undo the routes a second time.
      u.left = Journal{config::kModeSystemProxy, j.proxy, std::nullopt};
    }
  }
  return u;
}

// Returns a line for the log, or an empty string when there was no journal.
std::string Recover(const std::string& path) {
  if (path.empty()) return {};
  if (lockFolder(path) == Lock::Busy)
    return "recovery: another velarin-core uses " + folderOf(path).string() + ", nothing undone";
  // Comes after the lock check, because a temporary file in the folder of a live daemon may be one
  // it is still writing.
  atomicfile::RemoveStaleTemps(path);
  Found f = Read(path);
  if (f.kind == Found::Absent) return {};
  if (f.kind == Found::Refused) return "recovery: " + path + " left in place, nothing undone: " + f.reason;
  // The file goes only after the undo, so a crash in between repeats the undo at the next start
  // instead of losing the record.
  Undone u = Undo(f.journal);
  std::string line = "recovery: undid what a daemon that did not stop cleanly left set: " + u.what;
  if (u.left) {
    // A proxy that is still on is tried again at the next start (a service unplugged for now).
    if (auto r = atomicfile::WritePrivate(path, Encode(*u.left)); !r)
      line += " (" + r.error().message + ")";
    else
      line += "; kept in " + path + " for the next start";
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    line += " (remove " + path + ": " + errnoText(errno) + ")";
  }
  return line;
}

// The new state is kept even if writing it fails, so the next change writes it too. Clearing
// leaves the mode alone; flushLocked sets it right.
Result<void> Writer::SetProxy(const std::optional<SystemProxy>& p) {
  std::lock_guard lock(mu_);
  cur_.proxy = p;
  if (p) cur_.mode = config::kModeSystemProxy;
  return flushLocked();
}

Result<void> Writer::SetTun(const std::optional<tun::Changes>& t) {
  std::lock_guard lock(mu_);
  cur_.tun = t;
  if (t) cur_.mode = config::kModeTUN;
  return flushLocked();
}

// The caller holds mu_. With no change left the file is removed, and one that is already gone
// counts as success.
Result<void> Writer::flushLocked() {
  if (path_.empty()) return {};
  if (cur_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail("journal: remove " + path_ + ": " + errnoText(errno));
    return {};
  }
  (void)lockFolder(path_);  // a folder made after the start
  // The mode follows the half that remains: with both set and the tunnel then cleared, it returns
  // to system proxy. With both present, the one set last decides.
  if (!cur_.tun) cur_.mode = config::kModeSystemProxy;
  if (!cur_.proxy) cur_.mode = config::kModeTUN;
  if (auto r = atomicfile::WritePrivate(path_, Encode(cur_)); !r)
    return fail(wrap("journal", r.error()));
  return {};
}

}  // namespace velarin::journal
