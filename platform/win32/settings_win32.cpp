// The settings store in the registry, below HKEY_CURRENT_USER.
#include "platform/settings_store.h"

#include <array>

#include "platform/win32/win32.h"

namespace tomeshift {

namespace {

using win32::Wide;

// The longest text a reader accepts, in UTF-16 code units.
constexpr DWORD kMaxTextUnits = 255;

// Closes the key on every path out.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Never creates the key.
  bool Open(const std::u16string& path, REGSAM access) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, Wide(path), 0, access, &key_) == ERROR_SUCCESS;
  }
  // Creates the key and any missing key above it.
  bool Create(const std::u16string& path) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, Wide(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &key_, nullptr) == ERROR_SUCCESS;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

void WriteValue(const std::u16string& keyPath, const std::u16string& valueName, DWORD type,
                const void* data, DWORD size) {
  RegistryKey key;
  if (!key.Create(keyPath)) return;
  RegSetValueExW(key.get(), Wide(valueName), 0, type, static_cast<const BYTE*>(data), size);
}

}  // namespace

std::int32_t ReadSettingDword(const std::u16string& keyPath, const std::u16string& valueName) {
  RegistryKey key;
  if (!key.Open(keyPath, KEY_READ)) return -1;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key.get(), Wide(valueName), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS)
    return -1;
  // Anything but a whole 32-bit number reads as missing.
  if (type != REG_DWORD || size != sizeof(value)) return -1;
  return static_cast<std::int32_t>(value);
}

std::u16string ReadSettingString(const std::u16string& keyPath, const std::u16string& valueName) {
  RegistryKey key;
  // Read access is enough, so a key the user may not change still reads.
  if (!key.Open(keyPath, KEY_READ)) return {};
  std::array<wchar_t, kMaxTextUnits> buffer{};
  DWORD type = 0;
  DWORD size = sizeof(buffer);
  // A longer text does not fit and fails with ERROR_MORE_DATA.
  if (RegQueryValueExW(key.get(), Wide(valueName), nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return {};
  // REG_EXPAND_SZ is taken as it stands, unexpanded.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::size_t length = 0;
  const std::size_t units = size / sizeof(wchar_t);
  // Another writer may have stored the terminating NUL; stop at the first one.
  while (length < units && buffer[length] != L'\0') ++length;
  return win32::FromWide(buffer.data(), length);
}

void WriteSettingDword(const std::u16string& keyPath, const std::u16string& valueName,
                       std::int32_t value) {
  const DWORD data = static_cast<DWORD>(value);
  WriteValue(keyPath, valueName, REG_DWORD, &data, sizeof(data));
}

void WriteSettingString(const std::u16string& keyPath, const std::u16string& valueName,
                        const std::u16string& text) {
  // The code units alone, without a terminating NUL. RegSetValueExW counts
  // a NUL in when one follows the data, so a non-NUL unit stands there; that
  // keeps a 255-unit text readable.
  std::u16string data = text;
  data.push_back(u'\xFFFF');
  WriteValue(keyPath, valueName, REG_SZ, data.data(),
             static_cast<DWORD>(text.size() * sizeof(char16_t)));
}

}  // namespace tomeshift
