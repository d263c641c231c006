// Faults only Linux lets a test bring about for real, on tomeshift-file as a
// real process: a FIFO in place of a book, folders deeper than its open file
// limit, and the process killed in the middle of a drop.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "filing/drop/drop.h"
#include "filing/drop/filing_result.h"
#include "platform/linux/utf8_path.h"
#include "platform/utf8.h"
#include "testing/child_program_posix.h"
#include "testing/filing_fixture_posix.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using posix::PathToBytes;
using testing::Fb2;
using testing::Junk;
using testing::ReadBytes;
using testing::WriteBytes;

class PosixFaultTest : public testing::PosixFilingTest {};

// Runs tomeshift-file after prepare (in the child), for at most limit;
// exitCode -1 when it had to be killed.
testing::ProgramRun RunTool(std::vector<std::string> args, std::function<void()> prepare,
                            std::chrono::seconds limit) {
  testing::ChildProgram tool(TOMESHIFT_FILE_EXE, std::move(args), std::move(prepare));
  tool.Start();
  return tool.Wait(limit);
}

TEST_F(PosixFaultTest, FifoInPlaceOfABookNeverBlocks) {
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "regular"});
  const std::string path = sourceBytes_ + "x.fb2", fifo = sourceBytes_ + "pipe";
  // Dropped as it is: left alone, and said so.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  testing::ProgramRun run = RunTool(
      {"--library", libraryBytes_, "--delete-original", path}, [] {}, std::chrono::seconds(20));
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("не обычный файл"), std::string::npos) << run.out;
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::unlink(path.c_str());

  // Swapped for a FIFO and back, as fast as can be, while it is filed.
  int blocked = 0;
  for (int round = 0; round < 40 && blocked == 0; ++round) {
    stdfs::remove_all(sourceBytes_);
    WriteBytes(path, book);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
      for (;;)
        if (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, fifo.c_str(),
                      RENAME_EXCHANGE) != 0)
          ::_exit(0);  // renamed by the tool: the race is over
    }
    run = RunTool(
        {"--library", libraryBytes_, path}, [] {}, std::chrono::seconds(10));
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    if (run.exitCode == -1) ++blocked;
  }
  EXPECT_EQ(blocked, 0) << "tomeshift-file blocked on a FIFO";
}

TEST_F(PosixFaultTest, FewOpenFilesAllowedStillFileEveryBook) {
  // A tree deeper than the open-file limit is walked one folder at a time,
  // and books are read ahead only as far as the limit leaves room.
  const struct {
    const char* what;
    rlim_t limit;
    int depth, books;
  } cases[] = {{"a tree deeper than the limit", 24, 40, 1}, {"many books, a low limit", 12, 0, 40}};
  for (const auto& c : cases) {
    std::error_code ignored;
    stdfs::remove_all(root_ + "/drop", ignored);
    stdfs::remove_all(libraryBytes_, ignored);
    std::string folder = root_ + "/drop";
    for (int i = 0; i < c.depth; ++i) folder += "/d";
    std::set<std::string> books;
    for (int i = 0; i < c.books; ++i) {
      const std::string book = Fb2({.authors = {{.first = u"A", .last = u"B"}},
                                    .title = u"T" + testing::FromFsPath(std::to_string(i)),
                                    .body = "deep"});
      WriteBytes(folder + "/" + std::to_string(i) + ".fb2", book);
      books.insert(book);
    }
    const rlim_t limit = c.limit;
    const testing::ProgramRun run = RunTool(
        {"--library", libraryBytes_, root_ + "/drop"},
        [limit] {
          const rlimit l{limit, limit};
          ::setrlimit(RLIMIT_NOFILE, &l);
        },
        std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << c.what << "\n" << run.out;
    std::set<std::string> copies;
    for (const auto& copy : testing::FilesBelow(libraryBytes_))
      copies.insert(ReadBytes(copy).value_or(""));
    EXPECT_EQ(copies, books) << c.what;
  }
}

// A tree deeper than a path can reach: the books it can reach are filed,
// and the folder too deep says so.
TEST_F(PosixFaultTest, TooDeepAFolderSaysSo) {
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"Deep", .body = "deep"});
  const std::string drop = root_ + "/drop";
  stdfs::create_directories(drop);
  const std::string level(200, 'd');
  int at = ::open(drop.c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t length = drop.size();
  int depth = 0;
  // Made one level from the next: no path that long is ever handed over.
  while (length <= PATH_MAX + 2 * level.size()) {
    ASSERT_EQ(::mkdirat(at, level.c_str(), 0755), 0);
    const int next = ::openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    ASSERT_GE(at = next, 0);
    length += level.size() + 1;
    if (++depth == 3) {
      const int fd = ::openat(at, "reached.fb2", O_CREAT | O_WRONLY, 0644);
      ASSERT_EQ(::write(fd, book.data(), book.size()), static_cast<ssize_t>(book.size()));
      ::close(fd);
    }
  }
  ::close(at);
  const testing::ProgramRun run = RunTool(
      {"--library", libraryBytes_, drop}, [] {}, std::chrono::seconds(60));
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("папка лежит слишком глубоко"), std::string::npos) << run.out;
  EXPECT_EQ(ReadBytes(libraryBytes_ + "B A/ B A. Deep.fb2").value_or(""), book) << run.out;
  // rm walks a tree that deep one level from the next.
  EXPECT_EQ(std::system(("rm -rf '" + drop + "'").c_str()), 0);
}

// Too low a limit for even one copy: each line says why.
TEST_F(PosixFaultTest, TooFewOpenFilesAreTheCauseTold) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks memory through a pipe of its own, which
  // a limit this low refuses: it then reports an object it cannot read.
  GTEST_SKIP() << "too few descriptors for the sanitizers' own checks";
#endif
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "limit"});
  WriteBytes(sourceBytes_ + "x.fb2", book);
  const testing::ProgramRun run = RunTool(
      {"--library", libraryBytes_, sourceBytes_ + "x.fb2"},
      [] {
        const rlimit l{5, 5};
        ::setrlimit(RLIMIT_NOFILE, &l);
      },
      std::chrono::seconds(30));
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("слишком много открытых файлов"), std::string::npos) << run.out;
  EXPECT_EQ(ReadBytes(sourceBytes_ + "x.fb2").value_or(""), book) << run.out;
}

// Output that cannot be written is a failure, as for cp and ls: said on the
// error output, exit 1. The drop stops as for a reader gone: nobody sees
// its lines.
TEST_F(PosixFaultTest, OutputThatCannotBeWrittenFails) {
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "full"});
  WriteBytes(sourceBytes_ + "x.fb2", book);
  const auto toFull = [] {
    // What it says goes where the test reads; what it writes, nowhere.
    ::dup2(1, 2);
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, 1);
  };
  const std::vector<std::string> runs[] = {
      {"--library", libraryBytes_, sourceBytes_ + "x.fb2"}, {"--help"}, {"--version"}};
  for (const auto& args : runs) {
    const testing::ProgramRun run = RunTool(args, toFull, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 1) << args[0] << "\n" << run.out;
    EXPECT_NE(run.out.find("tomeshift-file: write error: "), std::string::npos) << args[0] << "\n"
                                                                                << run.out;
  }
  // The book was filed before its line failed to go out; nothing is half done.
  EXPECT_EQ(testing::FilesBelow(libraryBytes_).size(), 1u);
}

// --- The process killed in the middle of a drop ---

struct KillWorld {
  std::string root, source, library;
  std::set<std::string> books;
};

// How an unnamed copy gets its name decides what a kill can leave behind.
enum class CopyPath {
  AsTheKernelAllows,  // linked by its descriptor where the kernel lets it
  ThroughProc,        // the descriptor link refused, as by kernels before 6.10
  NamedTemporary,     // no /proc/self/fd either
};

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Makes linkat(fd, "", ..., AT_EMPTY_PATH) fail with ENOENT, as a kernel
// without the opener's right to it answers. Everything else passes.
bool RefuseLinkByDescriptor() {
  if (kAuditArch == 0) return false;
  // The flags are the fifth argument; its low half is the first word on
  // these little-endian machines.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    return false;
  // Unfiltered, a bad descriptor gives EBADF.
  return ::linkat(-1, "", AT_FDCWD, "", AT_EMPTY_PATH) != 0 && errno == ENOENT;
}

// Runs tomeshift-file over every book of the world, its copies made the way
// asked for. Exit code 97 from the child: that way cannot be forced here;
// 96: traced asked for, and it cannot be traced here. A traced child stops
// before it starts, for the caller to trace it.
pid_t StartFiling(const KillWorld& w, CopyPath path, bool traced = false) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (traced) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(96);
    ::raise(SIGSTOP);
  }
  if (path != CopyPath::AsTheKernelAllows && !RefuseLinkByDescriptor()) ::_exit(97);
  if (path == CopyPath::NamedTemporary) {
    // Only this process's fd folder is hidden: a sanitizer build still
    // reads the rest of /proc. The pid stays the same across exec.
    const std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", fds.c_str(), "tmpfs", 0, "size=4k") != 0)
      ::_exit(97);
    if (::access("/proc/self/fd/0", F_OK) == 0) ::_exit(98);
  }
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  const std::string exe = TOMESHIFT_FILE_EXE;
  const std::string library = w.library;
  const std::string source = w.source;
  ::execl(exe.c_str(), exe.c_str(), "--library", library.c_str(), "--delete-original",
          source.c_str(), static_cast<char*>(nullptr));
  ::_exit(99);
}

// A large book and `small` small ones; more small ones than a batch make the
// drop flush one batch while it copies the next.
// library: where the library lies, when not in root (another volume).
KillWorld MakeKillWorld(const std::string& root, int small = 40, const std::string& library = {}) {
  KillWorld w{root, root + "/in", library.empty() ? root + "/lib/" : library, {}};
  stdfs::remove_all(root);
  if (!library.empty()) stdfs::remove_all(library);
  static const std::string large = Fb2({.authors = {{.first = u"Big", .last = u"Large"}},
                                        .title = u"T",
                                        .body = Junk(16 * 1024 * 1024, 7)});
  WriteBytes(w.source + "/large.fb2", large);
  w.books.insert(large);
  for (int i = 0; i < small; ++i) {
    const std::string book =
        Fb2({.authors = {{.first = u"A", .last = u"Author" + std::u16string(1, u'A' + i % 5)}},
             .title = u"Title " + tomeshift::Decimal(i),
             .body = Junk(4096, 100 + i)});
    WriteBytes(w.source + "/" + std::to_string(i) + ".fb2", book);
    w.books.insert(book);
  }
  return w;
}

// What a kill at any moment must leave: every book whole somewhere, and
// only whole books besides, or the named temporary a kill cuts short.
std::string CheckKilled(const KillWorld& w, bool temporaryAllowed) {
  std::string broken;
  std::set<std::string> present;
  std::vector<stdfs::path> files = testing::FilesBelow(w.root);
  if (w.library.rfind(w.root + "/", 0) != 0)
    for (auto& file : testing::FilesBelow(w.library)) files.push_back(std::move(file));
  for (const auto& file : files) {
    const std::string bytes = testing::ReadBytes(file).value_or("");
    if (testing::IsTemporaryName(file)) {
      if (!temporaryAllowed) broken += "temporary file left: " + file.string() + "\n";
      continue;
    }
    if (!w.books.count(bytes)) broken += "part of a book: " + file.string() + "\n";
    present.insert(bytes);
  }
  for (const auto& book : w.books)
    if (!present.count(book))
      broken += "a book is lost (" + std::to_string(book.size()) + " bytes)\n";
  return broken;
}

// After the drop is done again, every book is in the library, nothing is
// left in the sources and no temporary anywhere.
std::string CheckResumed(const KillWorld& w) {
  std::string broken = CheckKilled(w, false);
  std::set<std::string> filed;
  for (const auto& file : testing::FilesBelow(w.library))
    filed.insert(testing::ReadBytes(file).value_or(""));
  if (filed != w.books) broken += "not every book is in the library\n";
  if (!testing::FilesBelow(w.source).empty()) broken += "books left in the sources\n";
  return broken;
}

class KilledMidDropTest : public testing::TempFolderTest,
                          public ::testing::WithParamInterface<CopyPath> {};

TEST_P(KilledMidDropTest, LeavesEveryBookWholeAndNoPartialCopy) {
  const CopyPath path = GetParam();
  const bool named = path == CopyPath::NamedTemporary;
  const std::string root = RootPath().string() + "/world";
  // How long an undisturbed run takes, to spread the kills over it.
  KillWorld w = MakeKillWorld(root);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = StartFiling(w, path);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto full = std::chrono::steady_clock::now() - start;
  if (path != CopyPath::AsTheKernelAllows && WIFEXITED(status) && WEXITSTATUS(status) == 97)
    GTEST_SKIP() << "cannot take that copy path away from a child here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(CheckResumed(w), "");

  const int fd = ::open(w.library.c_str(), O_TMPFILE | O_WRONLY, 0600);
  const bool unnamed = fd >= 0 && !named;
  if (fd >= 0) ::close(fd);
  std::cout << "copies here go through "
            << (unnamed ? "an unnamed file (O_TMPFILE + linkat)" : "a named .tomeshift-*.part file")
            << "; an undisturbed run takes "
            << std::chrono::duration_cast<std::chrono::milliseconds>(full).count() << " ms"
            << std::endl;

  const std::uint32_t seed = testing::TestSeed();
  std::mt19937 rng(seed);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  for (int round = 0; round < 8; ++round) {
    w = MakeKillWorld(root);
    const auto delay = std::uniform_int_distribution<long long>(0, span)(rng);
    pid = StartFiling(w, path);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    const std::string when = "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                             ", killed after " + std::to_string(delay) + " us" +
                             (WIFSIGNALED(status) ? "" : " (had already finished)");
    // An unnamed copy leaves nothing; a named one may leave its hidden
    // temporary until the next copy into that folder removes it.
    EXPECT_EQ(CheckKilled(w, named), "") << when;
    pid = StartFiling(w, path);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << when << ", run again: " << status;
    EXPECT_EQ(CheckResumed(w), "") << when << ", run again";
  }
}

// The moments of "delete original" that order matters at: copies made, none
// flushed; flushed, nothing deleted; some originals deleted.
struct KillPoint {
  const char* what;
  bool atFlush;  // else at the entry of the n-th delete
  int deletes;
  // Copies in the library by then, at least; 0: every book's.
  std::size_t copiesAtLeast = 0;
};

// Lets a traced child run until one of its threads enters the system call of
// the kill point, and kills it there. False when it ended before.
bool KillAt(pid_t pid, const KillPoint& at) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
  // Flushes and the reading ahead run on threads of their own: each thread
  // is traced from its start.
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
  std::set<pid_t> threads{pid};
  const auto resume = [](pid_t tid, int signal) { ::ptrace(PTRACE_SYSCALL, tid, nullptr, signal); };
  resume(pid, 0);
  int deletes = 0;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) return false;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    // A new thread's first stop, and the exec's and a clone's traps, are ours.
    if (threads.insert(tid).second || signal == SIGTRAP) {
      resume(tid, 0);
      continue;
    }
    if (signal != (SIGTRAP | 0x80)) {
      resume(tid, signal);
      continue;
    }
    __ptrace_syscall_info info{};
    bool hit = false;
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
        info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const auto nr = static_cast<long>(info.entry.nr);
      if (at.atFlush) {
        hit = nr == __NR_syncfs || nr == __NR_fsync || nr == __NR_fdatasync;
      } else {
        bool isDelete = nr == __NR_unlinkat;
#ifdef __NR_unlink
        isDelete = isDelete || nr == __NR_unlink;
#endif
        hit = isDelete && ++deletes == at.deletes;
      }
    }
    if (!hit) {
      resume(tid, 0);
      continue;
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(-1, &status, __WALL) > 0) {
    }
    return true;
  }
}

std::size_t BooksIn(const std::string& folder) { return testing::FilesBelow(folder).size(); }

TEST_P(KilledMidDropTest, LeavesEveryBookWholeWhenKilledAtTheFlushOrTheDeletes) {
  const CopyPath path = GetParam();
  const bool named = path == CopyPath::NamedTemporary;
  const std::string root = RootPath().string() + "/world";
  // Copied and their originals deleted: the library lies on another volume
  // (on the books' own they are moved in, and nothing is deleted).
  const stdfs::path other = testing::OtherVolumeFolder(RootPath());
  if (other.empty()) GTEST_SKIP() << "no other volume at hand for the library";
  const std::string library = (other / "lib").string() + "/";
  const int batch = static_cast<int>(DropTuning::ForThisHost().batch);
  const struct {
    const char* what;
    int small;  // small books beside the large one
    std::vector<KillPoint> points;
  } worlds[] = {
      {.what = "one batch",
       .small = 40,
       .points = {{.what = "before the flush", .atFlush = true, .deletes = 0},
                  {.what = "after the flush, before any delete", .atFlush = false, .deletes = 1},
                  {.what = "among the deletes", .atFlush = false, .deletes = 20},
                  {.what = "before the last delete", .atFlush = false, .deletes = 41}}},
      // The first batch is flushed while the rest is copied; its originals
      // go only after that.
      {.what = "two batches",
       .small = batch + 40,
       .points = {{.what = "while the first batch is flushed",
                   .atFlush = true,
                   .deletes = 0,
                   .copiesAtLeast = DropTuning::ForThisHost().batch},
                  {.what = "at the first delete", .atFlush = false, .deletes = 1},
                  {.what = "before the last delete", .atFlush = false, .deletes = batch + 41}}},
  };
  for (const auto& world : worlds) {
    const std::size_t books = MakeKillWorld(root, world.small, library).books.size();
    for (const KillPoint& at : world.points) {
      const std::string what = std::string(world.what) + ", " + at.what;
      const KillWorld w = MakeKillWorld(root, world.small, library);
      const pid_t pid = StartFiling(w, path, true);
      if (!KillAt(pid, at)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 96 || WEXITSTATUS(status) == 97))
          GTEST_SKIP() << "cannot trace the child or take that copy path away from it here";
        ADD_FAILURE() << what << ": the run ended before it, status " << status;
        continue;
      }
      EXPECT_EQ(CheckKilled(w, named), "") << what;
      // No original goes before the flush of its copy.
      const std::size_t deleted = at.atFlush ? 0 : static_cast<std::size_t>(at.deletes - 1);
      EXPECT_EQ(BooksIn(w.source), books - deleted) << what;
      if (at.copiesAtLeast == 0) {
        EXPECT_EQ(BooksIn(w.library), books) << what;
      } else {
        EXPECT_GE(BooksIn(w.library), at.copiesAtLeast) << what;
      }
      int status = 0;
      ::waitpid(StartFiling(w, path), &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << what << ", run again: " << status;
      EXPECT_EQ(CheckResumed(w), "") << what << ", run again";
    }
  }
  std::error_code ignored;
  stdfs::remove_all(other, ignored);
}

INSTANTIATE_TEST_SUITE_P(CopyPath, KilledMidDropTest,
                         ::testing::Values(CopyPath::AsTheKernelAllows, CopyPath::ThroughProc,
                                           CopyPath::NamedTemporary),
                         [](const auto& param) {
                           switch (param.param) {
                             case CopyPath::AsTheKernelAllows: return "Unnamed";
                             case CopyPath::ThroughProc: return "UnnamedThroughProc";
                             case CopyPath::NamedTemporary: return "NamedTemporary";
                           }
                           return "";
                         });

}  // namespace
}  // namespace tomeshift
