// Reading the registry as it really stands, for the Windows tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace tomeshift::testing {

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A value under HKEY_CURRENT_USER\keyPath, type and bytes exactly as stored.
std::optional<RegistryValue> QueryRegistryValue(const std::u16string& keyPath,
                                                const std::u16string& name);

}  // namespace tomeshift::testing
