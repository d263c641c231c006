#include "platform/state_files.h"
#include "platform/win32/win32.h"

#include <aclapi.h>

#include <vector>

namespace tomeshift::fs {

using win32::FromWide;
using win32::Wide;

namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Far past any journal's end: a locked range keeps other readers out on
// Windows, one that holds no bytes does not.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

std::u16string FullPath(const std::u16string& path) {
  if (path.empty()) return path;
  const DWORD size = ::GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(Wide(path), size, full.data(), nullptr);
  return length > 0 && length < size ? FromWide(full.data(), length) : path;
}

bool IsLink(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Who may write to it is the folder's inherited access list: %LOCALAPPDATA%
// is the user's alone unless someone changed that, so the owner is asked.
bool IsOwnAndPrivate(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool own = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size >= sizeof(TOKEN_USER) &&
        ::GetTokenInformation(token, TokenUser, user.data(), size, &size))
      own = ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, owner) != 0;
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return own;
}

std::u16string StateFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return WithTrailingSeparator(FromWide(buffer, n)) + u"Tomeshift\\";
}

bool ReadWholeFile(const std::u16string& path, std::string& bytes) {
  const HANDLE h = ::CreateFileW(Wide(path), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[64 * 1024];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ::ReadFile(h, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0)
    bytes.append(buffer, n);
  ::CloseHandle(h);
  return ok;
}

// Appends go by WriteFile here.
struct AppendOnlyFile::Mapped {};

AppendOnlyFile::AppendOnlyFile() = default;
AppendOnlyFile::~AppendOnlyFile() { Close(); }

namespace {

std::intptr_t OpenForAppending(const std::u16string& path, DWORD disposition) {
  // Others may read, and a journal pruned meanwhile may be deleted.
  const HANDLE h = ::CreateFileW(Wide(path), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

bool AppendOnlyFile::Create(const std::u16string& path) {
  Close();
  handle_ = OpenForAppending(path, CREATE_NEW);
  return IsOpen();
}

bool AppendOnlyFile::OpenExisting(const std::u16string& path) {
  Close();
  handle_ = OpenForAppending(path, OPEN_EXISTING);
  return IsOpen();
}

bool AppendOnlyFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(AsHandle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                     nullptr))
      return false;
    bytes.remove_prefix(n);
  }
  return true;
}

Error AppendOnlyFile::Sync() {
  if (::FlushFileBuffers(AsHandle(handle_))) return Error::None;
  return ::GetLastError() == ERROR_DISK_FULL ? Error::NoSpace : Error::Other;
}

// Never taken along by a flush of copies here: MakeDurable flushes files.
std::uint64_t AppendOnlyFile::Volume() const { return 0; }

// Each append is a write of its own here: there is nothing to grow ahead.
void AppendOnlyFile::MakeRoom() {}

bool AppendOnlyFile::TryLock() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(AsHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                      0, &at) != 0;
}

void AppendOnlyFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(AsHandle(handle_));
  handle_ = kClosed;
}

}  // namespace tomeshift::fs
