// The cloud account's bearer token in the system's secret store (the login keychain on macOS,
// the Secret Service on Linux), one generic-password item per account name.
#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

namespace mirevo {

// Stateless: the operations are static, so a task never refers to a store object that is gone.
// A locked store may answer with an unlock prompt that nobody answers; the operations with a
// limit stop waiting then, and the request is left to end (and clean up) whenever it does.
class KeychainStore {
 public:
  static constexpr auto kService = "com.tavrin.velarin";
  static constexpr auto kTokenAccount = "sxmwj.phabxxh";

  // How a lookup with a limit ended: the value as get() gives it, or nothing in time.
  struct Lookup {
    std::optional<QString> value;
    bool timedOut = false;
  };

  // The item's data as UTF-8 text; nothing when there is no item, the lookup fails, or the data is
  // not valid UTF-8.
  static QCoro::Task<std::optional<QString>> get(QString account);
  static QCoro::Task<Lookup> lookup(QString account, std::chrono::milliseconds limit);
  // Replaces any item of that account with one holding the value's UTF-8 bytes. Failures are silent.
  static QCoro::Task<void> set(QString value, QString account);
  // Deletes the item, if there is one. Failures are silent.
  static QCoro::Task<void> remove(QString account);
  // set() and remove() within `limit` in all: true when the store confirmed in time.
  static QCoro::Task<bool> setWithin(QString value, QString account, std::chrono::milliseconds limit);
  static QCoro::Task<bool> removeWithin(QString account, std::chrono::milliseconds limit);
};

}  // namespace mirevo
