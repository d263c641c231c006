/*
 * Gives the program its state files on POSIX calls: where they lie, whether one can be relied on,
 * reading one whole, and appending to one through a held descriptor. Paths arrive as UTF-16 and
 * are turned into bytes just before each system call. An AppendOnlyFile must be opened with Create
 * or OpenExisting before Append, Sync or TryLock, since these hand handle_ straight to the kernel.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ignore.h"
#include "platform/linux/utf8_path.h"
#include "platform/state_files.h"

namespace tomeshift::fs {

using posix::PathFromBytes;
using posix::PathToBytes;

std::u16string StateFolder() {
  // A relative XDG path is to be ignored, as the base directory rules say.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return WithTrailingSeparator(PathFromBytes(state)) + u"tomeshift/";
  // The fallback when XDG_STATE_HOME is unset, empty or relative. With no absolute HOME either,
  // the result is empty, so callers must take an empty string as no state folder.
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return WithTrailingSeparator(PathFromBytes(home)) + u".local/state/tomeshift/";
}

// An empty path stays empty, and a relative one comes back unchanged when the current folder
// cannot be read, so the result is not always absolute.
std::u16string FullPath(const std::u16string& path) {
  if (path.empty() || IsAbsolutePath(path)) return path;
  std::string folder(4096, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    // ERANGE means only that the buffer is too small: it doubles from 4096 to 8192 and so on.
    if (errno != ERANGE) return path;
    folder.resize(folder.size() * 2);
  }
  // Cut at the terminator getcwd wrote; the rest of the buffer is still zeros.
  folder.resize(std::char_traits<char>::length(folder.c_str()));
  return WithTrailingSeparator(PathFromBytes(folder)) + path;
}

bool IsLink(const std::u16string& path) {
  struct stat st;
  return ::lstat(PathToBytes(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Only write access for others is refused: mode 0644 passes, 0664 does not. lstat looks at the
// name itself, so a link fails even when its target would pass.
bool IsOwnAndPrivate(const std::u16string& path) {
  struct stat st;
  return ::lstat(PathToBytes(path).c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadWholeFile(const std::u16string& path, std::string& bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(PathToBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bytes.clear();
  // Read straight into place: a journal may run to hundreds of megabytes.
  if (struct stat st; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return false;
      }
      // The file became shorter after fstat; the resize below drops the unread tail.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  // Reads on to the real end: the file may have grown since fstat, or report size 0 though it has
  // content, as files in /proc do.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

AppendOnlyFile::AppendOnlyFile() = default;
AppendOnlyFile::~AppendOnlyFile() { Close(); }

bool AppendOnlyFile::Create(const std::u16string& path) {
  Close();
  // O_EXCL makes an existing name fail, a link included, so no earlier file is ever appended to
  // here.
  const int fd = ::open(PathToBytes(path).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool AppendOnlyFile::OpenExisting(const std::u16string& path) {
  Close();
  const int fd = ::open(PathToBytes(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

// write may take only part of the bytes, so the loop goes on with the rest. After false, a leading
// part may already be in the file.
bool AppendOnlyFile::Append(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint64_t AppendOnlyFile::Volume() const {
  struct stat st;
  if (handle_ == kClosed || ::fstat(static_cast<int>(handle_), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_dev);
}

Error AppendOnlyFile::Sync() {
  if (::fdatasync(static_cast<int>(handle_)) == 0) return Error::None;
  return errno == ENOSPC || errno == EDQUOT ? Error::NoSpace : Error::Other;
}

// Does not wait: false when another open of the file holds the lock. The lock goes with the
// descriptor, so Close gives it up.
bool AppendOnlyFile::TryLock() {
  return ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0;
}

void AppendOnlyFile::Close() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace tomeshift::fs
