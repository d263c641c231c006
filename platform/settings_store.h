// Per-user settings store: the registry on Windows, a QSettings file elsewhere.
// Reads never create anything; failures give the fallbacks, writes that fail
// change nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tomeshift {

// -1 when the key or value cannot be read.
std::int32_t ReadSettingDword(const std::u16string& keyPath, const std::u16string& valueName);
// Empty when the key or value cannot be read or the text is over 255 units.
std::u16string ReadSettingString(const std::u16string& keyPath, const std::u16string& valueName);
void WriteSettingDword(const std::u16string& keyPath, const std::u16string& valueName,
                       std::int32_t value);
void WriteSettingString(const std::u16string& keyPath, const std::u16string& valueName,
                        const std::u16string& text);

}  // namespace tomeshift
