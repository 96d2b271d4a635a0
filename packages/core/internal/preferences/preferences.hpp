#pragma once
// preferences.json beside config.json: one JSON object whose top-level members belong to one
// feature each ("routing", ...). A feature reads and replaces only its own member; members this
// build does not know are kept as they are. Written whole or not at all (atomicfile), mode 0600.
//
// A file that cannot be trusted (not a regular file, owned by another user, writable by group
// or others, not a JSON object) is left in place: the store starts empty, says so in one
// stderr line, and refuses to save over it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "jsonio/jsonio.hpp"

namespace velarin::preferences {

// preferences.json in the folder of config.json; empty for an empty path (nothing is stored).
std::string PathFor(const std::string& configPath);

class Store {
 public:
  // Removes the temporary files of saves killed midway, then reads path. Never fails: a missing
  // file is an empty store, an untrusted one is reported on stderr and left alone.
  static std::shared_ptr<Store> Open(std::string path);

  const std::string& Path() const { return path_; }
  // Why the file found at start is left alone; empty when it was absent or read.
  const std::string& Refused() const { return refused_; }

  // A copy of a top-level member; null when absent.
  jsonio::Json Get(std::string_view member) const;
  // Replaces (or with null removes) one member and saves the whole file. On an error the file
  // and the store are unchanged.
  Result<void> Set(std::string_view member, jsonio::Json value);

  explicit Store(std::string path) : path_(std::move(path)) {}

 private:
  void load();

  mutable std::mutex mu_;
  std::string path_;
  std::string refused_;
  jsonio::Json doc_ = jsonio::Json::object();
};

}  // namespace velarin::preferences
