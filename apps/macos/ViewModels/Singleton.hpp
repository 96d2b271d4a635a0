// What every view model singleton shares: handing QML the instance the application made, and
// notifying only on real change.
#pragma once

#include <QJSEngine>
#include <QtGlobal>

#include <utility>

namespace mirevo {

// For a singleton's create(): the instance installViewModels made, owned by C++.
template <class T>
T* handOutSingleton(T* instance, QJSEngine* engine, const char* name) {
  if (!instance) {
    qWarning("%s is used before installViewModels", name);
    return nullptr;
  }
  if (engine) engine->setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

// Stores `value`; true when it differs from what was there (the caller then notifies).
template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace mirevo
