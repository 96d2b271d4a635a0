// The one UTF-8 decoding of outside bytes (replies, process output, logs, secrets).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <optional>

namespace mirevo {

struct Utf8Text {
  QString text;  // bytes that are not UTF-8 are U+FFFD here
  bool valid = true;
};

inline Utf8Text decodeUtf8(const QByteArray& bytes) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  Utf8Text out;
  out.text = dec(bytes);
  out.valid = !dec.hasError();
  return out;
}

// The text, or nothing when the bytes are not UTF-8.
inline std::optional<QString> strictUtf8(const QByteArray& bytes) {
  Utf8Text d = decodeUtf8(bytes);
  if (!d.valid) return std::nullopt;
  return std::move(d.text);
}

}  // namespace mirevo
