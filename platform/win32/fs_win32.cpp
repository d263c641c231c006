#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/ignore.h"
#include "platform/temporary_name.h"
#include "platform/utf8.h"
#include "platform/win32/win32.h"

#include <winioctl.h>

namespace tomeshift::fs {

namespace {

// The one place GetLastError() becomes an Error.
Error ErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Error::Missing;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, missing from mingw's headers
    case ERROR_FILE_TOO_LARGE: return Error::NoSpace;
    case ERROR_WRITE_PROTECT: return Error::ReadOnly;
    case ERROR_ACCESS_DENIED: return Error::AccessDenied;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY: return Error::NameRefused;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return Error::Busy;
    case ERROR_TOO_MANY_OPEN_FILES: return Error::TooManyOpen;
    default: return Error::Other;
  }
}

// Why the call that just failed did fail.
Error Failure() { return ErrorOf(::GetLastError()); }

// FILETIME counts 100 ns from 1601; stamps count ns from 1970.
std::int64_t Nanoseconds(const FILETIME& t) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

FileStamp StampOfInfo(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
          static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                    info.nFileSizeLow),
          Nanoseconds(info.ftLastWriteTime)};
}

// A path as the wide calls take it. Paths near MAX_PATH get the \\?\ form,
// without which a book with a long name in a deep folder cannot be copied.
struct WidePath {
  std::wstring text;
  operator const wchar_t*() const { return text.c_str(); }
};

WidePath Wide(const std::u16string& path) {
  std::wstring text(path.begin(), path.end());
  constexpr std::size_t kShortEnough = MAX_PATH - 12;  // CreateDirectoryW's own limit
  if (text.size() < kShortEnough || text.rfind(L"\\\\?\\", 0) == 0) return {text};
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  // The long form takes every component literally: leave relative parts alone.
  if (text.find(L"\\.\\") != std::wstring::npos || text.find(L"\\..\\") != std::wstring::npos)
    return {text};
  if (text.size() > 2 && text[1] == L':' && text[2] == L'\\') return {L"\\\\?\\" + text};
  if (text.rfind(L"\\\\", 0) == 0) return {L"\\\\?\\UNC\\" + text.substr(2)};
  return {text};
}

// Closes a kernel handle on every path out of a function.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~ScopedHandle() {
    if (*this) ::CloseHandle(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "X:\" or "X:/"
bool IsDriveRoot(const std::u16string& path) {
  return path.size() == 3 && IsAsciiLetter(path[0]) && path[1] == u':' && IsSeparator(path[2]);
}

// Opens any entry, folders included, only to ask who it is.
ScopedHandle OpenForIdentity(const std::u16string& path) {
  return ScopedHandle(::CreateFileW(Wide(path), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool QueryIdentity(const std::u16string& path, FolderIdentity& id) {
  const ScopedHandle h = OpenForIdentity(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

Outcome QueryStamp(const std::u16string& path, FileStamp& stamp) {
  const ScopedHandle h = OpenForIdentity(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return {Failure()};
  stamp = StampOfInfo(info);
  return {};
}

bool IsExistsError(DWORD error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// A read-only temporary file would refuse to be deleted.
void RemoveTemporary(const std::u16string& path) {
  Ignore(::SetFileAttributesW(Wide(path), FILE_ATTRIBUTE_NORMAL), "the delete tells");
  Ignore(::DeleteFileW(Wide(path)), "a temporary left is swept once its process is gone");
}

// A flush holds a copy open for writing: others may still read it, write it,
// rename it or replace it meanwhile (a rename refused then would make the
// outcome of a copy hang on the flush's timing).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The original may be deleted right after the copy: the bytes must be on
// the disk first. Why they may not be; a copy not flushed is no durable one.
Error FlushToDisk(const std::u16string& path) {
  const ScopedHandle h(::CreateFileW(Wide(path), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h && ::FlushFileBuffers(h.get())) return Error::None;
  const Error error = Failure();
  return error == Error::None ? Error::Other : error;
}

constexpr std::u16string_view kTemporaryPrefix = u".tomeshift-", kTemporarySuffix = u".tmp";

// The pid in one of our temporaries' names, else 0.
DWORD PidOfTemporary(std::u16string_view name) {
  return static_cast<DWORD>(PidOfTemporaryName(name, kTemporaryPrefix, kTemporarySuffix));
}

bool IsProcessGone(DWORD pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // No such process; one we may not ask about is left alone.
  if (!process) return ::GetLastError() != ERROR_ACCESS_DENIED;
  const bool gone = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
}

// A temporary of a process that is gone was cut short by a kill or a crash:
// nothing will ever finish it.
void RemoveAbandonedTemporaries(const std::u16string& folder) {
  WIN32_FIND_DATAW data;
  const std::u16string pattern = folder + u".tomeshift-*";
  const HANDLE find =
      ::FindFirstFileExW(Wide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::u16string name = win32::FromWide(data.cFileName, ::wcslen(data.cFileName));
    const DWORD pid = PidOfTemporary(name);
    if (pid != 0 && pid != ::GetCurrentProcessId() && IsProcessGone(pid))
      RemoveTemporary(folder + name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

// A temporary name in `folder` not handed out before by this process.
std::u16string NextTemporaryName(const std::u16string& folder) {
  static std::atomic<unsigned> counter{0};
  return folder + std::u16string(kTemporaryPrefix) + Decimal(::GetCurrentProcessId()) + u"-" +
         Decimal(counter++) + std::u16string(kTemporarySuffix);
}

// Copies `from` to a fresh hidden name in `folder`; empty when no copy was
// made, and why in why. attributes: the source's, which the finished copy
// gets back.
std::u16string CopyToTemporary(const std::u16string& from, const std::u16string& folder,
                               DWORD& attributes, Error& why) {
  RemoveAbandonedTemporaries(folder);
  // A name left behind by an earlier process with our id is skipped, never reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::u16string temporary = NextTemporaryName(folder);
    if (::CopyFileW(Wide(from), Wide(temporary), TRUE)) {
      // The source's, not the temporary's: wine calls every name with a
      // leading dot hidden.
      attributes = ::GetFileAttributesW(Wide(from));
      // Writable until it has its name, so that it can be flushed; the copy
      // takes the source's attributes once in place.
      if (attributes != INVALID_FILE_ATTRIBUTES)
        Ignore(
            ::SetFileAttributesW(Wide(temporary), (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) |
                                                      FILE_ATTRIBUTE_HIDDEN),
            "a temporary shown is still a temporary");
      return temporary;
    }
    const DWORD error = ::GetLastError();
    if (IsExistsError(error)) continue;
    why = ErrorOf(error);
    // CopyFileW may leave a partial file behind when it fails midway.
    RemoveTemporary(temporary);
    return {};
  }
  why = Error::Other;
  return {};
}

// Whether the open book is still what it was when opened, and `from` still names it.
bool IsUnchanged(HANDLE book, const FileStamp& expected, const std::u16string& from) {
  BY_HANDLE_FILE_INFORMATION info;
  FileStamp atPath;
  if (!::GetFileInformationByHandle(book, &info) || !QueryStamp(from, atPath)) return false;
  // Wine gives a handle of a renamed file volume serial 0: the path's tells the volume.
  FileStamp open = StampOfInfo(info);
  open.volume = expected.volume;
  return open == expected && atPath == expected;
}

// Puts `temporary` in place of the file `to` that a rename over it refused:
// any open handle on a file blocks that under wine, even one through another
// of its names, such as a book read ahead that is a hard link of its library
// copy. Whether a copy replaces its target must not hang on who has it open:
// the old file goes aside under a temporary name, the new one takes its name,
// and the old one is deleted (gone once its last handle closes). Folders and
// read-only files stay refused, as a rename over them is. Where it fails,
// error says why, and the old file is moved back to its name.
bool ReplaceInUse(const std::u16string& temporary, const std::u16string& to,
                  const std::u16string& folder, DWORD& error) {
  const DWORD attributes = ::GetFileAttributesW(Wide(to));
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
    return false;
  std::u16string aside;
  bool movedAside = false;
  for (int attempt = 0; attempt < 100 && !movedAside; ++attempt) {
    aside = NextTemporaryName(folder);
    movedAside = ::MoveFileW(Wide(to), Wide(aside)) != 0;
    if (!movedAside && !IsExistsError(::GetLastError())) break;
  }
  if (!movedAside) {
    error = ::GetLastError();
    return false;
  }
  if (!::MoveFileW(Wide(temporary), Wide(to))) {
    error = ::GetLastError();
    Ignore(::MoveFileW(Wide(aside), Wide(to)),
           "the copy failed, so the book it matched keeps its original");
    return false;
  }
  // Not RemoveTemporary: its attributes are those of every other name of the file.
  Ignore(::DeleteFileW(Wide(aside)), "a temporary left is swept once its process is gone");
  return true;
}

CopyOutcome CopyThroughTemporary(const std::u16string& from, const std::u16string& to,
                                 CopyOptions options, HANDLE book, const FileStamp* expected) {
  const DWORD target = ::GetFileAttributesW(Wide(to));
  if (!options.replace && target != INVALID_FILE_ATTRIBUTES) return {CopyResult::TargetExists};
  // Windows refuses to rename over a read-only file; wine refuses it only
  // while the file is open through one of its names. Refused alike here, so
  // that whether a book read ahead is another name of it decides nothing.
  if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY) &&
      !(target & FILE_ATTRIBUTE_DIRECTORY))
    return {CopyResult::Failed, Error::AccessDenied};
  if (expected && !IsUnchanged(book, *expected, from)) return {CopyResult::Failed, Error::Changed};

  std::u16string folder;
  if (const auto last = to.find_last_of(u"\\/"); last != std::u16string::npos)
    folder = to.substr(0, last + 1);
  // CopyFileW keeps the modification time and the attributes.
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  Error why = Error::None;
  const std::u16string temporary = CopyToTemporary(from, folder, attributes, why);
  if (temporary.empty()) return {CopyResult::Failed, why};
  if (expected && !IsUnchanged(book, *expected, from)) {
    RemoveTemporary(temporary);
    return {CopyResult::Failed, Error::Changed};
  }
  // A read-only copy refuses the open for writing that a flush needs once it
  // is in place, and clearing its attribute then would change the file after
  // the journal took its identity: it is flushed now, as a durable one is.
  const bool readOnly =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Asked to be durable and not on the disk: no copy, and its original stays.
  if (const Error flushed = options.durable || readOnly ? FlushToDisk(temporary) : Error::None;
      flushed != Error::None) {
    RemoveTemporary(temporary);
    return {CopyResult::Failed, flushed};
  }

  bool moved = options.replace
                   ? ::MoveFileExW(Wide(temporary), Wide(to), MOVEFILE_REPLACE_EXISTING) != 0
                   : ::MoveFileW(Wide(temporary), Wide(to)) != 0;
  DWORD error = moved ? ERROR_SUCCESS : ::GetLastError();
  if (!moved && options.replace &&
      (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION))
    moved = ReplaceInUse(temporary, to, folder, error);
  if (moved) {
    if (attributes != INVALID_FILE_ATTRIBUTES)
      Ignore(::SetFileAttributesW(Wide(to), attributes), "a copy left hidden is still whole");
    return {CopyResult::Copied};
  }
  RemoveTemporary(temporary);
  // The target appeared while we copied: it is kept.
  if (!options.replace && IsExistsError(error)) return {CopyResult::TargetExists};
  return {CopyResult::Failed, ErrorOf(error)};
}

}  // namespace

Outcome StampOf(const std::u16string& path, FileStamp& stamp) { return QueryStamp(path, stamp); }

std::int64_t Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return Nanoseconds(now);
}

char16_t Separator() { return u'\\'; }
bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsAbsolutePath(const std::u16string& path) {
  if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && IsSeparator(path[2]))
    return true;
  // UNC: \\server\share
  return path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

std::u16string WithoutTrailingSeparator(std::u16string path) {
  while (path.size() > 1 && IsSeparator(path.back()) && !IsDriveRoot(path)) path.pop_back();
  return path;
}

std::size_t NameLength(const std::u16string& name) {
  // Under wine the names land on a Unix file system, whose limit counts the
  // UTF-8 bytes of a name; NTFS counts UTF-16 units.
  static const bool unixBelow = win32::UnderWine();
  if (!unixBelow || name.empty()) return name.size();
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, Wide(name), static_cast<int>(name.size()),
                                          nullptr, 0, nullptr, nullptr);
  return bytes > 0 ? static_cast<std::size_t>(bytes) : name.size();
}

EntryKind KindOf(const std::u16string& path, bool* readOnly) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_DIRECTORY: return EntryKind::Missing;
      default:
        // Something is there (a file in use, no rights to ask): not free.
        return EntryKind::Other;
    }
  }
  if (readOnly) *readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

bool IsSameFile(const std::u16string& a, const std::u16string& b) {
  FolderIdentity ia, ib;
  return QueryIdentity(a, ia) && QueryIdentity(b, ib) && ia == ib;
}

// Whether path names a file of more than one name.
bool HasOtherNames(const std::u16string& path) {
  const ScopedHandle h = OpenForIdentity(path);
  BY_HANDLE_FILE_INFORMATION info;
  return h && ::GetFileInformationByHandle(h.get(), &info) && info.nNumberOfLinks > 1;
}

MoveOutcome RenameNoReplace(const std::u16string& from, const std::u16string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is never touched.
  if (::MoveFileW(Wide(from), Wide(to))) {
    // Wine renames onto another name of the same file as Unix does: it says
    // done and leaves both names, where Windows refuses the existing target.
    // Both still there is no move (a case variant of one name is one name).
    if (::GetFileAttributesW(Wide(from)) != INVALID_FILE_ATTRIBUTES && HasOtherNames(from) &&
        IsSameFile(from, to))
      return {MoveResult::TargetExists};
    return {MoveResult::Moved};
  }
  const DWORD error = ::GetLastError();
  if (IsExistsError(error)) return {MoveResult::TargetExists};
  return {MoveResult::Failed, ErrorOf(error)};
}

// MoveFileW renames a file to a case variant of its own name.
bool RenameMayLandOnItself() { return true; }

Outcome CreateFolder(const std::u16string& path) {
  const std::u16string folder = WithoutTrailingSeparator(path);
  if (folder.empty()) return {Error::NameRefused};
  if (::CreateDirectoryW(Wide(folder), nullptr)) return {};
  return {Failure()};
}

CopyOutcome CopyFileWhole(const std::u16string& from, const std::u16string& to,
                          CopyOptions options) {
  return CopyThroughTemporary(from, to, options, INVALID_HANDLE_VALUE, nullptr);
}

CopyOutcome CopyFileWhole(ReadOnlyFile& source, const std::u16string& from,
                          const std::u16string& to, CopyOptions options) {
  // CopyFileW wants a name; the open file tells whether that name still
  // holds the very book, unchanged.
  if (!source.IsOpen()) return CopyFileWhole(from, to, options);
  return CopyThroughTemporary(from, to, options, reinterpret_cast<HANDLE>(source.handle_),
                              &source.stamp_);
}

// Each file flushed on its own: no file system is flushed whole here.
std::vector<Error> MakeDurable(const std::vector<std::u16string>& copies,
                               std::vector<std::uint64_t>*) {
  std::vector<Error> result(copies.size(), Error::None);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    // Flushing needs a handle open for writing, which a read-only copy
    // refuses: its copy flushed it before it became read-only. A book moved
    // in read-only has its original in it, and needs no flush to stay.
    const DWORD attributes = ::GetFileAttributesW(Wide(copies[i]));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      continue;
    const ScopedHandle h(::CreateFileW(Wide(copies[i]), GENERIC_WRITE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h || !::FlushFileBuffers(h.get())) result[i] = Failure();
  }
  return result;
}

// Each copy is flushed on its own, but later: the system has written much
// of it back by then.
bool FlushesInBatches(const std::u16string&) { return true; }

bool OpenFilesHinderNobody() { return false; }

// Handles have no small per-process limit here.
std::size_t OpenFileRoom() { return std::numeric_limits<std::size_t>::max(); }

// No handle is kept: a folder held open here could be neither renamed nor
// deleted by anyone while a drop is filed.
FolderHandle::~FolderHandle() = default;

Outcome FolderHandle::Open(const std::u16string& folder) {
  path_ = WithTrailingSeparator(folder);
  return {};
}

void FolderHandle::Close() {}

MoveOutcome RenameNoReplace(const FolderHandle& folder, std::u16string_view fromName,
                            std::u16string_view toName) {
  return RenameNoReplace(folder.Path() + std::u16string(fromName),
                         folder.Path() + std::u16string(toName));
}

CopyOutcome CopyFileWhole(ReadOnlyFile& source, const std::u16string& from,
                          const FolderHandle& into, std::u16string_view below,
                          CopyOptions options) {
  return CopyFileWhole(source, from, into.Path() + std::u16string(below), options);
}

Outcome RemoveFile(const std::u16string& path) {
  if (::DeleteFileW(Wide(path))) return {};
  DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  // A read-only file refuses to go: writable first, and back if it still stays.
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(Wide(path), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (::DeleteFileW(Wide(path))) return {};
    error = ::GetLastError();
    Ignore(::SetFileAttributesW(Wide(path), attributes), "the failed delete is what is told");
  }
  return {ErrorOf(error)};
}

ReadOnlyFile::~ReadOnlyFile() { Close(); }

Outcome ReadOnlyFile::Open(const std::u16string& path) {
  Close();
  // OPEN_EXISTING: reading a book must never create one.
  // FILE_SHARE_DELETE: a book being filed is renamed while it is open.
  ScopedHandle h(::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) {
    // A sharing violation: another program has it open for writing.
    return {Failure()};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return {Error::Other};
  handle_ = reinterpret_cast<std::intptr_t>(h.Release());
  readFailed_ = false;
  stamp_ = StampOfInfo(info);
  links_ = info.nNumberOfLinks;
  return {};
}

std::size_t ReadOnlyFile::Read(void* buffer, std::size_t size) {
  if (!IsOpen()) return 0;
  const DWORD wanted = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &got, nullptr)) {
    readFailed_ = true;
    return 0;
  }
  return got;
}

std::int64_t ReadOnlyFile::Size() const {
  LARGE_INTEGER size;
  if (!IsOpen() || !::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return -1;
  return size.QuadPart;
}

std::size_t ReadOnlyFile::ReadAt(std::int64_t offset, void* buffer, std::size_t size) {
  if (!Seek(offset)) return (readFailed_ = IsOpen() && offset >= 0), 0;
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = Read(static_cast<char*>(buffer) + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

bool ReadOnlyFile::Seek(std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return IsOpen() && offset >= 0 &&
         ::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN);
}

void ReadOnlyFile::Close() {
  if (IsOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

bool ReadOnlyFile::HasHoles() const {
  if (!IsOpen() || stamp_.size <= 0) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Only a sparse file can lack a range; NTFS tells which ranges it holds.
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE))
    return false;
  LONGLONG covered = 0;
  for (;;) {
    FILE_ALLOCATED_RANGE_BUFFER asked, ranges[64];
    asked.FileOffset.QuadPart = covered;
    asked.Length.QuadPart = stamp_.size - covered;
    DWORD got = 0;
    const bool all = ::DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked,
                                       ranges, sizeof ranges, &got, nullptr);
    if (!all && ::GetLastError() != ERROR_MORE_DATA) return false;
    const DWORD count = got / sizeof ranges[0];
    for (DWORD i = 0; i < count; ++i) {
      if (ranges[i].FileOffset.QuadPart > covered) return true;
      covered = std::max(covered, ranges[i].FileOffset.QuadPart + ranges[i].Length.QuadPart);
    }
    if (all || count == 0) return covered < stamp_.size;
  }
}

// Copies are made from the book's path here: holding its bytes saves nothing.
bool ReadOnlyFile::HoldWhole(std::size_t) { return false; }

struct FolderListing::State {
  // With a trailing separator.
  std::u16string folder;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  // FindFirstFileExW already holds the first entry.
  bool firstPending = false;
  // data holds the entry Next() returned last.
  bool hasEntry = false;
  mutable bool identityKnown = false;
  mutable FolderIdentity identity;

  ~State() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }

  Outcome Open(std::u16string path) {
    folder = std::move(path);
    const std::u16string pattern = folder + u"*";
    // Basic info skips the 8.3 names; large fetch asks for many entries per call.
    find = ::FindFirstFileExW(Wide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
    if (find != INVALID_HANDLE_VALUE) {
      firstPending = true;
      return {};
    }
    // A drive root has no "." entry: an empty one lists nothing at all.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return {Failure()};
    const DWORD attributes = ::GetFileAttributesW(Wide(folder));
    if (attributes == INVALID_FILE_ATTRIBUTES) return {Failure()};
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {Error::Other};
    return {};
  }

  bool Advance() {
    if (firstPending) {
      firstPending = false;
      return true;
    }
    if (find == INVALID_HANDLE_VALUE) return false;
    if (::FindNextFileW(find, &data)) return true;
    // Done: give the handle back now, not when the walk leaves this level.
    ::FindClose(find);
    find = INVALID_HANDLE_VALUE;
    return false;
  }
};

FolderListing::FolderListing() = default;
FolderListing::~FolderListing() = default;

Outcome FolderListing::OpenRoot(const std::u16string& folder) {
  state_ = std::make_unique<State>();
  // An empty path would list the working folder.
  if (folder.empty()) return {Error::Missing};
  return state_->Open(WithTrailingSeparator(folder));
}

bool FolderListing::OpenChild(FolderListing& parent) {
  state_ = std::make_unique<State>();
  sizes_ = parent.sizes_;
  const State* p = parent.state_.get();
  if (!p || !p->hasEntry) return false;
  return static_cast<bool>(state_->Open(
      p->folder + win32::FromWide(p->data.cFileName, ::wcslen(p->data.cFileName)) + Separator()));
}

bool FolderListing::OpenParent(const FolderListing& child) {
  state_ = std::make_unique<State>();
  const State* c = child.state_.get();
  if (!c || c->folder.size() < 2) return false;
  // Without its last component; a drive root stays itself.
  std::u16string folder = c->folder.substr(0, c->folder.size() - 1);
  const auto last = folder.find_last_of(u"\\/");
  if (last == std::u16string::npos || IsDriveRoot(c->folder))
    folder = c->folder;
  else
    folder = folder.substr(0, last + 1);
  return static_cast<bool>(state_->Open(folder));
}

bool FolderListing::Next(FolderEntry& entry) {
  State* s = state_.get();
  if (!s) return false;
  while (s->Advance()) {
    const wchar_t* name = s->data.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    s->hasEntry = true;
    entry = FolderEntry{};
    // The folder bit tells what a link points to.
    entry.isFolder = (s->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isLink = (s->data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!entry.isFolder) {
      entry.size = static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(s->data.nFileSizeHigh) << 32) | s->data.nFileSizeLow);
    }
    return true;
  }
  s->hasEntry = false;
  return false;
}

std::u16string FolderListing::EntryName() const {
  if (!state_ || !state_->hasEntry) return {};
  return win32::FromWide(state_->data.cFileName, ::wcslen(state_->data.cFileName));
}

FolderIdentity FolderListing::Identity() const {
  if (!state_) return {};
  if (!state_->identityKnown) {
    if (!QueryIdentity(state_->folder, state_->identity)) {
      // Unknown: unlike any other folder, so the walk still goes on; the
      // path length limit ends a cycle we cannot see.
      static std::atomic<std::uint64_t> unknown{0};
      state_->identity = {~std::uint64_t{0}, unknown++};
    }
    state_->identityKnown = true;
  }
  return state_->identity;
}

std::u16string DefaultLibraryRoot() { return u"C:\\Shelvorn\\"; }

bool IsVolumeRoot(const std::u16string& folder) {
  if (IsDriveRoot(folder)) return true;
  if (folder.empty()) return false;
  std::u16string path = WithTrailingSeparator(folder);
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  std::wstring volume(path.size() + MAX_PATH, L'\0');
  if (!::GetVolumePathNameW(Wide(path), volume.data(), static_cast<DWORD>(volume.size())))
    return false;
  volume.resize(::wcslen(volume.c_str()));
  return ::CompareStringOrdinal(volume.c_str(), static_cast<int>(volume.size()), Wide(path),
                                static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace tomeshift::fs

namespace tomeshift::fs {

// Books are opened sharing delete: Windows renames a book held open as it is.
MoveOutcome RenameHeldOpen(ReadOnlyFile&, const FolderHandle& folder, std::u16string_view from,
                           std::u16string_view to) {
  return RenameNoReplace(folder, from, to);
}

bool IndexesSurviveRename(const std::u16string&) { return true; }
bool StampsSurviveRename(const std::u16string&) { return true; }

// MoveFileEx renames without replacing: no claims are ever made.
void RemoveStaleClaims(const std::u16string&) {}

// A drive letter is there or not: no empty folder stands in for it.
bool IsEmptyMountPoint(const std::u16string&) { return false; }

Outcome IdentityOf(const std::u16string& path, FileIdentity& identity) {
  const ScopedHandle h = OpenForIdentity(path);
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!h || !::GetFileInformationByHandle(h.get(), &info) ||
      !::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return {Failure()};
  FILETIME changed;
  changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF);
  changed.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32);
  identity = {StampOfInfo(info), Nanoseconds(changed)};
  return {};
}

Outcome RemoveEmptyFolder(const std::u16string& path) {
  if (::RemoveDirectoryW(Wide(WithoutTrailingSeparator(path)))) return {};
  return {Failure()};
}

}  // namespace tomeshift::fs
