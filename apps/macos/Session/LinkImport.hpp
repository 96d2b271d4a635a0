// The lines of a pasted text the daemon's link import takes: ss:// and anytls:// share links,
// http(s) and sub:// subscription links.
#pragma once

#include <QString>
#include <QStringList>

namespace mirevo {

// Each importable line, trimmed, in order; every other line is left out.
QStringList importableLinks(const QString& text);

}  // namespace mirevo
