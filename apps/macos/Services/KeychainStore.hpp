// The cloud account's bearer token in the system's secret store (the login keychain on macOS,
// the Secret Service on Linux), one generic-password item per account name.
#pragma once

#include <QString>

#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

namespace mirevo {

// Stateless: the operations are static, so a task never refers to a store object that is gone.
class KeychainStore {
 public:
  static constexpr auto kService = "com.tavrin.velarin";
  static constexpr auto kTokenAccount = "sxmwj.phabxxh";

  // The item's data as UTF-8 text; nothing when there is no item, the lookup fails, or the data is
  // not valid UTF-8.
  static QCoro::Task<std::optional<QString>> get(QString account);
  // Replaces any item of that account with one holding the value's UTF-8 bytes. Failures are silent.
  static QCoro::Task<void> set(QString value, QString account);
  // Deletes the item, if there is one. Failures are silent.
  static QCoro::Task<void> remove(QString account);
};

}  // namespace mirevo
