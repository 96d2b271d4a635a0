/*
 * Filters pasted text down to the links worth sending on, judging a trimmed line by its scheme and
 * by whether something follows it.
 */
#include "Session/LinkImport.hpp"

#include <QRegularExpression>
#include <QUrl>

namespace mirevo {

namespace {

bool startsWithScheme(const QString& line, QLatin1String scheme) { return line.startsWith(scheme, Qt::CaseInsensitive); }

bool importable(const QString& line) {
  if (startsWithScheme(line, QLatin1String("ss://")) || startsWithScheme(line, QLatin1String("anytls://")) ||
      startsWithScheme(line, QLatin1String("sub://")))
    return line.size() > line.indexOf(QLatin1String("://")) + 3;
  if (!startsWithScheme(line, QLatin1String("http://")) && !startsWithScheme(line, QLatin1String("https://"))) return false;
  const QUrl url(line);
  return url.isValid() && !url.host().isEmpty();
}

}  // namespace

QStringList importableLinks(const QString& text) {
  QStringList out;
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
  for (const QString& raw : text.split(lineBreak)) {
    const QString line = raw.trimmed();
    if (importable(line)) out << line;
  }
  return out;
}

}  // namespace mirevo
