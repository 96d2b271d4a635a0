#pragma once
// The record of the system settings a connection has changed, kept beside config.json while
// they are changed, so that a daemon started after a crash can undo what the crashed one left.
// It holds data only; the undo rebuilds its command lines through the sysproxy and tun
// builders, exactly as a disconnect does.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tun/tun.hpp"

namespace velarin::journal {

// The SOCKS proxy setting switched on (service empty on Linux: the desktop's proxy).
struct SystemProxy {
  std::string service;
  std::string host;
  int64_t port = 0;
  // KDE: the values found before the change, which undoing it writes back. Otherwise (GNOME,
  // macOS) undoing switches the proxy off.
  std::optional<sysproxy::KdeValues> kdeBefore = std::nullopt;

  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};

struct Journal {
  std::string mode;  // the mode of the last change: "system_proxy" or "tun"
  std::optional<SystemProxy> proxy;
  std::optional<tun::Changes> tun;

  bool empty() const { return !proxy && !tun; }
  friend bool operator==(const Journal&, const Journal&) = default;
};

// journal.json in the folder of config.json; empty for an empty path (a store without a file).
std::string PathFor(const std::string& configPath);

std::string Encode(const Journal& j);
Result<Journal> Decode(std::string_view text);

// What a start finds at the journal's path.
struct Found {
  enum Kind { Absent, Valid, Refused } kind = Absent;
  Journal journal;     // Valid
  std::string reason;  // Refused: why it is not trusted
};
// Trusted only when it is a regular file owned by this process's user, not writable by group or
// others, and parses.
Found Read(const std::string& path);

// Runs the undo of every recorded change; each step may find its change already gone.
struct Undone {
  std::string what;             // one phrase, with the errors of steps that failed
  std::optional<Journal> left;  // a SOCKS proxy that could not be switched off
};
Undone Undo(const Journal& j);

// Recovery at start: undoes and removes a trusted journal (keeping only a SOCKS proxy that
// could not be switched off), leaves any other in place. From here
// on the process holds a lock on the journal's folder until it ends, and a journal in a folder
// that another live process holds is left alone. Returns the one line to print (without
// newline), empty when there was no journal.
std::string Recover(const std::string& path);

// The live journal of a running daemon. Each Set writes the whole record atomically (mode
// 0600) before the change it describes is made, and removes the file once nothing is recorded.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}  // empty: records nothing

  Result<void> SetProxy(const std::optional<SystemProxy>& p);
  Result<void> SetTun(const std::optional<tun::Changes>& t);
  const std::string& Path() const { return path_; }

 private:
  Result<void> flushLocked();

  std::mutex mu_;
  std::string path_;
  Journal cur_;
};

}  // namespace velarin::journal
