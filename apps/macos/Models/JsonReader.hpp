// Reads the members of one JSON object by the records' rules: required members fail when missing,
// null or of another type; optional ones are absent when missing or null; integers are whole and
// fit in 64 bits. The first failure sticks and later reads give defaults.
#pragma once

#include "Models/Decoded.hpp"

#include <QJsonObject>

#include <limits>

namespace mirevo {

class JsonReader {
 public:
  explicit JsonReader(const QJsonValue& v) {
    if (v.isObject()) obj_ = v.toObject();
    else fail({}, QStringLiteral("expected an object"));
  }

  bool ok() const { return !error_; }

  QString text(const QString& key) { return required(key, &JsonReader::asText); }
  qint64 integer(const QString& key) { return required(key, &JsonReader::asInteger); }
  bool boolean(const QString& key) { return required(key, &JsonReader::asBool); }
  VPNMode mode(const QString& key) { return required(key, &JsonReader::asMode); }

  std::optional<QString> optText(const QString& key) { return optional(key, &JsonReader::asText); }
  std::optional<qint64> optInteger(const QString& key) { return optional(key, &JsonReader::asInteger); }
  std::optional<bool> optBool(const QString& key) { return optional(key, &JsonReader::asBool); }
  std::optional<VPNMode> optMode(const QString& key) { return optional(key, &JsonReader::asMode); }

  // A nested record (T::fromJson) or list (listFromJson<E>); nothing when the member is missing or
  // null, which is a failure when it is required.
  template <class T>
  std::optional<T> record(const QString& key, bool isRequired) {
    return nested<T>(key, isRequired, [](const QJsonValue& v) { return T::fromJson(v); });
  }
  template <class E>
  std::optional<QList<E>> list(const QString& key, bool isRequired) {
    return nested<QList<E>>(key, isRequired, [](const QJsonValue& v) { return listFromJson<E>(v); });
  }

  template <class T>
  Decoded<T> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  template <class T>
  using Conv = std::optional<T> (JsonReader::*)(const QJsonValue&, const QString&);

  template <class T>
  T required(const QString& key, Conv<T> conv) {
    if (error_) return T{};
    const QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) {
      fail(key, QStringLiteral("required member is missing or null"));
      return T{};
    }
    return (this->*conv)(v, key).value_or(T{});
  }

  template <class T>
  std::optional<T> optional(const QString& key, Conv<T> conv) {
    if (error_) return std::nullopt;
    const QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return (this->*conv)(v, key);
  }

  template <class T, class Read>
  std::optional<T> nested(const QString& key, bool isRequired, Read read) {
    if (error_) return std::nullopt;
    const QJsonValue v = obj_.value(key);
    if (v.isUndefined() || v.isNull()) {
      if (isRequired) fail(key, QStringLiteral("required member is missing or null"));
      return std::nullopt;
    }
    auto r = read(v);
    if (!r) {
      const QString& inner = r.error().path;
      fail(inner.isEmpty() ? key : key + (inner.startsWith('[') ? "" : ".") + inner, r.error().reason);
      return std::nullopt;
    }
    return std::move(*r);
  }

  std::optional<QString> asText(const QJsonValue& v, const QString& key) {
    if (v.isString()) return v.toString();
    fail(key, QStringLiteral("expected a string"));
    return std::nullopt;
  }
  std::optional<qint64> asInteger(const QJsonValue& v, const QString& key) {
    // toInteger gives its default unless the number is whole and fits in 64 bits.
    constexpr qint64 lo = std::numeric_limits<qint64>::min(), hi = std::numeric_limits<qint64>::max();
    if (v.isDouble() && v.toInteger(lo) == v.toInteger(hi)) return v.toInteger();
    fail(key, QStringLiteral("expected an integer"));
    return std::nullopt;
  }
  std::optional<bool> asBool(const QJsonValue& v, const QString& key) {
    if (v.isBool()) return v.toBool();
    fail(key, QStringLiteral("expected a boolean"));
    return std::nullopt;
  }
  std::optional<VPNMode> asMode(const QJsonValue& v, const QString& key) {
    auto m = v.isString() ? vpnModeFromText(v.toString()) : std::nullopt;
    if (!m) fail(key, QStringLiteral("expected \"system_proxy\" or \"tun\""));
    return m;
  }

  void fail(const QString& key, const QString& reason) {
    if (!error_) error_ = DecodeError{key, reason};
  }

  QJsonObject obj_;
  std::optional<DecodeError> error_;
};

}  // namespace mirevo
