#include "platform/state_files.h"
#include "platform/win32/win32.h"

namespace tomeshift::fs {

using win32::FromWide;
using win32::Wide;

namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Far past any journal's end: a locked range keeps other readers out on
// Windows, one that holds no bytes does not.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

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
