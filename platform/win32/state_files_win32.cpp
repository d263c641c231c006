/*
 * Finds the per-user state folder, checks who owns a path and who may write to it, reads files
 * whole and appends to a journal. Create or OpenExisting gives an AppendOnlyFile its handle;
 * Append, Sync and TryLock then work on that handle, so one of the two must have succeeded first.
 * Failures come back as false, an empty or unchanged path, or an Error value.
 */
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
  // The sizing call counts the terminator and the filling call does not: for "C:\a" they give 5
  // and 4. A length of size or more means the result no longer fitted, so the path goes back
  // unchanged.
  return length > 0 && length < size ? FromWide(full.data(), length) : path;
}

bool IsLink(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // for a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the access list lets anyone of a group that takes in other users
// write to it: an entry allowing them to write, of those groups.
bool OthersMayWrite(PACL dacl) {
  // No list at all lets everybody in.
  if (!dacl) return true;
  const WELL_KNOWN_SID_TYPE others[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                        WinInteractiveSid};
  // WRITE_DAC and WRITE_OWNER count as writing, since their holder can grant himself the rest.
  constexpr ACCESS_MASK kWrites =
      FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // An inherit-only entry applies to children, not to this object.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (allowed->Header.AceFlags & INHERIT_ONLY_ACE) != 0 || (allowed->Mask & kWrites) == 0)
      continue;
    const auto sid = const_cast<PSID>(static_cast<const void*>(&allowed->SidStart));
    for (const WELL_KNOWN_SID_TYPE type : others)
      if (::IsWellKnownSid(sid, type)) return true;
  }
  // A list without entries ends here and grants nobody access, unlike the missing list above.
  return false;
}

bool IsOwnAndPrivate(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool own = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The SID has no fixed size and lies in the same buffer as the TOKEN_USER that points to it,
    // hence the sizing call first.
    std::vector<BYTE> user(size);
    if (size >= sizeof(TOKEN_USER) &&
        ::GetTokenInformation(token, TokenUser, user.data(), size, &size))
      own = ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, owner) != 0;
    ::CloseHandle(token);
  }
  // The list and the owner point into the descriptor, so both must be judged before it is freed.
  const bool private_ = own && !OthersMayWrite(dacl);
  ::LocalFree(descriptor);
  return private_;
}

std::u16string StateFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
  // 0 means unset or empty. A value that does not fit returns the size it needs, at least 262 with
  // the terminator, which is above MAX_PATH (260).
  if (n == 0 || n > MAX_PATH) return {};
  return WithTrailingSeparator(FromWide(buffer, n)) + u"Tomeshift\\";
}

bool ReadWholeFile(const std::u16string& path, std::string& bytes) {
  // Sharing must include writing, or the open would fail while an appending handle is held.
  const HANDLE h = ::CreateFileW(Wide(path), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[64 * 1024];
  DWORD n = 0;
  bool ok = true;
  // The end of the file is a successful read of 0 bytes; a failed read leaves ok false and the
  // part read so far in bytes.
  while ((ok = ::ReadFile(h, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0)
    bytes.append(buffer, n);
  ::CloseHandle(h);
  return ok;
}

AppendOnlyFile::AppendOnlyFile() = default;
AppendOnlyFile::~AppendOnlyFile() { Close(); }

namespace {

// Append access without FILE_WRITE_DATA makes each write land at the file's current end.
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
    // A short write goes on where it stopped: with 4 of 10 bytes written, the next call gets the
    // last 6.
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

// Does not wait: false means either that the range is held elsewhere or that the call failed.
bool AppendOnlyFile::TryLock() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(AsHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                      0, &at) != 0;
}

void AppendOnlyFile::Close() {
  if (handle_ != kClosed) ::CloseHandle(AsHandle(handle_));
  // Forgetting the handle makes a second Close harmless; its number may by then belong to another
  // object.
  handle_ = kClosed;
}

}  // namespace tomeshift::fs
