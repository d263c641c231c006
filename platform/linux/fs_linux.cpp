#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/ignore.h"
#include "platform/linux/utf8_path.h"
#include "platform/same_bytes.h"
#include "platform/temporary_name.h"
#include "platform/utf8.h"

namespace tomeshift::fs {

using posix::PathFromBytes;
using posix::PathToBytes;

namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The one place errno becomes an Error.
Error ErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return Error::Missing;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Error::NoSpace;
    case EROFS: return Error::ReadOnly;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ: return Error::NameRefused;
    case EBUSY:
    case ETXTBSY: return Error::Busy;
    case EMFILE:
    case ENFILE: return Error::TooManyOpen;
    default: return Error::Other;
  }
}

// FUSE drivers (FAT and exFAT cards among them) are not asked to flush by
// syncfs: there each copy, and its folder, must be flushed on its own.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// The file system type the mount table gives the volume of device, with a
// FUSE driver's own name after "fuse." ("fuse.fusefat", "fuse.sshfs");
// empty when it is not listed.
std::string MountTypeOf(dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(table, line);) {
    // "id parent major:minor root point options [tags] - type source ..."
    std::size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    at = line.find(' ', at + 1);
    if (at == std::string::npos || line.compare(at + 1, wanted.size() + 1, wanted + " ") != 0)
      continue;
    const std::size_t dash = line.find(" - ", at);
    if (dash == std::string::npos) continue;
    const std::size_t end = line.find(' ', dash + 3);
    return line.substr(dash + 3, end == std::string::npos ? end : end - dash - 3);
  }
  return {};
}

// The FUSE driver behind an open file or folder ("fusefat", "sshfs"); empty
// on the kernel's own file systems. A block device's answer is kept: its
// number names one volume while it is mounted, which anonymous numbers
// (FUSE, tmpfs) do not.
std::string FuseDriverOf(int fd, dev_t device) {
  thread_local dev_t knownNative = 0;
  if (major(device) != 0 && device == knownNative) return {};
  struct statfs fsInfo;
  if (::fstatfs(fd, &fsInfo) != 0) return {};
  if (fsInfo.f_type != kFuseMagic) {
    if (major(device) != 0) knownNative = device;
    return {};
  }
  const std::string type = MountTypeOf(device);
  return type.rfind("fuse.", 0) == 0 ? type.substr(5) : type;
}

std::string FuseDriverOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? FuseDriverOf(fd, st.st_dev) : std::string();
}

// fusefat gives each open file one read position of its own, and moves it
// back wrongly within a cluster: a read of bytes before the last one read
// returns other bytes (the zeros after the file's end in its last cluster).
// Its files are read without the page cache, whose pages, dropped when
// another process opens the file, the kernel would fetch again behind the
// position, and a read that goes back opens the file anew.
bool RereadsWrongly(const std::string& driver) { return driver == "fusefat"; }

// The name fusefat takes: ASCII without the characters FAT refuses.
bool FatTakesName(std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || std::string_view("\\\"*:<>?|").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// fusefat says EPERM for whatever fails: a full volume, a name it does not
// take. Told apart for a call that made or wrote an entry on the volume of
// the open fd, named name (empty: a write).
Error FatErrorOf(int fd, std::string_view name, int error) {
  const Error plain = ErrorOf(error);
  if (error != EPERM && error != EACCES && error != EIO) return plain;
  if (FuseDriverOf(fd) != "fusefat") return plain;
  struct statvfs space;
  if (!FatTakesName(name)) return Error::NameRefused;
  // It counts its free clusters as free files.
  if (::fstatvfs(fd, &space) == 0 && space.f_ffree < 2) return Error::NoSpace;
  return plain;
}

// As ErrorOf, for a call that made the entry at path, relative to dir;
// errno is kept.
Error ErrorAt(int dir, const std::string& path, int error = errno) {
  if (error != EPERM && error != EACCES && error != EIO) return ErrorOf(error);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  const Fd at(::openat(dir, folder.c_str(), O_PATH | O_CLOEXEC));
  const Error why =
      at ? FatErrorOf(at.get(),
                      slash == std::string::npos ? std::string_view(path)
                                                 : std::string_view(path).substr(slash + 1),
                      error)
         : ErrorOf(error);
  errno = error;
  return why;
}

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp StampOfStat(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), Nanoseconds(st.st_mtim)};
}

// The folder a path names its entry in, into out, whose room is kept.
void FolderOf(const std::string& path, std::string& out) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    out = ".";
  else
    out.assign(path, 0, slash == 0 ? 1 : slash);
}

std::string FolderOf(const std::string& path) {
  std::string folder;
  FolderOf(path, folder);
  return folder;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the whole of `from`, whatever its read position, onto the empty `to`;
// the number of bytes copied, -1 on an error. Stops at size, what the file
// held when the copy began: a file that grew since is noticed by its stamp.
// inOrder: the source's driver must see its reads one after the other, in
// order (RereadsWrongly): plain reads, one request each. why: the cause of -1.
off_t CopyBytes(int from, int to, off_t size, bool inOrder, Error& why) {
  // copy_file_range lets the kernel (or the file system) move the bytes.
  static constexpr std::size_t kWhole = std::size_t{1} << 30;
  off_t done = 0;
  while (!inOrder && done < size) {
    loff_t in = done;
    const ssize_t n = ::copy_file_range(from, &in, to, nullptr, kWhole, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    why = ErrorOf(errno);
    return -1;
  }
  if (done >= size) return done;
  // Not here: plain reads for what is left.
  static constexpr std::size_t kBuffer = 1 << 18, kRequest = 1 << 16;
  // Not zeroed: filling 256 KiB for every book showed up when filing thousands.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  const std::size_t chunk = inOrder ? kRequest : kBuffer;
  if (done > 0 && ::lseek(to, done, SEEK_SET) < 0) {
    why = ErrorOf(errno);
    return -1;
  }
  while (done < size) {
    const ssize_t n = ::pread(from, buffer.get(), chunk, done);
    if (n == 0) return done;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = ErrorOf(errno);
      return -1;
    }
    if (!WriteAll(to, buffer.get(), static_cast<std::size_t>(n))) {
      why = FatErrorOf(to, {}, errno);
      return -1;
    }
    done += n;
  }
  return done;
}

constexpr std::string_view kTemporaryPrefix = ".tomeshift-", kTemporarySuffix = ".part";

// This process's id, asked once: not a call per copy.
pid_t Self() {
  static const pid_t self = ::getpid();
  return self;
}

// The pid in one of our temporaries' names, else 0; claimed as
// PidOfTemporaryName sets it.
pid_t PidOfTemporary(std::string_view name, std::optional<std::uint64_t>* claimed = nullptr) {
  return static_cast<pid_t>(PidOfTemporaryName(name, kTemporaryPrefix, kTemporarySuffix, claimed));
}

// This boot's id, read once; empty where there is none to read.
const std::string& BootId() {
  static const std::string id = [] {
    std::string read;
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    if (!std::getline(file, read) || read.size() != 36) read.clear();
    return read;
  }();
  return id;
}

// What a claim holds: a line of its own, the boot it was made in and the
// name of the temporary that will be renamed over it. A user's file, empty
// or not, never holds this, and its temporary's name gives its pid.
std::string ClaimMark(std::string_view boot, std::string_view temporary) {
  std::string mark = "tomeshift claim\n";
  mark.append(boot).append("\n").append(temporary).append("\n");
  return mark;
}

// A claim outlives its process by a crash only; one of another boot (or
// another computer sharing the volume) is taken for a crash's once it is an
// hour old, as a live claim lasts milliseconds.
constexpr std::int64_t kClaimHour = std::int64_t{3600} * 1'000'000'000;

// Removes name, in dir, where it is the claim of the dead temporary's
// process; true when it is gone or was none of ours, so that the temporary
// may go too.
bool RemoveClaimOf(int dir, const char* name, std::string_view temporary) {
  struct stat claim;
  if (::fstatat(dir, name, &claim, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(claim.st_mode))
    return true;
  // Its boot is read from it: a mark of this boot's length, of any boot.
  const std::size_t size = ClaimMark(std::string(36, '0'), temporary).size();
  if (static_cast<std::size_t>(claim.st_size) != size) return true;
  std::string held(size + 1, '\0');
  {
    const Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) return false;
    std::size_t got = 0;
    while (got < held.size()) {
      const ssize_t n = ::pread(fd.get(), held.data() + got, held.size() - got, got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    held.resize(got);
  }
  constexpr std::string_view kHead = "tomeshift claim\n";
  if (held.size() != size || !held.starts_with(kHead)) return true;
  const std::string_view boot = std::string_view(held).substr(kHead.size(), 36);
  if (held != ClaimMark(boot, temporary)) return true;
  // The temporary's process is gone in this boot: nobody will rename over it.
  const bool thisBoot = !BootId().empty() && boot == BootId();
  if (!thisBoot && Now() - Nanoseconds(claim.st_mtim) < kClaimHour) return false;
  return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
}

// A named temporary of a process that is gone was cut short by a kill or a
// crash: nothing will ever finish it. The claim it was to be renamed over,
// if one was made, is an entry whose name has the hash its name holds, and
// goes first; a temporary whose claim must stay stays with it.
void RemoveAbandonedTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  struct Abandoned {
    std::string name;
    std::optional<std::uint64_t> claimed;
    bool keep = false;
  };
  std::vector<Abandoned> abandoned;
  bool claims = false;
  while (const dirent* d = ::readdir(dir)) {
    std::optional<std::uint64_t> claimed;
    const pid_t pid = PidOfTemporary(d->d_name, &claimed);
    // Alive, or not ours to judge (EPERM): left alone.
    if (pid <= 0 || pid == Self() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    claims = claims || claimed.has_value();
    abandoned.push_back({d->d_name, claimed});
  }
  // Only a crash leaves a temporary that names a claim: the folder is
  // listed again for its claim then, anew (smbnetfs lists nothing but "."
  // and ".." again after a rewind).
  if (DIR* again = claims ? ::opendir(folder.c_str()) : nullptr) {
    while (const dirent* d = ::readdir(again)) {
      const std::uint64_t hash = NameHash(std::string_view(d->d_name));
      for (Abandoned& a : abandoned)
        if (!a.keep && a.claimed == hash) a.keep = !RemoveClaimOf(::dirfd(dir), d->d_name, a.name);
    }
    ::closedir(again);
  }
  for (const Abandoned& a : abandoned)
    if (!a.keep)
      Ignore(::unlinkat(::dirfd(dir), a.name.c_str(), 0),
             "one that stays is tried again by the next process");
  ::closedir(dir);
}

// Folders whose abandoned temporaries are gone: once per folder and
// process, as a listing per copy costs a drop of n books n listings of a
// folder that grows with them. A folder this process made holds none.
std::mutex cleanedLock;
std::set<std::string> cleaned;

// Sweeps folder once per process.
void CleanOnce(const std::string& folder) {
  bool clean;
  {
    const std::lock_guard<std::mutex> lock(cleanedLock);
    clean = cleaned.insert(folder).second;
  }
  if (clean) RemoveAbandonedTemporaries(folder);
}

// Our own name for a file in folder (empty: the current one, or dir's):
// the hash of claiming, where given, is the name it may be renamed over by a
// claim, so that a crash's claim is found by it.
std::string OwnName(std::string_view folder, std::string_view claiming = {}) {
  static std::atomic<unsigned> counter{0};
  std::string name(folder);
  if (!name.empty() && name.back() != '/') name += '/';
  name.append(kTemporaryPrefix).append(std::to_string(Self())).append("-");
  name += std::to_string(counter++);
  if (!claiming.empty()) {
    char hex[18];
    std::snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(NameHash(claiming)));
    name += hex;
  }
  return name += kTemporarySuffix;
}

// A temporary's name in folder, which is swept first once per process;
// claiming as OwnName takes it.
std::string UniqueTemporaryName(const std::string& folder, std::string_view claiming = {}) {
  CleanOnce(folder);
  return OwnName(folder, claiming);
}

// The last part of a path.
std::string_view NameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the volume has neither a rename that refuses to replace nor hard
// links: the name is claimed by creating it exclusively with a mark of our
// own in it, and only our own claim is then replaced. Names are relative to
// dir (AT_FDCWD: whole paths). The claim is found after a crash by an entry
// of our own name that holds its hash: from itself where it is a temporary
// made for it (a copy), else an empty file made first and removed after.
MoveOutcome RenameOverClaim(int dir, const std::string& from, const std::string& to,
                            bool* claimed) {
  const std::string_view name = NameOf(to);
  std::optional<std::uint64_t> named;
  const bool temporary = PidOfTemporary(NameOf(from), &named) == Self() && named == NameHash(name);
  std::string finder;
  if (!temporary) {
    // Without it a claim left by a crash stays, taken for a user's book.
    finder = OwnName(std::string_view(to).substr(0, to.size() - name.size()), name);
    const int made =
        ::openat(dir, finder.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made < 0) finder.clear();
    if (made >= 0) ::close(made);
  }
  const auto dropFinder = [&] {
    if (!finder.empty())
      Ignore(::unlinkat(dir, finder.c_str(), 0), "swept once its process is gone");
  };
  const int claim =
      ::openat(dir, to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) {
    const int error = errno;
    const Error why = error == EEXIST ? Error::None : ErrorAt(dir, to);
    dropFinder();
    if (error == EEXIST) return {MoveResult::TargetExists};
    return {MoveResult::Failed, why};
  }
  const std::string mark = ClaimMark(BootId(), NameOf(temporary ? from : finder));
  Error why = Error::None;
  if (!WriteAll(claim, mark.data(), mark.size())) why = FatErrorOf(claim, {}, errno);
  if (::close(claim) != 0 && why == Error::None) why = ErrorOf(errno);
  if (why == Error::None) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) {
      dropFinder();
      if (claimed) *claimed = true;
      return {MoveResult::Moved};
    }
    why = ErrorAt(dir, to);
  }
  // A claim that stays keeps what finds it; one gone already (smbnetfs
  // drops it when the rename over it fails) needs nothing.
  if (::unlinkat(dir, to.c_str(), 0) == 0 || errno == ENOENT) dropFinder();
  return {MoveResult::Failed, why};
}

// Renames from to the free name to, never replacing an entry there; both
// relative to dir. claimed: set when it was named by a claim and a rename
// over it. claimsOnly: the volume is known to have neither a rename that
// refuses to replace nor links, and is set once it turns out so, so that
// the calls it refuses are not made again for each copy; linksOnly the same
// for a volume with links and no such rename (sshfs), where each refused
// rename is a round trip to the server.
MoveOutcome MoveNoReplace(int dir, const std::string& from, const std::string& to,
                          bool* claimed = nullptr, bool* claimsOnly = nullptr,
                          bool* linksOnly = nullptr) {
  if (claimsOnly && *claimsOnly) return RenameOverClaim(dir, from, to, claimed);
  if (!linksOnly || !*linksOnly) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
      return {MoveResult::Moved};
    if (errno == EEXIST) return {MoveResult::TargetExists};
    if (errno != EINVAL && errno != ENOSYS) return {MoveResult::Failed, ErrorOf(errno)};
    if (linksOnly) *linksOnly = true;
  }
  // No RENAME_NOREPLACE here (FUSE, some network shares); a hard link never
  // replaces either.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    if (::unlinkat(dir, from.c_str(), 0) == 0) return {MoveResult::Moved};
    // Two names for one file is no rename: the new one goes again.
    const Error why = ErrorOf(errno);
    Ignore(::unlinkat(dir, to.c_str(), 0),
           "the second name is the book's own file: nothing is lost");
    return {MoveResult::Failed, why};
  }
  if (errno == EEXIST) return {MoveResult::TargetExists};
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
    return {MoveResult::Failed, ErrorOf(errno)};
  // Too many links is the file's own limit, not the volume's.
  if (claimsOnly && errno != EMLINK) *claimsOnly = true;
  if (linksOnly && errno != EMLINK) *linksOnly = false;
  return RenameOverClaim(dir, from, to, claimed);
}

MoveOutcome MoveNoReplace(const std::string& from, const std::string& to, bool* claimed = nullptr) {
  return MoveNoReplace(AT_FDCWD, from, to, claimed);
}

// A new descriptor of the open file fd, with a read position of its own at
// its start; -1 when it cannot be had. direct: past the page cache.
int OpenAnew(int fd, bool direct) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (direct ? O_DIRECT : 0));
}

// Whether the file at path holds the very bytes of the open source, each
// read from its start on a descriptor of its own.
Sameness CopyMatches(int source, const std::string& path) {
  const bool direct = RereadsWrongly(FuseDriverOf(source));
  const Fd book(OpenAnew(source, direct));
  const Fd copy(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (direct ? O_DIRECT : 0)));
  if (!book || !copy) return Sameness::Unreadable;
  // Reads may come back short: each fills up to what was asked.
  const auto reader = [](int fd) {
    return [fd](std::int64_t at, char* buffer, std::size_t size) -> std::int64_t {
      std::size_t got = 0;
      while (got < size) {
        const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return static_cast<std::int64_t>(got);
    };
  };
  return CompareBytes(reader(book.get()), reader(copy.get()));
}

// Moves a finished temporary entry, copied from source, onto target.
// claimsOnly: as MoveNoReplace takes it. fromFusefat: the source lies on
// fusefat.
CopyOutcome PlaceTemporary(int source, const std::string& temporary, const std::string& target,
                           bool replace, bool* claimsOnly = nullptr, bool fromFusefat = false,
                           bool* linksOnly = nullptr) {
  if (replace) {
    if (::rename(temporary.c_str(), target.c_str()) == 0) return {CopyResult::Copied};
    const Error why = ErrorOf(errno);
    Ignore(::unlink(temporary.c_str()), "a temporary left is swept once its process is gone");
    return {CopyResult::Failed, why};
  }
  bool claimed = false;
  const MoveOutcome moved =
      MoveNoReplace(AT_FDCWD, temporary, target, &claimed, claimsOnly, linksOnly);
  // fusefat returns other bytes than a file holds (the zeros after its end)
  // for a read that goes back within a cluster, so a book read from it may
  // have been copied wrong: named by a claim, where no link makes the copy
  // whole at once, the copy is read back against its book before it counts,
  // and one that is not its book goes. No other driver is known to.
  if (const Sameness read = moved == MoveResult::Moved && claimed && fromFusefat
                                ? CopyMatches(source, target)
                                : Sameness::Same;
      read != Sameness::Same) {
    Ignore(::unlink(target.c_str()), "the book's line says its copy did not count");
    return {CopyResult::Failed, read == Sameness::Different ? Error::Corrupt : Error::Other};
  }
  if (moved == MoveResult::Moved) return {CopyResult::Copied};
  Ignore(::unlink(temporary.c_str()), "a temporary left is swept once its process is gone");
  return moved == MoveResult::TargetExists ? CopyOutcome{CopyResult::TargetExists}
                                           : CopyOutcome{CopyResult::Failed, moved.error};
}

// Copies the bytes and the modification time; false, with why: Changed
// when the source was written to meanwhile, Missing when it was deleted from
// `from`, where that names it.
bool FinishCopy(int source, int copy, const struct stat& st, bool durable,
                const std::u16string* from, Error& why, bool inOrder = false,
                std::string_view held = {}) {
  off_t copied;
  // Held in memory already: one write, and the kernel copies nothing twice.
  if (held.data() && static_cast<off_t>(held.size()) == st.st_size) {
    if (!WriteAll(copy, held.data(), held.size())) {
      why = FatErrorOf(copy, {}, errno);
      return false;
    }
    copied = st.st_size;
  } else {
    copied = CopyBytes(source, copy, st.st_size, inOrder, why);
  }
  if (copied < 0) return false;
  struct stat after;
  const bool asked = ::fstat(source, &after) == 0;
  // Unlinked: deleted, or replaced by a new version, which the checks
  // below take as a change.
  if (asked && st.st_nlink > 0 && after.st_nlink == 0 && from &&
      KindOf(*from) == EntryKind::Missing) {
    why = Error::Missing;
    return false;
  }
  if (!asked || copied != st.st_size || after.st_size != st.st_size ||
      Nanoseconds(after.st_mtim) != Nanoseconds(st.st_mtim)) {
    why = Error::Changed;
    return false;
  }
  // A copy without its book's time is not the book: the time tells a
  // library's books apart, and undo checks it.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  int timed;
  while ((timed = ::futimens(copy, times)) != 0 && errno == EINTR) {
  }
  if (timed != 0) {
    why = FatErrorOf(copy, {}, errno);
    return false;
  }
  // The original may be deleted next: the copy must be on the disk first.
  if (durable && ::fsync(copy) != 0) {
    why = ErrorOf(errno);
    return false;
  }
  return true;
}

}  // namespace

Outcome StampOf(const std::u16string& path, FileStamp& stamp) {
  struct stat st;
  if (::stat(PathToBytes(path).c_str(), &st) != 0) return {ErrorOf(errno)};
  stamp = StampOfStat(st);
  return {};
}

std::int64_t Now() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

char16_t Separator() { return u'/'; }
bool IsSeparator(char16_t c) { return c == u'/'; }
bool IsAbsolutePath(const std::u16string& path) { return !path.empty() && path[0] == u'/'; }
std::u16string WithoutTrailingSeparator(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  return path;
}
std::size_t NameLength(const std::u16string& name) {
  // As PathToBytes counts it, without building the bytes.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (u < 0x80 || (u >= 0xDC80 && u <= 0xDCFF)) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (utf8::IsSurrogatePairAt(name, i)) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

EntryKind KindOf(const std::u16string& path, bool* readOnly) {
  struct stat st;
  if (::stat(PathToBytes(path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
  if (readOnly) *readOnly = !(st.st_mode & S_IWUSR);
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

bool IsSameFile(const std::u16string& a, const std::u16string& b) {
  struct stat sa, sb;
  if (::stat(PathToBytes(a).c_str(), &sa) != 0 || ::stat(PathToBytes(b).c_str(), &sb) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

MoveOutcome RenameNoReplace(const std::u16string& from, const std::u16string& to) {
  return MoveNoReplace(PathToBytes(from), PathToBytes(to));
}

// renameat2's RENAME_NOREPLACE, a link and a claim all meet the file's own
// name, or its other name, as an existing one.
bool RenameMayLandOnItself() { return false; }

Outcome CreateFolder(const std::u16string& path) {
  std::string native = PathToBytes(WithoutTrailingSeparator(path));
  if (::mkdir(native.c_str(), 0777) != 0) return {ErrorAt(AT_FDCWD, native)};
  const std::lock_guard<std::mutex> lock(cleanedLock);
  cleaned.insert(std::move(native));
  return {};
}

namespace {

// Gives an O_TMPFILE file its name. Linking the descriptor itself is
// allowed to its opener since Linux 6.10 and saves a path walk through
// /proc; older kernels refuse it (ENOENT) and then /proc is used, which
// is remembered once it has worked.
bool LinkUnnamed(int fd, int dir, const std::string& name) {
  static std::atomic<bool> byDescriptor{true};
  if (byDescriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  byDescriptor.store(false, std::memory_order_relaxed);
  return true;
}

// Whether a file's modification time stays as it is when the file is
// renamed, on this file system: so on the kernel's own disk file systems;
// fusefat, for one, sets it anew.
bool KeepsTimeOn(const struct statfs& fsInfo) {
  switch (static_cast<unsigned long>(fsInfo.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default: return false;
  }
}

// The same for the file system of an open file.
bool KeepsTimeOnRename(int fd, std::uint64_t volume) {
  // A drop's books mostly lie on one file system: asked once for it.
  thread_local std::uint64_t known = 0;
  thread_local bool keeps = false, asked = false;
  if (asked && volume == known) return keeps;
  struct statfs fsInfo;
  if (::fstatfs(fd, &fsInfo) != 0) return false;
  keeps = KeepsTimeOn(fsInfo);
  known = volume;
  asked = true;
  return keeps;
}

// What the source is as its copy begins, in st; false, with the cause in
// why, when it cannot be copied. stamp: who the source must still be, and
// as large; it becomes the stamp the copy is made of. Its modification time
// is not compared: fusefat sets it anew when the file is renamed. opened:
// what the open told of the source, where nothing can have changed it since
// but a writer, which the check after the copy notices; else it is asked
// anew.
bool StatAtCopy(int source, FileStamp* stamp, const struct stat* opened, struct stat& st,
                Error& why) {
  if (opened) {
    st = *opened;
  } else if (::fstat(source, &st) != 0) {
    why = ErrorOf(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = Error::Other;
    return false;
  }
  if (stamp && !opened) {
    const FileStamp now = StampOfStat(st);
    if (now.volume != stamp->volume || now.index != stamp->index || now.size != stamp->size) {
      why = Error::Changed;
      return false;
    }
    *stamp = now;
  }
  return true;
}

mode_t CopyMode(const struct stat& st) { return (st.st_mode & 0777) | S_IRUSR | S_IWUSR; }

// Whether an unnamed file could not be made in a folder for a reason that
// would fail a named one too.
bool UnnamedFailedForGood(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EROFS ||
         error == ENOSPC || error == EDQUOT;
}

// A new copy at target, relative to dir (AT_FDCWD: a whole path), through an
// unnamed file only; nothing where that way is not open here, for the
// caller to go another.
std::optional<CopyOutcome> CopyUnnamedAt(int source, const struct stat& st, int dir,
                                         const std::string& target, bool durable,
                                         const std::u16string* from, std::string_view held = {}) {
  thread_local std::string folder;
  FolderOf(target, folder);
  Fd copy(::openat(dir, folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, CopyMode(st)));
  if (!copy) {
    if (!UnnamedFailedForGood(errno)) return std::nullopt;
    return CopyOutcome{CopyResult::Failed, ErrorOf(errno)};
  }
  Error why = Error::None;
  if (!FinishCopy(source, copy.get(), st, durable, from, why, false, held))
    return CopyOutcome{CopyResult::Failed, why};
  if (LinkUnnamed(copy.get(), dir, target)) {
    // Asked of the copy itself, linked: nobody else can have touched it.
    CopyOutcome copied{CopyResult::Copied};
    if (struct stat made; ::fstat(copy.get(), &made) == 0)
      copied.made = FileIdentity{StampOfStat(made), Nanoseconds(made.st_ctim)};
    return copied;
  }
  if (errno == EEXIST) return CopyOutcome{CopyResult::TargetExists};
  if (errno == ENOENT) return std::nullopt;  // no /proc
  return CopyOutcome{CopyResult::Failed, ErrorOf(errno)};
}

// What copies into one open folder learnt of its volume from its first
// refusals, so that later copies do not ask again; and the book, where it
// is held in memory whole.
struct CopyWays {
  bool* noUnnamed = nullptr;
  bool* claimsOnly = nullptr;
  bool* linksOnly = nullptr;
  std::string_view held;
};

// inOrder: as CopyBytes takes it; the source lies on fusefat.
CopyOutcome CopyOpenFile(int source, const struct stat& st, const std::u16string& to,
                         CopyOptions options, const std::u16string* from = nullptr,
                         bool inOrder = false, CopyWays ways = {}) {
  // Without replace, linkat and renameat2 refuse an existing target
  // themselves, so it is not looked up first.
  const std::string target = PathToBytes(to);
  const mode_t mode = CopyMode(st);
  const std::string folder = FolderOf(target);

  // An unnamed file shows up in the folder only once it is whole, and
  // vanishes by itself if the process dies on the way. A replace links it
  // under a temporary name first.
  if (!ways.noUnnamed || !*ways.noUnnamed) {
    const std::string linked = options.replace ? UniqueTemporaryName(folder) : target;
    if (const std::optional<CopyOutcome> copied =
            CopyUnnamedAt(source, st, AT_FDCWD, linked, options.durable, from, ways.held)) {
      if (*copied == CopyResult::Copied && options.replace)
        return PlaceTemporary(source, linked, target, true);
      if (*copied == CopyResult::TargetExists && options.replace)
        return {CopyResult::Failed, Error::Other};
      return *copied;
    }
    if (ways.noUnnamed) *ways.noUnnamed = true;
  }

  // No unnamed files here, or no /proc: a named temporary file.
  const std::string temporary =
      UniqueTemporaryName(folder, options.replace ? std::string_view() : NameOf(target));
  Fd copy(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
  if (!copy) return {CopyResult::Failed, ErrorAt(AT_FDCWD, temporary)};
  Error why = Error::None;
  if (!FinishCopy(source, copy.get(), st, options.durable, from, why, inOrder, ways.held)) {
    Ignore(::unlink(temporary.c_str()), "a temporary left is swept once its process is gone");
    return {CopyResult::Failed, why};
  }
  if (::close(copy.Release()) != 0) {
    why = ErrorOf(errno);
    Ignore(::unlink(temporary.c_str()), "a temporary left is swept once its process is gone");
    return {CopyResult::Failed, why};
  }
  return PlaceTemporary(source, temporary, target, options.replace, ways.claimsOnly, inOrder,
                        ways.linksOnly);
}

// What the open of a book told, as StatAtCopy takes it; null where that may
// no longer hold.
const struct stat* OpenedStat(int fd, const FileStamp& stamp, std::int64_t accessed,
                              std::uint32_t mode, std::uint32_t links, struct stat& opened) {
  if (!KeepsTimeOnRename(fd, stamp.volume)) return nullptr;
  opened = {};
  opened.st_mode = static_cast<mode_t>(mode);
  opened.st_nlink = static_cast<nlink_t>(links);
  opened.st_size = static_cast<off_t>(stamp.size);
  opened.st_mtim = {static_cast<time_t>(stamp.modified / 1'000'000'000),
                    static_cast<long>(stamp.modified % 1'000'000'000)};
  opened.st_atim = {static_cast<time_t>(accessed / 1'000'000'000),
                    static_cast<long>(accessed % 1'000'000'000)};
  return &opened;
}

}  // namespace

CopyOutcome CopyFileWhole(const std::u16string& from, const std::u16string& to,
                          CopyOptions options) {
  Fd source(::open(PathToBytes(from).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!source) return {CopyResult::Failed, ErrorOf(errno)};
  const bool inOrder = RereadsWrongly(FuseDriverOf(source.get()));
  if (inOrder) source.Reset(OpenAnew(source.get(), true));
  if (!source) return {CopyResult::Failed, ErrorOf(errno)};
  Error why = Error::None;
  if (!StatAtCopy(source.get(), nullptr, nullptr, st, why)) return {CopyResult::Failed, why};
  return CopyOpenFile(source.get(), st, to, options, nullptr, inOrder);
}

CopyOutcome CopyFileWhole(ReadOnlyFile& source, const std::u16string& from,
                          const std::u16string& to, CopyOptions options) {
  // Not open: `to` is the whole path.
  const FolderHandle none;
  return CopyFileWhole(source, from, none, to, options);
}

CopyOutcome CopyFileWhole(ReadOnlyFile& source, const std::u16string& from,
                          const FolderHandle& into, std::u16string_view below,
                          CopyOptions options) {
  if (!source.IsOpen()) return CopyFileWhole(from, into.Path() + std::u16string(below), options);
  // The header read, or a copy tried before (whose reads say where they
  // read, and leave no position behind), moved its driver's read position:
  // each copy from the start needs one of its own.
  if (source.freshReads_) {
    const int fresh = OpenAnew(static_cast<int>(source.handle_), true);
    if (fresh < 0) return {CopyResult::Failed, ErrorOf(errno)};
    ::close(static_cast<int>(source.handle_));
    source.handle_ = fresh;
    source.atStart_ = false;
  }
  const int fd = static_cast<int>(source.handle_);
  struct stat opened, st;
  const struct stat* told =
      OpenedStat(fd, source.stamp_, source.accessed_, source.mode_, source.links_, opened);
  Error why = Error::None;
  if (!StatAtCopy(fd, &source.stamp_, told, st, why)) return {CopyResult::Failed, why};
  const std::string_view held =
      source.holding_ ? std::string_view(source.held_.get(), source.heldSize_) : std::string_view();
  if (!options.replace && into.IsOpen() && !into.noUnnamed_) {
    // Converted into this thread's own buffer: no allocation per copy.
    thread_local std::string target;
    PathToBytes(below, target);
    if (const std::optional<CopyOutcome> copied = CopyUnnamedAt(
            fd, st, static_cast<int>(into.handle_), target, options.durable, &from, held))
      return *copied;
    // No unnamed files here: by the whole path, as every copy into it from now.
    into.noUnnamed_ = true;
  }
  CopyWays ways{.held = held};
  if (into.IsOpen()) {
    ways.noUnnamed = &into.noUnnamed_;
    ways.claimsOnly = &into.claimsOnly_;
    ways.linksOnly = &into.linksOnly_;
  }
  return CopyOpenFile(fd, st, into.Path() + std::u16string(below), options, &from,
                      source.freshReads_, ways);
}

MoveOutcome RenameNoReplace(const FolderHandle& folder, std::u16string_view fromName,
                            std::u16string_view toName) {
  if (!folder.IsOpen())
    return RenameNoReplace(folder.Path() + std::u16string(fromName),
                           folder.Path() + std::u16string(toName));
  // Converted into this thread's own buffers: no allocation per rename.
  thread_local std::string from, to;
  PathToBytes(fromName, from);
  PathToBytes(toName, to);
  return MoveNoReplace(static_cast<int>(folder.handle_), from, to);
}

FolderHandle::~FolderHandle() { Close(); }

Outcome FolderHandle::Open(const std::u16string& folder) {
  Close();
  path_ = WithTrailingSeparator(folder);
  noUnnamed_ = claimsOnly_ = linksOnly_ = false;
  const int fd = ::open(PathToBytes(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {ErrorOf(errno)};
  handle_ = fd;
  return {};
}

void FolderHandle::Close() {
  if (IsOpen()) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

namespace {

Error FlushFile(const std::string& path, int flags) {
  const Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  return fd && ::fsync(fd.get()) == 0 ? Error::None : ErrorOf(errno);
}

}  // namespace

bool FlushesInBatches(const std::u16string& folder) {
  struct statfs fsInfo;
  return ::statfs(PathToBytes(folder).c_str(), &fsInfo) != 0 || fsInfo.f_type != kFuseMagic;
}

std::vector<Error> MakeDurable(const std::vector<std::u16string>& copies,
                               std::vector<std::uint64_t>* flushedWhole) {
  std::vector<Error> result(copies.size(), Error::None);
  // The copies of a drop lie in a few folders of mostly one file system:
  // each folder is asked once where it lies, each file system flushed once.
  struct Folder {
    std::string path;
    Error error;
    bool eachFile;
  };
  struct Volume {
    dev_t device;
    Error error;
    bool eachFile;
  };
  std::vector<Folder> folders;
  std::vector<Volume> volumes;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const std::string copy = PathToBytes(copies[i]);
    std::string folder = FolderOf(copy);
    auto known = std::find_if(folders.begin(), folders.end(),
                              [&](const Folder& f) { return f.path == folder; });
    if (known == folders.end()) {
      struct stat st;
      Folder entry{folder, Error::None, false};
      if (::stat(folder.c_str(), &st) != 0) {
        entry.error = ErrorOf(errno);
      } else {
        auto volume = std::find_if(volumes.begin(), volumes.end(),
                                   [&](const Volume& v) { return v.device == st.st_dev; });
        if (volume == volumes.end()) {
          const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
          struct statfs fsInfo;
          Volume v{st.st_dev, Error::None, false};
          if (!fd)
            v.error = ErrorOf(errno);
          else if (::fstatfs(fd.get(), &fsInfo) == 0 && fsInfo.f_type == kFuseMagic)
            v.eachFile = true;
          else if (::syncfs(fd.get()) != 0)
            v.error = ErrorOf(errno);
          else if (flushedWhole)
            flushedWhole->push_back(static_cast<std::uint64_t>(st.st_dev));
          volume = volumes.insert(volumes.end(), v);
        }
        entry.error = volume->error;
        entry.eachFile = volume->eachFile;
        // The folder holds the copies' names.
        if (entry.eachFile) entry.error = FlushFile(folder, O_RDONLY | O_DIRECTORY);
      }
      known = folders.insert(folders.end(), std::move(entry));
    }
    result[i] = known->error;
    if (result[i] == Error::None && known->eachFile) result[i] = FlushFile(copy, O_RDONLY);
  }
  return result;
}

bool OpenFilesHinderNobody() { return true; }

std::size_t OpenFileRoom() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  // The descriptors open now, as the kernel lists them.
  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(fds))
      if (e->d_name[0] != '.') ++open;
    ::closedir(fds);
  } else {
    open = 3;
  }
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  return cap > open ? cap - open : 0;
}

Outcome RemoveFile(const std::u16string& path) {
  const std::string bytes = PathToBytes(path);
  // unlink removes a link itself and needs no write right on the file.
  // smbnetfs closes a file on the server only some time after its close
  // here (FUSE hands the release on later), and smbd refuses, EBUSY, to
  // delete a file still open: a file this program closed just before is
  // asked again a few times, for a second and a quarter at most.
  useconds_t pause = 10'000;
  for (int tried = 1;; ++tried, pause *= 2) {
    if (::unlink(bytes.c_str()) == 0) return {};
    if (errno != EBUSY || tried == 8) return {ErrorOf(errno)};
    ::usleep(pause);
  }
}

ReadOnlyFile::~ReadOnlyFile() { Close(); }

Outcome ReadOnlyFile::Open(const std::u16string& path) {
  Close();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(PathToBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return {ErrorOf(errno)};
  if (!S_ISREG(st.st_mode)) return {Error::Other};
  freshReads_ = RereadsWrongly(FuseDriverOf(fd.get(), st.st_dev));
  if (freshReads_) {
    Fd direct(OpenAnew(fd.get(), true));
    if (!direct) return {ErrorOf(errno)};
    fd.Reset(direct.Release());
  }
  // O_NONBLOCK has no effect on a regular file: no need to clear it.
  handle_ = fd.Release();
  readFailed_ = false;
  atStart_ = true;
  holding_ = false;
  held_.reset();
  stamp_ = StampOfStat(st);
  accessed_ = Nanoseconds(st.st_atim);
  mode_ = static_cast<std::uint32_t>(st.st_mode);
  links_ = static_cast<std::uint32_t>(st.st_nlink);
  return {};
}

std::size_t ReadOnlyFile::Read(void* buffer, std::size_t size) {
  if (!IsOpen()) return 0;
  if (holding_) {
    const std::size_t n = std::min(size, heldSize_ - heldAt_);
    std::memcpy(buffer, held_.get() + heldAt_, n);
    heldAt_ += n;
    if (n > 0) atStart_ = false;
    return n;
  }
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n > 0) atStart_ = false;
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      readFailed_ = true;
      return 0;
    }
  }
}

std::int64_t ReadOnlyFile::Size() const {
  struct stat st;
  if (!IsOpen() || ::fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return st.st_size;
}

std::size_t ReadOnlyFile::ReadAt(std::int64_t offset, void* buffer, std::size_t size) {
  if (holding_ && IsOpen()) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= heldSize_) return 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t n = std::min(size, heldSize_ - at);
    std::memcpy(buffer, held_.get() + at, n);
    if (n > 0) atStart_ = false;
    return n;
  }
  std::size_t got = 0;
  // Where the driver keeps a read position of its own, it must be moved by
  // a seek; elsewhere one pread does.
  if (freshReads_) {
    if (!Seek(offset)) return (readFailed_ = IsOpen() && offset >= 0), 0;
    while (got < size) {
      const std::size_t n = Read(static_cast<char*>(buffer) + got, size - got);
      if (n == 0) break;
      got += n;
    }
    return got;
  }
  if (!IsOpen() || offset < 0) return 0;
  while (got < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), static_cast<char*>(buffer) + got,
                              size - got, offset + static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      atStart_ = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed_ = true;
    break;
  }
  return got;
}

bool ReadOnlyFile::Seek(std::int64_t offset) {
  if (holding_ && IsOpen()) {
    if (offset < 0) return false;
    heldAt_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, heldSize_));
    atStart_ = offset == 0;
    return true;
  }
  // A book's header is read from the start of a file just opened.
  if (IsOpen() && offset == 0 && atStart_) return true;
  atStart_ = false;
  if (!IsOpen() || offset < 0) return false;
  // The driver's own position is not ours (a copy's preads moved it too):
  // wherever the book has been renamed to, the open file itself is opened
  // again (a seek to the start of a file not read yet returned above).
  if (freshReads_) {
    const int fd = OpenAnew(static_cast<int>(handle_), true);
    if (fd < 0) return false;
    ::close(static_cast<int>(handle_));
    handle_ = fd;
  }
  if (::lseek(static_cast<int>(handle_), offset, SEEK_SET) != offset) return false;
  atStart_ = offset == 0;
  return true;
}

void ReadOnlyFile::Close() {
  if (IsOpen()) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
  holding_ = false;
}

bool ReadOnlyFile::HoldWhole(std::size_t limit) {
  if (holding_) return true;
  // A driver that rereads wrongly is read as it always was.
  if (!IsOpen() || !atStart_ || freshReads_ || stamp_.size < 0 ||
      static_cast<std::uint64_t>(stamp_.size) > limit)
    return false;
  const std::size_t size = static_cast<std::size_t>(stamp_.size);
  // One byte more than the open saw: a file grown since is not held.
  auto bytes = std::make_unique_for_overwrite<char[]>(size + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), bytes.get() + got, size + 1 - got,
                              static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (got >= size) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    readFailed_ = true;
    return false;
  }
  if (got != size) return false;
  held_ = std::move(bytes);
  heldSize_ = size;
  heldAt_ = 0;
  holding_ = true;
  return true;
}

bool ReadOnlyFile::HasHoles() const {
  if (!IsOpen() || stamp_.size <= 0) return false;
  const int fd = static_cast<int>(handle_);
  // SEEK_HOLE moves the read position: it is put back.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  // Where the volume cannot tell, the whole file is one piece of data.
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  Ignore(::lseek(fd, at, SEEK_SET), "back to an offset the file just told");
  return hole >= 0 && hole < stamp_.size;
}

struct FolderListing::State {
  // Read with getdents64 straight into a buffer of our own: fdopendir would
  // stat and fcntl every folder again, and a census opens thousands.
  static constexpr std::size_t kBuffer = 32 * 1024;
  int fd = -1;
  std::unique_ptr<char[]> buffer;
  std::size_t pos = 0, end = 0;
  bool ended = false;
  const char* lastName = nullptr;
  FolderIdentity identity;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  bool Adopt(int newFd) {
    struct stat st;
    if (newFd < 0) return false;
    if (::fstat(newFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(newFd);
      return false;
    }
    fd = newFd;
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
  }
  const dirent64* NextRecord() {
    while (pos == end) {
      if (ended) return nullptr;
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
      const ssize_t n = ::getdents64(fd, buffer.get(), kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        return nullptr;
      }
      pos = 0;
      end = static_cast<std::size_t>(n);
    }
    const auto* d = reinterpret_cast<const dirent64*>(buffer.get() + pos);
    pos += d->d_reclen;
    return d;
  }
};

FolderListing::FolderListing() = default;
FolderListing::~FolderListing() = default;

Outcome FolderListing::OpenRoot(const std::u16string& folder) {
  state_ = std::make_unique<State>();
  const int fd = ::open(PathToBytes(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {ErrorOf(errno)};
  if (!state_->Adopt(fd)) return {Error::Other};
  return {};
}

bool FolderListing::OpenChild(FolderListing& parent) {
  state_ = std::make_unique<State>();
  sizes_ = parent.sizes_;
  if (!parent.state_ || !parent.state_->lastName) return false;
  if (state_->Adopt(::openat(parent.state_->fd, parent.state_->lastName,
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)))
    return true;
  return false;
}

bool FolderListing::OpenParent(const FolderListing& child) {
  state_ = std::make_unique<State>();
  if (!child.state_ || child.state_->fd < 0) return false;
  if (state_->Adopt(
          ::openat(child.state_->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)))
    return true;
  return false;
}

bool FolderListing::Next(FolderEntry& entry) {
  if (!state_ || state_->fd < 0) return false;
  while (const dirent64* d = state_->NextRecord()) {
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    state_->lastName = name;
    entry = FolderEntry{};
    if (d->d_type == DT_DIR) {
      entry.isFolder = true;
      return true;
    }
    // A regular file's size is all a query would tell.
    if (d->d_type == DT_REG && !sizes_) return true;
    struct stat st;
    if (d->d_type == DT_LNK) entry.isLink = true;
    if (d->d_type == DT_UNKNOWN && ::fstatat(state_->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.isLink = S_ISLNK(st.st_mode);
    // Links are followed to tell what they point to.
    const int flags = d->d_type == DT_REG ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(state_->fd, name, &st, flags) == 0) {
      entry.isFolder = S_ISDIR(st.st_mode);
      entry.size = st.st_size;
    }
    return true;
  }
  state_->lastName = nullptr;
  return false;
}

std::u16string FolderListing::EntryName() const {
  return state_ && state_->lastName ? PathFromBytes(state_->lastName) : std::u16string();
}

FolderIdentity FolderListing::Identity() const {
  return state_ ? state_->identity : FolderIdentity{};
}

std::u16string DefaultLibraryRoot() {
  std::string bytes;
  if (const char* h = std::getenv("HOME"); h && *h) {
    bytes = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    bytes = pw->pw_dir;
  }
  std::u16string home = WithoutTrailingSeparator(PathFromBytes(bytes));
  if (home == u"/") home.clear();
  return home + u"/Shelvorn/";
}

bool IsVolumeRoot(const std::u16string& folder) {
  const std::string path = PathToBytes(WithoutTrailingSeparator(folder));
  if (path == "/" || path.empty()) return true;
  struct stat self, parent;
  if (::stat(path.c_str(), &self) != 0 || ::stat((path + "/..").c_str(), &parent) != 0)
    return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace tomeshift::fs

namespace tomeshift::fs {

namespace {

// The first bytes of a file, to tell it again after it was closed.
constexpr std::size_t kHead = 4096;

std::string HeadOf(ReadOnlyFile& file) {
  std::string head(kHead, '\0');
  std::size_t got = 0;
  if (!file.Seek(0)) return {};
  while (got < head.size()) {
    const std::size_t n = file.Read(head.data() + got, head.size() - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

bool DriverKeepsNoIndexes(const std::string& driver) {
  return driver == "sshfs" || driver == "smbnetfs";
}

}  // namespace

MoveOutcome RenameHeldOpen(ReadOnlyFile& book, const FolderHandle& folder, std::u16string_view from,
                           std::u16string_view to) {
  const MoveOutcome first = RenameNoReplace(folder, from, to);
  // smbnetfs says EBUSY for a file held open; a refusal for the name or the
  // volume would only come again.
  if (first != MoveResult::Failed || !book.IsOpen() ||
      (first.error != Error::Busy && first.error != Error::AccessDenied))
    return first;
  const FileStamp was = book.Stamp();
  const std::string head = HeadOf(book);
  book.Close();
  const MoveOutcome moved = RenameNoReplace(folder, from, to);
  const std::u16string at = folder.Path() + std::u16string(moved == MoveResult::Moved ? to : from);
  if (const Outcome opened = book.Open(at); !opened) return {MoveResult::Failed, opened.error};
  // Renamed anew (sshfs, SMB) it may have another index; its time and size
  // stay, and so do its bytes.
  const FileStamp now = book.Stamp();
  if (now.size != was.size || now.modified != was.modified || HeadOf(book) != head)
    return {MoveResult::Failed, Error::Changed};
  if (!book.Seek(0)) return {MoveResult::Failed, Error::Other};
  return moved;
}

bool IndexesSurviveRename(const std::u16string& folder) {
  const Fd fd(::open(PathToBytes(folder).c_str(), O_PATH | O_CLOEXEC));
  return !fd || !DriverKeepsNoIndexes(FuseDriverOf(fd.get()));
}

bool StampsSurviveRename(const std::u16string& folder) {
  struct statfs fsInfo;
  return ::statfs(PathToBytes(folder).c_str(), &fsInfo) == 0 && KeepsTimeOn(fsInfo);
}

void RemoveStaleClaims(const std::u16string& folder) {
  const std::string path = PathToBytes(WithoutTrailingSeparator(folder));
  // Only FUSE drivers lack both a rename that refuses to replace and links.
  struct statfs fsInfo;
  if (::statfs(path.c_str(), &fsInfo) != 0 || fsInfo.f_type != kFuseMagic) return;
  CleanOnce(path);
}

bool IsEmptyMountPoint(const std::u16string& folder) {
  const std::string path = PathToBytes(WithoutTrailingSeparator(folder));
  struct stat self, parent;
  if (path.size() < 2 || ::stat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode) ||
      ::stat((path + "/..").c_str(), &parent) != 0 || self.st_dev != parent.st_dev)
    return false;
  {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (const dirent* d = ::readdir(dir))
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) empty = false;
    ::closedir(dir);
    if (!empty) return false;
  }
  // Where removable volumes are mounted: /media/X, /run/media/USER/X, /mnt/X.
  const std::string up = FolderOf(path);
  if (up == "/media" || up == "/mnt" || FolderOf(up) == "/run/media") return true;
  std::ifstream table("/etc/fstab");
  for (std::string line; std::getline(table, line);) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos) continue;
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) continue;
    std::string point;
    // fstab writes a space in a path as \040.
    for (std::size_t i = at; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) {
      if (line.compare(i, 4, "\\040") == 0) {
        point += ' ';
        i += 3;
      } else {
        point += line[i];
      }
    }
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    if (point == path) return true;
  }
  return false;
}

Outcome IdentityOf(const std::u16string& path, FileIdentity& identity) {
  struct stat st;
  if (::stat(PathToBytes(path).c_str(), &st) != 0) return {ErrorOf(errno)};
  identity = {StampOfStat(st), Nanoseconds(st.st_ctim)};
  return {};
}

Outcome RemoveEmptyFolder(const std::u16string& path) {
  if (::rmdir(PathToBytes(WithoutTrailingSeparator(path)).c_str()) == 0) return {};
  return {ErrorOf(errno)};
}

}  // namespace tomeshift::fs
