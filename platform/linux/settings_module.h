// The settings store as a module that the command-line tool loads at its
// first call: a drop given its library never pays for loading Qt.
#pragma once

#include <cstdint>
#include <string>

namespace tomeshift {

struct SettingsStoreCalls {
  std::int32_t (*readDword)(const std::u16string& keyPath, const std::u16string& valueName);
  std::u16string (*readString)(const std::u16string& keyPath, const std::u16string& valueName);
  void (*writeDword)(const std::u16string& keyPath, const std::u16string& valueName,
                     std::int32_t value);
  void (*writeString)(const std::u16string& keyPath, const std::u16string& valueName,
                      const std::u16string& text);
};

// The one name the module exports: a function that returns its calls.
inline constexpr const char* kSettingsStoreEntry = "tomeshift_settings_store_calls";
using SettingsStoreEntry = const SettingsStoreCalls* (*)();

}  // namespace tomeshift
