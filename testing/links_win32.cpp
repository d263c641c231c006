#include "testing/links.h"

#include <string>

#include "platform/fs.h"
#include "platform/win32/win32.h"

namespace tomeshift::testing {

using win32::UnderWine;
using win32::Wide;

namespace {

bool Exists(const std::u16string& path) {
  return ::GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Host path of a Windows path, in UTF-16; empty when wine cannot say.
std::wstring HostPath(const std::u16string& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (!unixName) return {};
  char* bytes = unixName(Wide(path));
  if (!bytes) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, bytes, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, bytes, -1, wide.data(), size);
  ::HeapFree(::GetProcessHeap(), 0, bytes);
  wide.resize(::wcslen(wide.c_str()));
  return wide;
}

// Host path of an entry that may not exist yet: its folder's path and its name.
std::wstring HostPathOfNew(const std::u16string& path) {
  const auto cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return {};
  const std::wstring folder = HostPath(path.substr(0, cut));
  return folder.empty() ? folder : folder + L"/" + Wide(path.substr(cut + 1));
}

// Wine runs host programs too. Their process handle signals before they have
// run, so the caller waits for the effect it wants.
bool RunHostProgram(std::wstring command, const std::u16string& watched, bool wantExists) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return false;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  for (int i = 0; i < 100 && Exists(watched) != wantExists; ++i) ::Sleep(50);
  return Exists(watched) == wantExists;
}

}  // namespace

bool MakeHardLink(const std::u16string& target, const std::u16string& link) {
  return ::CreateHardLinkW(Wide(link), Wide(target), nullptr) != 0;
}

bool MakeFolderLink(const std::u16string& target, const std::u16string& link) {
  constexpr DWORD kAllowUnprivileged = 0x2;
  if (::CreateSymbolicLinkW(Wide(link), Wide(target),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged) ||
      ::CreateSymbolicLinkW(Wide(link), Wide(target), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    if (IsFolder(link)) return true;
  }
  // Wine reports success for symbolic links it never makes, yet follows the
  // host's own links: make one there, as a real library might hold.
  if (!UnderWine()) return false;
  const std::wstring from = HostPath(fs::WithoutTrailingSeparator(target)),
                     to = HostPathOfNew(link);
  if (from.empty() || to.empty()) return false;
  return RunHostProgram(L"Z:\\bin\\ln -s \"" + from + L"\" \"" + to + L"\"", link, true) &&
         IsFolder(link);
}

void RemoveFolderLink(const std::u16string& link) {
  if (::RemoveDirectoryW(Wide(link)) || !UnderWine()) return;
  // Wine cannot remove a host link; the host can.
  const std::wstring path = HostPathOfNew(link);
  if (!path.empty()) RunHostProgram(L"Z:\\bin\\rm -f \"" + path + L"\"", link, false);
}

}  // namespace tomeshift::testing
