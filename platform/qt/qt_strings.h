// QString and the core's strings are both UTF-16: only the type differs.
#pragma once

#include <QString>

#include <string>

namespace tomeshift::qt {

inline QString ToQString(const std::u16string& s) {
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

inline std::u16string FromQString(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                        static_cast<std::size_t>(s.size()));
}

}  // namespace tomeshift::qt
