// The one way Windows headers enter this program.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif

#include <windows.h>

#include <string>

namespace tomeshift::win32 {

// char16_t and wchar_t are both UTF-16 on Windows; only the type differs.
inline const wchar_t* Wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}
inline std::u16string FromWide(const wchar_t* s, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), length);
}
inline std::u16string FromWide(const std::wstring& s) { return FromWide(s.data(), s.size()); }

// Whether this runs under wine: only wine's ntdll exports its version.
inline bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace tomeshift::win32
