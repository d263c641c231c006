/*
 * Reads one value of the current user's registry through the Windows API itself, with nothing
 * converted, so that tests can compare the type and raw bytes. A key or value that cannot be read
 * gives nullopt.
 */
#include "testing/registry_win32.h"

namespace tomeshift::testing {

std::optional<RegistryValue> QueryRegistryValue(const std::u16string& keyPath,
                                                const std::u16string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, win32::Wide(keyPath), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  RegistryValue value;
  DWORD size = 0;
  // With no buffer this call just reports the size in bytes, which the second call needs.
  LSTATUS status = RegQueryValueExW(key, win32::Wide(name), nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.data.resize(size);
    status =
        RegQueryValueExW(key, win32::Wide(name), nullptr, &value.type, value.data.data(), &size);
    value.data.resize(size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace tomeshift::testing
