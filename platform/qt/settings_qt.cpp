// The settings store over a QSettings file: "Software\Marrowdale\Shelvorn"
// lives in $XDG_CONFIG_HOME/Marrowdale/Shelvorn.conf.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <limits>
#include <optional>

#include "platform/qt/qt_strings.h"
#include "platform/settings_store.h"

namespace tomeshift {

namespace {

constexpr qsizetype kMaxTextLength = 255;

using qt::FromQString;
using qt::ToQString;

// The file QSettings would pick for the organisation and application named by
// the last two components of the key. Built here rather than by QSettings,
// which fixes the folder once per process, so the store follows
// XDG_CONFIG_HOME at every call.
std::optional<QString> SettingsFileOf(const std::u16string& keyPath) {
  const QStringList parts =
      ToQString(keyPath).split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return std::nullopt;
  QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // The XDG rules ignore a relative XDG_CONFIG_HOME; the working folder is
  // no place for settings.
  if (QDir::isRelativePath(folder)) folder = QDir::homePath() + QStringLiteral("/.config");
  QString file = folder;
  if (parts.size() >= 2) file += QLatin1Char('/') + parts[parts.size() - 2];
  file += QLatin1Char('/') + parts.last() + QStringLiteral(".conf");
  return file;
}

// The stored value, or nothing when the file is missing or cannot be parsed.
// Never creates the file: a missing one is not opened at all.
std::optional<QVariant> ReadValue(const std::u16string& keyPath, const std::u16string& valueName) {
  const auto file = SettingsFileOf(keyPath);
  // Checked here too: QSettings keeps files it parsed once in a cache that a
  // change of permissions does not invalidate.
  if (!file || !QFileInfo(*file).isFile() || !QFileInfo(*file).isReadable()) return std::nullopt;
  QSettings settings(*file, QSettings::NativeFormat);
  const QVariant value = settings.value(ToQString(valueName));
  if (settings.status() != QSettings::NoError || !value.isValid()) return std::nullopt;
  return value;
}

// A text of the form a 32-bit signed decimal takes, nothing else.
std::optional<std::int32_t> ParseDword(const QString& text) {
  qsizetype i = 0;
  const bool negative = text.startsWith(QLatin1Char('-'));
  if (negative) i = 1;
  if (i == text.size() || text.size() - i > 10) return std::nullopt;
  std::int64_t n = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    n = n * 10 + (c - u'0');
  }
  if (negative) n = -n;
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// A file that is read-only for its owner stays as it is, even for root, whose
// rights would let QSettings replace it; one that cannot be read is not
// replaced by a file with only the value being written.
bool MustNotWrite(const QString& file) {
  const QFileInfo info(file);
  return info.exists() && (!(info.permissions() & QFileDevice::WriteOwner) || !info.isReadable());
}

void WriteValue(const std::u16string& keyPath, const std::u16string& valueName,
                const QVariant& value) {
  const auto file = SettingsFileOf(keyPath);
  if (!file || MustNotWrite(*file)) return;
  if (!QDir().mkpath(QFileInfo(*file).absolutePath())) return;
  QSettings settings(*file, QSettings::NativeFormat);
  // A file that reads as garbage is repaired by the write.
  if (settings.status() == QSettings::AccessError) return;
  settings.setValue(ToQString(valueName), value);
  settings.sync();
}

}  // namespace

std::int32_t ReadSettingDword(const std::u16string& keyPath, const std::u16string& valueName) {
  const auto value = ReadValue(keyPath, valueName);
  if (!value) return -1;
  // The file keeps numbers as text; a value another tool wrote as a typed
  // integer is taken too, through its decimal text, which bounds its range.
  switch (value->typeId()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return ParseDword(value->toString()).value_or(-1);
    default: return -1;
  }
}

std::u16string ReadSettingString(const std::u16string& keyPath, const std::u16string& valueName) {
  const auto value = ReadValue(keyPath, valueName);
  if (!value || value->typeId() != QMetaType::QString) return {};
  QString text = value->toString();
  if (text.size() > kMaxTextLength) return {};
  // As the registry reader: a terminating NUL from another writer is not text.
  if (const qsizetype nul = text.indexOf(QChar(u'\0')); nul >= 0) text.truncate(nul);
  return FromQString(text);
}

void WriteSettingDword(const std::u16string& keyPath, const std::u16string& valueName,
                       std::int32_t value) {
  WriteValue(keyPath, valueName, QVariant(static_cast<int>(value)));
}

void WriteSettingString(const std::u16string& keyPath, const std::u16string& valueName,
                        const std::u16string& text) {
  WriteValue(keyPath, valueName, QVariant(ToQString(text)));
}

}  // namespace tomeshift
