#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return WithTrailingSeparator(PathFromBytes(home)) + u".local/state/tomeshift/";
}

std::u16string FullPath(const std::u16string& path) {
  if (path.empty() || IsAbsolutePath(path)) return path;
  std::string folder(4096, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return path;
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::char_traits<char>::length(folder.c_str()));
  return WithTrailingSeparator(PathFromBytes(folder)) + path;
}

bool IsLink(const std::u16string& path) {
  struct stat st;
  return ::lstat(PathToBytes(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsOwnAndPrivate(const std::u16string& path) {
  struct stat st;
  return ::lstat(PathToBytes(path).c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadWholeFile(const std::u16string& path, std::string& bytes) {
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
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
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

// Appends are copied into a shared mapping of the file: a write() each cost
// more than the rest of a record, and the threads' writes waited for each
// other. The file grows ahead of them a step at a time; past the mapping
// they go by pwrite.
struct AppendOnlyFile::Mapped {
  static constexpr std::size_t kSize = std::size_t{256} << 20;
  static constexpr std::size_t kStep = std::size_t{64} << 10;
  char* base = nullptr;
  std::atomic<std::size_t> used{0}, allocated{0};
  std::mutex growing;

  ~Mapped() {
    if (base) ::munmap(base, kSize);
  }
  // Makes the file at least end bytes long, within the mapping.
  bool Reach(int fd, std::size_t end) {
    if (end <= allocated.load(std::memory_order_acquire)) return true;
    const std::lock_guard<std::mutex> hold(growing);
    if (end <= allocated.load(std::memory_order_relaxed)) return true;
    const std::size_t size = std::min(kSize, (end + kStep) / kStep * kStep);
    // Grown by writing zeros, not by a hole: the pages are then in the cache
    // with their blocks reserved, and the first touch of each through the
    // mapping costs a minor fault instead of a block reservation.
    static const std::string zeros(kStep, '\0');
    for (std::size_t at = allocated.load(std::memory_order_relaxed); at < size;) {
      const ssize_t n =
          ::pwrite(fd, zeros.data(), std::min(kStep, size - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    allocated.store(size, std::memory_order_release);
    return true;
  }
};

AppendOnlyFile::AppendOnlyFile() = default;
AppendOnlyFile::~AppendOnlyFile() { Close(); }

bool AppendOnlyFile::Create(const std::u16string& path) {
  Close();
  const int fd =
      ::open(PathToBytes(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  handle_ = fd;
  void* base = ::mmap(nullptr, Mapped::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base != MAP_FAILED) {
    mapped_ = std::make_unique<Mapped>();
    mapped_->base = static_cast<char*>(base);
  }
  return true;
}

bool AppendOnlyFile::OpenExisting(const std::u16string& path) {
  Close();
  const int fd = ::open(PathToBytes(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool AppendOnlyFile::Append(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  if (mapped_) {
    Mapped& m = *mapped_;
    const std::size_t at = m.used.fetch_add(bytes.size(), std::memory_order_relaxed);
    const std::size_t end = at + bytes.size();
    if (end <= Mapped::kSize) {
      if (!m.Reach(fd, end)) return false;
      std::memcpy(m.base + at, bytes.data(), bytes.size());
      return true;
    }
    // Past the mapping, once the file is as long as the mapping: a later
    // step of growth would cut this off.
    if (!m.Reach(fd, Mapped::kSize)) return false;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n =
          ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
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

void AppendOnlyFile::MakeRoom() {
  if (!mapped_) return;
  Mapped& m = *mapped_;
  // Grown when less than half of this is left ahead of the appends.
  constexpr std::size_t kAhead = std::size_t{1} << 20;
  const std::size_t had = m.allocated.load(std::memory_order_acquire);
  const std::size_t used = m.used.load(std::memory_order_relaxed);
  if (used + kAhead / 2 <= had || had >= Mapped::kSize) return;
  if (!m.Reach(static_cast<int>(handle_), std::min(Mapped::kSize, used + kAhead))) return;
  // The new pages mapped too, without touching what they hold: an append's
  // first touch of a page then costs no fault.
  // Linux 5.14 and later; older ones refuse it, and the appends fault.
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  const std::size_t now = m.allocated.load(std::memory_order_acquire);
  if (now > had) ::madvise(m.base + had, now - had, kPopulateWrite);
}

std::uint64_t AppendOnlyFile::Volume() const {
  struct stat st;
  if (handle_ == kClosed || ::fstat(static_cast<int>(handle_), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_dev);
}

Error AppendOnlyFile::Sync() {
  // The mapping's pages are the file's own cached pages: fdatasync takes them.
  if (::fdatasync(static_cast<int>(handle_)) == 0) return Error::None;
  return errno == ENOSPC || errno == EDQUOT ? Error::NoSpace : Error::Other;
}

bool AppendOnlyFile::TryLock() {
  return ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0;
}

void AppendOnlyFile::Close() {
  if (mapped_) {
    // The zeros grown ahead go; left longer, a reader takes them for the end.
    const std::size_t used = mapped_->used.load();
    mapped_.reset();
    Ignore(::ftruncate(static_cast<int>(handle_), static_cast<off_t>(used)),
           "zeros left after the records read as the file's end");
  }
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace tomeshift::fs
