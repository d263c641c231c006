// Filing on the volumes e-readers and USB disks carry, through the FUSE
// drivers Linux mounts them with, by real tomeshift-file processes: several
// runs at once, a book saved anew or still written while it is filed, names
// only some volumes refuse, a card that is full or read-only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/temporary_name.h"
#include "testing/child_program_posix.h"
#include "testing/filing_fixture.h"
#include "testing/test_support.h"
#include "testing/volume_posix.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Fb2;
using testing::ReadBytes;
using testing::TestVolume;
using testing::VolumeKind;
using testing::WriteBytes;

using testing::ChildProgram;
using testing::ProgramRun;

// Runs tomeshift-file to its end.
ProgramRun RunFile(std::vector<std::string> args) {
  ChildProgram tool(TOMESHIFT_FILE_EXE, std::move(args));
  tool.Start();
  return tool.Wait();
}

// Stops every read of one file (or, given a folder, of the files in it) by
// another process until onRead, run in this process, is done with it: the
// moment a real race would pick.
class ReadGate {
 public:
  explicit ReadGate(const std::string& file) {
    // Each event names the thread that reads: the tool reads on several.
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID,
                          O_RDONLY | O_LARGEFILE);
    const bool folder = stdfs::is_directory(file);
    if (fd_ >= 0 &&
        ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM | (folder ? FAN_EVENT_ON_CHILD : 0),
                        AT_FDCWD, file.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReadGate() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ready() const { return fd_ >= 0; }

  // Answers reads until the tool ends; onRead gets the system call the
  // reader is in and the file read, and returns false once it needs to see
  // no more reads.
  void Serve(ChildProgram& tool,
             const std::function<bool(long syscall, const std::string& file)>& onRead) {
    bool watching = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tool.Exited()) {
      if (std::chrono::steady_clock::now() > end) tool.Kill();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(e, n);
           e = FAN_EVENT_NEXT(e, n)) {
        if (watching && IsThreadOf(tool.Pid(), e->pid))
          watching = onRead(SyscallOf(tool.Pid(), e->pid), PathOf(e->fd));
        fanotify_response answer{e->fd, FAN_ALLOW};
        ::write(fd_, &answer, sizeof answer);
        ::close(e->fd);
      }
    }
  }

 private:
  static std::string PathOf(int fd) {
    std::error_code error;
    return stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  }
  static std::string TaskOf(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  }
  static bool IsThreadOf(pid_t pid, pid_t tid) {
    return ::access(TaskOf(pid, tid).c_str(), F_OK) == 0;
  }
  static long SyscallOf(pid_t pid, pid_t tid) {
    std::ifstream in(TaskOf(pid, tid) + "/syscall");
    long number = -1;
    in >> number;
    return number;
  }
  int fd_ = -1;
};

// A path the test made, all ASCII, as the core takes it.
std::u16string Ascii(const std::string& path) { return std::u16string(path.begin(), path.end()); }

// How many files below the folder hold exactly these bytes.
int CountHolding(const std::string& below, const std::string& bytes) {
  int n = 0;
  for (const auto& file : testing::FilesBelow(below)) n += ReadBytes(file) == bytes;
  return n;
}

std::string Body(int i, std::size_t size = 2048) {
  std::string body = "book " + std::to_string(i) + " ";
  while (body.size() < size) body += static_cast<char>('a' + (body.size() * 7 + i) % 26);
  return body;
}

// Files the books of in into lib (flags beside), then undoes the drop: every
// book back under its own name with its bytes, no book file left in lib.
// Empty when so, else what went wrong.
std::string DropAndUndo(const std::string& in, const std::string& lib,
                        const std::vector<std::string>& flags) {
  std::map<std::string, std::string> before;
  for (const auto& file : testing::FilesBelow(in))
    before[file.string()] = ReadBytes(file).value_or("");
  std::vector<std::string> args{"--library", lib};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(in);
  ChildProgram drop(TOMESHIFT_FILE_EXE, args);
  drop.Start();
  if (const ProgramRun filed = drop.Wait(); filed.exitCode != 0) return "drop: " + filed.out;
  ChildProgram undo(TOMESHIFT_FILE_EXE, {"--undo"});
  undo.Start();
  const ProgramRun undone = undo.Wait();
  std::string wrong;
  if (undone.exitCode != 0)
    wrong += "undo exit " + std::to_string(undone.exitCode) + ":\n" + undone.out;
  std::map<std::string, std::string> after;
  for (const auto& file : testing::FilesBelow(in))
    after[file.string()] = ReadBytes(file).value_or("");
  if (after != before) wrong += "the books are not back as they were:\n" + undone.out;
  if (!testing::FilesBelow(lib).empty()) wrong += "copies left in the library\n";
  return wrong;
}

class VolumeFaultTest : public testing::TempFolderTest,
                        public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // A card of a gigabyte, as cards come: its clusters (4 KiB and more) hold
    // a whole small book each. One to be filled is small.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    volume_ = std::make_unique<TestVolume>(GetParam(), RootPath(),
                                           test.rfind("FullCard", 0) == 0 ? 64 : 1024);
    if (!volume_->Mounted())
      GTEST_SKIP() << testing::VolumeName(GetParam()) << ": " << volume_->Why();
    in_ = (volume_->Root() / "in").string() + "/";
    lib_ = (volume_->Root() / "lib").string() + "/";
    stdfs::create_directories(in_);
  }
  void TearDown() override {
    volume_.reset();  // unmounted before the folder goes
    TempFolderTest::TearDown();
  }
  // fusefat keeps no time it is given, and exfat-fuse dates a file anew when
  // it is closed, in its own time: what was just written looks it, and is
  // left alone as perhaps still being written until it is two seconds old.
  void Settle() {
    if (GetParam() != VolumeKind::Native)
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  // fusefat takes no names outside ASCII, the shared folder's among them.
  bool RefusesNonAsciiNames() const { return GetParam() == VolumeKind::Fat32; }

  // Every file below the volume by content; empty files (claims) left out.
  std::multiset<std::string> Contents(const std::string& below) const {
    std::multiset<std::string> all;
    for (const auto& file : testing::FilesBelow(below)) {
      const std::string bytes = ReadBytes(file).value_or("");
      if (!bytes.empty()) all.insert(bytes);
    }
    return all;
  }
  std::string Missing(const std::set<std::string>& books, const std::string& below) const {
    const auto present = Contents(below);
    std::string missing;
    for (const auto& b : books)
      if (!present.count(b)) missing += b.substr(b.find("<p>") + 3, 12) + "; ";
    return missing;
  }
  void ExpectNoTemporary() const {
    for (const auto& file : testing::FilesBelow(volume_->Root()))
      EXPECT_FALSE(testing::IsTemporaryName(file)) << file;
  }

  std::unique_ptr<TestVolume> volume_;
  std::string in_, lib_;
};

TEST_P(VolumeFaultTest, RunsAtOnceLoseNoBook) {
  // One author and title for all: every rename and every copy meets the others'.
  constexpr int kBooks = 120, kRuns = 6;
  std::set<std::string> books;
  for (int i = 0; i < kBooks; ++i) {
    const std::string book =
        Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(i)});
    WriteBytes(in_ + std::to_string(i) + ".fb2", book);
    books.insert(book);
  }
  Settle();
  std::vector<std::unique_ptr<ChildProgram>> runs;
  for (int r = 0; r < kRuns; ++r)
    runs.push_back(std::make_unique<ChildProgram>(
        TOMESHIFT_FILE_EXE, std::vector<std::string>{"--library", lib_, "--delete-original", in_}));
  for (auto& run : runs) run->Start();
  std::string lines;
  for (auto& run : runs) lines += run->Wait().out;
  EXPECT_EQ(Missing(books, volume_->Root()), "") << "books lost";
  EXPECT_EQ(Missing(books, lib_), "") << "books not in the library; the runs said:\n"
                                      << lines.substr(0, 2000);
  ExpectNoTemporary();
}

// Where a rename dates a file anew (fusefat) the undo knows a book by its
// bytes: every book goes back, kept or deleted by the drop.
TEST_P(VolumeFaultTest, UndoPutsEveryBookBack) {
  testing::PointStateFolderAt(Root() + u"state");
  for (const bool deletes : {false, true}) {
    stdfs::remove_all(in_);
    for (int i = 0; i < 6; ++i)
      WriteBytes(in_ + std::to_string(i) + ".fb2",
                 Fb2({.authors = {{.first = u"A",
                                   .last = u"B" + testing::FromFsPath(std::to_string(i % 2))}},
                      .title = u"T" + testing::FromFsPath(std::to_string(i)),
                      .body = Body(i)}));
    Settle();
    EXPECT_EQ(DropAndUndo(in_, lib_,
                          deletes ? std::vector<std::string>{"--delete-original"}
                                  : std::vector<std::string>{}),
              "")
        << (deletes ? "deleting originals" : "keeping originals");
  }
}

TEST_P(VolumeFaultTest, BookSavedAnewWhileFiledKeepsItsNewVersion) {
  const std::string book = in_ + "book.fb2";
  const std::string
      old = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "old version"}),
      saved =
          Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "new version"});
  WriteBytes(book, old);
  Settle();
  ChildProgram tool(TOMESHIFT_FILE_EXE, {"--library", lib_, "--delete-original", book});
  {
    // Gone before this process reads the book itself.
    ReadGate gate(book);
    if (!gate.Ready()) GTEST_SKIP() << "no fanotify permission events here";
    tool.Start();
    // An editor's save: written elsewhere, then renamed over the book, while
    // the tool reads the old one.
    gate.Serve(tool, [&](long, const std::string&) {
      WriteBytes(in_ + "save.tmp", saved);
      std::error_code error;
      stdfs::rename(in_ + "save.tmp", book, error);
      EXPECT_FALSE(error) << "the save itself failed: " << error.message();
      return false;
    });
  }
  const ProgramRun run = tool.Wait();
  // The old version was the editor's to replace; the new one is the book now.
  EXPECT_EQ(Missing({saved}, in_), "") << run.out;
  EXPECT_NE(run.out.find("изменился во время копирования"), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 1) << run.out;
}

TEST_P(VolumeFaultTest, BookStillBeingWrittenKeepsItsOriginal) {
  const std::string book = in_ + "download.fb2";
  const std::string whole =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(1, 128 * 1024)});
  const std::string head = whole.substr(0, whole.size() / 2);
  // A downloader that stalls: the first half, then the rest once the tool is
  // done. Quiet for longer than the tool waits, it is filed as it is, but it
  // does not look whole: its original stays.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // FAT keeps times to two seconds: start just after an even second, so the
  // time it records is that of the write.
  while (std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(2) >
         std::chrono::milliseconds(200))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(book.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ::write(fd, head.data(), head.size());
    ::fsync(fd);
    char c;
    ::write(ready[1], "w", 1);
    ::read(go[0], &c, 1);
    ::write(fd, whole.data() + head.size(), whole.size() - head.size());
    ::_exit(::close(fd) == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const ProgramRun run = RunFile({"--library", lib_, "--delete-original", book});
  ::write(go[1], "g", 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(ReadBytes(book).value_or(""), whole) << run.out;
  EXPECT_NE(run.out.find("книга не целая: оригинал не удалён"), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 1);
}

// A torrent-style download: the book's full size set first, its pieces
// written out of order, the last among them, one in the middle still
// missing when the client stalls. Where the volume keeps holes it has one;
// elsewhere the missing piece reads as zeros.
TEST_P(VolumeFaultTest, PreallocatedDownloadKeepsItsOriginal) {
  const std::string whole =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(8, 256 * 1024)});
  constexpr std::size_t kPiece = 16 * 1024;
  const std::string book = in_ + "download.fb2";
  const int fd = ::open(book.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // fusefat cannot grow a file by its size alone: zeros are written, as a
  // client does there.
  if (::ftruncate(fd, static_cast<off_t>(whole.size())) != 0) {
    const std::string zeros(whole.size(), '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
  }
  const std::size_t pieces = (whole.size() + kPiece - 1) / kPiece, missing = pieces / 2;
  for (std::size_t n = pieces; n-- > 0;) {
    if (n == missing) continue;
    const std::size_t at = n * kPiece, size = std::min(kPiece, whole.size() - at);
    ASSERT_EQ(::pwrite(fd, whole.data() + at, size, static_cast<off_t>(at)),
              static_cast<ssize_t>(size));
  }
  ASSERT_EQ(::close(fd), 0);
  const std::string written = ReadBytes(book).value_or("");
  Settle();
  const ProgramRun run = RunFile({"--library", lib_, "--delete-original", book});
  EXPECT_EQ(ReadBytes(book).value_or(""), written) << run.out;
  EXPECT_NE(run.out.find("книга не целая: оригинал не удалён"), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 1);
}

TEST_P(VolumeFaultTest, BookThatGrowsWhileCopiedIsPutBack) {
  const std::string book = in_ + "growing.fb2";
  const std::string head = Fb2({.authors = {{.first = u"A", .last = u"B"}},
                                .title = u"T",
                                .body = Body(3, 256 * 1024)}),
                    more = Body(4, 4096);
  WriteBytes(book, head);
  Settle();
  // The writer holds the book open, as a downloader does: the tool renames it meanwhile.
  const int writer = ::open(book.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ChildProgram tool(TOMESHIFT_FILE_EXE, {"--library", lib_, "--delete-original", book});
  bool grown = false;
  {
    ReadGate gate(book);
    if (!gate.Ready()) GTEST_SKIP() << "no fanotify permission events here";
    tool.Start();
    // The header is read with read(); the copy with copy_file_range or pread.
    gate.Serve(tool, [&](long syscall, const std::string&) {
      if (syscall != SYS_copy_file_range && syscall != SYS_pread64) return true;
      grown = ::write(writer, more.data(), more.size()) == static_cast<ssize_t>(more.size());
      return false;
    });
  }
  const ProgramRun run = tool.Wait();
  ::close(writer);
  ASSERT_TRUE(grown) << "the copy was never seen reading: " << run.out;
  EXPECT_EQ(ReadBytes(book).value_or(""), head + more) << run.out;
  EXPECT_NE(run.out.find("файл ещё записывается"), std::string::npos) << run.out;
  EXPECT_EQ(Contents(lib_).size(), 0u) << run.out;
  EXPECT_EQ(run.exitCode, 1);
  ExpectNoTemporary();
}

// Where a copy is named by a claim and a rename over it, nothing makes it
// whole at once: a book read from fusefat, which returns other bytes than a
// file holds for reads that go back, is read back against its copy, and a
// copy that is not its book goes.
TEST_P(VolumeFaultTest, CopyReadBackAsOtherBytesKeepsTheOriginal) {
  if (GetParam() != VolumeKind::Fat32)
    GTEST_SKIP() << "only a copy of a book on fusefat is read back";
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(6, 16 * 1024)});
  WriteBytes(in_ + "book.fb2", book);
  stdfs::create_directories(lib_ + "B A");
  Settle();
  ChildProgram tool(TOMESHIFT_FILE_EXE, {"--library", lib_, "--delete-original", in_ + "book.fb2"});
  bool spoiled = false;
  {
    ReadGate gate(lib_ + "B A");
    if (!gate.Ready()) GTEST_SKIP() << "no fanotify permission events here";
    tool.Start();
    // The card spoils the copy's bytes under its name before they are read.
    gate.Serve(tool, [&](long, const std::string& file) {
      if (!file.ends_with(" B A. T.fb2")) return true;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      spoiled = fd >= 0 && ::pwrite(fd, "XXXX", 4, 100) == 4;
      if (fd >= 0) ::close(fd);
      return false;
    });
  }
  const ProgramRun run = tool.Wait();
  EXPECT_TRUE(spoiled) << "the copy was never read back: " << run.out;
  // Not filed: it keeps its own name.
  EXPECT_EQ(ReadBytes(in_ + "book.fb2").value_or(""), book) << run.out;
  EXPECT_NE(run.out.find("копия не совпала с книгой"), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_EQ(Contents(lib_).size(), 0u) << run.out;
  ExpectNoTemporary();
}

TEST_P(VolumeFaultTest, BookNamedLikeATemporaryIsKept) {
  if (RefusesNonAsciiNames()) GTEST_SKIP() << "fusefat refuses names outside ASCII";
  // Its copy in the shared folder is ".tomeshift-999999-1 _. T.part".
  const std::string lookalike = Fb2({.authors = {{.first = u"", .last = u".tomeshift-999999-1"}},
                                     .title = u"T",
                                     .body = "look-alike"});
  const std::string next =
      Fb2({.authors = {{.first = u"C", .last = u"D"}}, .title = u"Next", .body = "next"});
  WriteBytes(in_ + "a.part", lookalike);
  Settle();
  const ProgramRun first =
      RunFile({"--library", lib_, "--to-misc", "--delete-original", in_ + "a.part"});
  ASSERT_EQ(first.exitCode, 0) << first.out;
  WriteBytes(in_ + "b.fb2", next);
  Settle();
  const ProgramRun second = RunFile({"--library", lib_, "--to-misc", in_ + "b.fb2"});
  EXPECT_EQ(second.exitCode, 0) << second.out;
  EXPECT_EQ(Missing({lookalike, next}, lib_), "");
}

TEST_P(VolumeFaultTest, NamesEveryVolumeTakes) {
  struct Case {
    std::u16string first, last, title;
    std::string folder, name;
  };
  std::vector<Case> cases = {
      {u"J. R. R.", u"Tolkien", u"There|Back", "Tolkien J. R. R",
       "Tolkien J. R. R.. There Back.fb2"},
      {u"A ", u"Space", u"T", "Space A", "Space A. T.fb2"},
  };
  // Windows takes these for its devices; a name of dots would be hidden.
  cases.push_back({u"A", u"aux.fb2", u"T", "aux_.fb2 A", "aux_.fb2 A. T.fb2"});
  cases.push_back({u"", u"LPT1.", u"T", "LPT1_. _", "LPT1_. _. T.fb2"});
  cases.push_back({u"", u"...", u"T", "___ _", "___ _. T.fb2"});
  if (!RefusesNonAsciiNames())
    cases.push_back({u"А.", u"Пушкин", u"Сказки", "Пушкин А", "Пушкин А.. Сказки.fb2"});
  int i = 0;
  for (const auto& c : cases) {
    const std::string bytes =
        Fb2({.authors = {{.first = c.first, .last = c.last}}, .title = c.title, .body = "names"});
    const std::string path = in_ + std::to_string(i++) + ".fb2";
    WriteBytes(path, bytes);
    Settle();
    const ProgramRun run = RunFile({"--library", lib_, path});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ReadBytes(lib_ + c.folder + "/ " + c.name).value_or(""), bytes) << run.out;
    EXPECT_EQ(ReadBytes(in_ + c.name).value_or(""), bytes) << run.out;
  }
}

// Books whose header gives nothing, from the computer's own disk: their kept
// names go by the same rules, so that no volume refuses them.
TEST_P(VolumeFaultTest, KeptNamesEveryVolumeTakes) {
  const std::string from = (RootPath() / "src").string() + "/";
  stdfs::create_directories(from);
  const std::pair<std::string, std::string> cases[] = {{"con.fb2", "con_.fb2"},
                                                       {"LPT1.fb2", "LPT1_.fb2"},
                                                       {"x|y.fb2", "x y.fb2"},
                                                       {"a:b.fb2", "a b.fb2"},
                                                       {".hidden.fb2", "_hidden.fb2"}};
  std::vector<std::string> args = {"--library", lib_};
  for (const auto& [own, kept] : cases) {
    WriteBytes(from + own, "<FictionBook><body><p>" + own + "</p></body></FictionBook>");
    args.push_back(from + own);
  }
  Settle();
  const ProgramRun run = RunFile(args);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  for (const auto& [own, kept] : cases) {
    const std::string bytes = "<FictionBook><body><p>" + own + "</p></body></FictionBook>";
    EXPECT_EQ(ReadBytes(lib_ + "noauthor _/" + kept).value_or(""), bytes) << run.out;
    EXPECT_EQ(ReadBytes(from + kept).value_or(""), bytes) << run.out;
  }
}

TEST_P(VolumeFaultTest, FullCardSaysSo) {
  if (GetParam() == VolumeKind::Native) GTEST_SKIP() << "would fill the machine's own disk";
  // Fills what is left of the volume, all but a little.
  const std::string book = Fb2({.authors = {{.first = u"A", .last = u"B"}},
                                .title = u"T",
                                .body = Body(5, 4 * 1024 * 1024)});
  WriteBytes(in_ + "book.fb2", book);
  // fusefat says EPERM for a folder it has no room for: the copy itself
  // must be what runs out of space.
  stdfs::create_directories(lib_ + "B A");
  {
    std::ofstream filler(volume_->Root() / "filler", std::ios::binary);
    const std::string chunk(1 << 20, 'f');
    while (filler.write(chunk.data(), chunk.size())) {
    }
  }
  const std::string small(64 * 1024, 's');
  for (int i = 0; i < 64; ++i) {
    std::ofstream more(volume_->Root() / ("filler" + std::to_string(i)), std::ios::binary);
    if (!more.write(small.data(), small.size())) break;
  }
  Settle();
  const ProgramRun run = RunFile({"--library", lib_, "--delete-original", in_ + "book.fb2"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("нет места"), std::string::npos) << run.out;
  // Not filed: it keeps its own name.
  EXPECT_EQ(ReadBytes(in_ + "book.fb2").value_or(""), book) << run.out;
  ExpectNoTemporary();
}

// This boot's id, as a claim's mark names it.
std::string BootId() {
  std::string id;
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::getline(file, id);
  return id;
}

// What a claim made in boot before the rename of temporary over it holds.
std::string Mark(const std::string& boot, const std::string& temporary) {
  return "tomeshift claim\n" + boot + "\n" + temporary + "\n";
}

// The name of a temporary of pid that is to be renamed over a claim of name.
std::string TemporaryClaiming(long pid, int n, const std::string& name) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fs::NameHash(std::string_view(name))));
  return ".tomeshift-" + std::to_string(pid) + "-" + std::to_string(n) + "-" + hex + ".part";
}

// A crash between a claim and the rename over it leaves the claim under a
// book's name, holding its mark, and beside it the temporary that was to be
// renamed over it: the claim goes with its temporary where its process is
// gone in this boot, or where it is an hour old. A file without the mark,
// empty or not, stays whatever temporary names it.
TEST_P(VolumeFaultTest, StaleClaimsGoByTheirMark) {
  if (GetParam() != VolumeKind::Fat32 && GetParam() != VolumeKind::Exfat)
    GTEST_SKIP() << "copies are named by claims only on FAT32 and exFAT";
  const std::string boot = BootId(), otherBoot = "00000000-0000-4000-8000-000000000000";
  ASSERT_EQ(boot.size(), 36u);
  const long dead = 999999, alive = ::getpid();
  const struct {
    std::string name;
    long pid;
    // What the file at name holds; "-" for the mark of its temporary.
    std::string bytes, boot;
    bool old, goes;
  } cases[] = {
      {"B A. T.fb2", dead, "-", boot, false, true},
      {"B A. T (2).fb2.zip", dead, "-", otherBoot, true, true},
      // Another computer's, perhaps still at work.
      {"B A. T (3).fb2", dead, "-", otherBoot, false, false},
      // A process still at work.
      {"C D. T.fb2", alive, "-", boot, false, false},
      // A user's empty book, and one holding what another temporary's mark
      // would be.
      {"E F. T.fb2", dead, "", boot, true, false},
      {"G H. T.fb2", dead, Mark(boot, TemporaryClaiming(dead, 99, "G H. T.fb2")), boot, true,
       false},
      // Renamed over before the crash: a book now.
      {"I J. T.fb2", dead, "<FictionBook/>", boot, true, false},
  };
  const std::string folder = lib_ + "B A/";
  stdfs::create_directories(folder + "below");
  const struct timespec times[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                    {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  int n = 0;
  std::vector<std::string> temporaries;
  for (const auto& c : cases) {
    const std::string temporary = TemporaryClaiming(c.pid, n++, c.name);
    temporaries.push_back(temporary);
    for (const std::string& at : {folder, folder + "below/"}) {
      WriteBytes(at + temporary, "the book's copy, cut short");
      WriteBytes(at + c.name, c.bytes == "-" ? Mark(c.boot, temporary) : c.bytes);
      if (c.old) ::utimensat(AT_FDCWD, (at + c.name).c_str(), times, 0);
    }
    struct stat st;
    if (c.old && (::stat((folder + c.name).c_str(), &st) != 0 || st.st_mtime > 2'000'000'000))
      GTEST_SKIP() << testing::VolumeName(GetParam()) << " keeps no time it is given";
  }
  fs::RemoveStaleClaims(Ascii(folder));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(stdfs::exists(folder + c.name), !c.goes) << c.name;
    EXPECT_TRUE(stdfs::exists(folder + "below/" + c.name)) << c.name;
    // A temporary of a process at work stays, and so does one whose claim
    // stays; the others go.
    const bool kept = c.pid == alive || (c.bytes == "-" && !c.goes);
    EXPECT_EQ(stdfs::exists(folder + temporaries[i]), kept) << temporaries[i];
    EXPECT_TRUE(stdfs::exists(folder + "below/" + temporaries[i])) << temporaries[i];
  }
}

// A run killed just before it renames a copy over its claim leaves the
// claim and the copy; the next run into that folder removes both and files
// the book under the name claimed, and its undo takes the copy away again.
// The book lies in drop, on the computer's own disk: only its copy into lib
// is named by a claim, and strace kills the run at the rename over it.
void KilledClaimGoesWithTheNextRun(const std::string& drop, const std::string& lib) {
  if (!stdfs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace to kill the run with";
  stdfs::create_directories(drop);
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(1)});
  const std::string user = "a user's own notes";
  WriteBytes(drop + "book.fb2", book);
  stdfs::create_directories(lib + "B A");
  WriteBytes(lib + "B A/notes.txt", user);
  // What was just written is left alone as perhaps still being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ChildProgram killed("/usr/bin/strace", {"-f", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                                          "inject=renameat:signal=KILL", TOMESHIFT_FILE_EXE,
                                          "--library", lib, drop + "book.fb2"});
  killed.Start();
  const ProgramRun first = killed.Wait();
  ASSERT_NE(first.exitCode, 0) << first.out;
  // The claim, holding its mark, and the whole copy beside it.
  int claims = 0;
  for (const auto& file : testing::FilesBelow(lib + "B A"))
    claims += ReadBytes(file).value_or("").starts_with("tomeshift claim\n");
  EXPECT_EQ(claims, 1) << first.out;
  EXPECT_EQ(CountHolding(lib, book), 1) << first.out;
  EXPECT_EQ(testing::FilesBelow(lib).size(), 3u) << first.out;
  const std::string renamed = drop + testing::FilesBelow(drop).at(0).filename().string();
  const ProgramRun second = RunFile({"--library", lib, renamed});
  EXPECT_EQ(second.exitCode, 0) << second.out;
  // Under the name claimed, not a numbered one; the user's file as it was.
  EXPECT_EQ(ReadBytes(lib + "B A/ B A. T.fb2"), book) << second.out;
  EXPECT_EQ(ReadBytes(lib + "B A/notes.txt"), user) << second.out;
  EXPECT_EQ(testing::FilesBelow(lib).size(), 2u) << second.out;
  for (const auto& file : testing::FilesBelow(lib))
    EXPECT_FALSE(testing::IsTemporaryName(file)) << file;
  const ProgramRun undo = RunFile({"--undo"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out;
  EXPECT_EQ(CountHolding(lib, book), 0) << undo.out;
  EXPECT_EQ(CountHolding(drop, book), 1) << undo.out;
}

TEST_P(VolumeFaultTest, ClaimOfAKilledRunGoesWithTheNextRun) {
  if (GetParam() != VolumeKind::Fat32 && GetParam() != VolumeKind::Exfat)
    GTEST_SKIP() << "copies are named by claims only on FAT32 and exFAT";
  testing::PointStateFolderAt(Root() + u"state");
  KilledClaimGoesWithTheNextRun((RootPath() / "drop").string() + "/", lib_);
}

// Where copies are named by claims, nothing of a claim stays beside its copy.
TEST_P(VolumeFaultTest, ClaimsLeaveNothingBeside) {
  for (int i = 0; i < 3; ++i) {
    WriteBytes(in_ + std::to_string(i) + ".fb2",
               Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(i)}));
  }
  Settle();
  const ProgramRun run = RunFile(
      {"--library", lib_, "--delete-original", in_ + "0.fb2", in_ + "1.fb2", in_ + "2.fb2"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(testing::FilesBelow(lib_).size(), 3u) << run.out;
  ExpectNoTemporary();
}

using VariantStopTest = testing::TempFolderTest;

// A stop asked for while a book looks through the names its name already
// has in the library ends the search there: the book keeps its own name and
// no copy is made under a later one.
TEST_F(VariantStopTest, StopAmongVariantsLeavesTheBookAsItWas) {
  const std::string in = (RootPath() / "in").string() + "/",
                    lib = (RootPath() / "lib").string() + "/";
  const auto book = [](int i) {
    return Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(i)});
  };
  const std::string dropped = book(1);
  WriteBytes(in + "book.fb2", dropped);
  // Names taken by books of the same size, other bytes.
  const std::vector<std::string> taken = {" B A. T.fb2", " B A. T (2).fb2", " B A. T (3).fb2"};
  for (std::size_t i = 0; i < taken.size(); ++i) WriteBytes(lib + "B A/" + taken[i], book(2 + i));
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(in + "book.fb2", old);
  ChildProgram tool(TOMESHIFT_FILE_EXE, {"--library", lib, in + "book.fb2"});
  bool asked = false;
  {
    ReadGate gate(lib + "B A");
    if (!gate.Ready()) GTEST_SKIP() << "no fanotify permission events here";
    tool.Start();
    // The stop comes while the second name is read.
    gate.Serve(tool, [&](long, const std::string& file) {
      if (!file.ends_with(taken[1])) return true;
      asked = ::kill(tool.Pid(), SIGINT) == 0;
      return false;
    });
  }
  const ProgramRun run = tool.Wait();
  ASSERT_TRUE(asked) << "the second name was never read: " << run.out;
  EXPECT_EQ(run.exitCode, 130) << run.out;
  EXPECT_EQ(ReadBytes(in + "book.fb2").value_or(""), dropped) << run.out;
  EXPECT_EQ(testing::FilesBelow(lib).size(), taken.size()) << run.out;
  EXPECT_EQ(testing::FilesBelow(in).size(), 1u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeFaultTest,
                         ::testing::Values(VolumeKind::Native, VolumeKind::Fat32, VolumeKind::Exfat,
                                           VolumeKind::Ntfs),
                         [](const auto& param) {
                           switch (param.param) {
                             case VolumeKind::Native: return "Native";
                             case VolumeKind::Fat32: return "Fat32";
                             case VolumeKind::Exfat: return "Exfat";
                             case VolumeKind::Ntfs: return "Ntfs";
                           }
                           return "";
                         });

class ShareTest : public testing::TempFolderTest,
                  public ::testing::WithParamInterface<testing::ShareKind> {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    share_ = std::make_unique<testing::TestShare>(GetParam(), RootPath());
    if (!share_->Mounted()) GTEST_SKIP() << testing::ShareName(GetParam()) << ": " << share_->Why();
    root_ = share_->Root().string() + "/";
  }
  void TearDown() override {
    share_.reset();
    TempFolderTest::TearDown();
  }
  std::unique_ptr<testing::TestShare> share_;
  std::string root_;
};

// smbd refuses to rename a file its client holds open (EBUSY through
// smbnetfs): the book is closed, renamed and opened again, and must be the
// file it was.
TEST_P(ShareTest, HeldOpenBookIsRenamed) {
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = Body(7, 32 * 1024)});
  WriteBytes(root_ + "in.fb2", book);
  WriteBytes(root_ + "taken.fb2", "another");
  fs::ReadOnlyFile file;
  ASSERT_TRUE(file.Open(Ascii(root_ + "in.fb2")));
  char head[100];
  ASSERT_EQ(file.Read(head, sizeof head), sizeof head);
  fs::FolderHandle folder;
  ASSERT_TRUE(folder.Open(Ascii(root_)));
  EXPECT_EQ(fs::RenameHeldOpen(file, folder, u"in.fb2", u"taken.fb2"),
            fs::MoveResult::TargetExists);
  EXPECT_EQ(ReadBytes(root_ + "taken.fb2").value_or(""), "another");
  const fs::MoveOutcome moved = fs::RenameHeldOpen(file, folder, u"in.fb2", u"B A. T.fb2");
  ASSERT_EQ(moved.result, fs::MoveResult::Moved) << static_cast<int>(moved.error);
  EXPECT_FALSE(stdfs::exists(root_ + "in.fb2"));
  ASSERT_TRUE(file.IsOpen());
  // Open at its new name, and readable from its start.
  ASSERT_TRUE(file.Seek(0));
  std::string read(book.size() + 1, '\0');
  std::size_t got = 0;
  for (std::size_t n; (n = file.Read(read.data() + got, read.size() - got)) > 0;) got += n;
  read.resize(got);
  EXPECT_TRUE(read == book) << got << " bytes read of " << book.size();
  file.Close();
  EXPECT_EQ(ReadBytes(root_ + "B A. T.fb2").value_or(""), book);
}

TEST_P(ShareTest, UndoPutsEveryBookBack) {
  testing::PointStateFolderAt(Root() + u"state");
  for (const bool deletes : {false, true}) {
    const std::string in = root_ + (deletes ? "in-deleted/" : "in-kept/"), lib = root_ + "lib/";
    for (int i = 0; i < 4; ++i)
      WriteBytes(in + std::to_string(i) + ".fb2",
                 Fb2({.authors = {{.first = u"A", .last = u"B"}},
                      .title = u"T" + testing::FromFsPath(std::to_string(i)),
                      .body = Body(i)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(DropAndUndo(in, lib,
                          deletes ? std::vector<std::string>{"--delete-original"}
                                  : std::vector<std::string>{}),
              "")
        << (deletes ? "deleting originals" : "keeping originals");
  }
}

// smbd is told of a close only some time after it (FUSE hands the release
// on later), and refuses meanwhile to delete the file: a book renamed, read
// and closed just before its original goes (or a copy taken aside and
// compared, in an undo) must still go. Many files, since the window is
// short.
TEST_P(ShareTest, AFileReadJustBeforeIsDeleted) {
  int kept = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string path = root_ + std::to_string(i) + ".fb2", renamed = path + ".renamed";
    WriteBytes(path, Body(i, 16 * 1024));
    ASSERT_EQ(fs::RenameNoReplace(Ascii(path), Ascii(renamed)), fs::MoveResult::Moved);
    {
      fs::ReadOnlyFile file;
      ASSERT_TRUE(file.Open(Ascii(renamed)));
      char head[100];
      ASSERT_EQ(file.Read(head, sizeof head), sizeof head);
    }
    if (const fs::Outcome removed = fs::RemoveFile(Ascii(renamed)); !removed) {
      ++kept;
      ADD_FAILURE() << renamed << ": error " << static_cast<int>(removed.error);
    }
  }
  EXPECT_EQ(kept, 0);
}

// There a renamed file may come back under another index: the check that an
// original is the very file copied cannot go by it.
TEST_P(ShareTest, IndexesAreNotTrustedAcrossARename) {
  EXPECT_FALSE(fs::IndexesSurviveRename(Ascii(root_)));
  EXPECT_TRUE(fs::IndexesSurviveRename(Root()));
}

// smbnetfs has neither links nor a rename that refuses to replace: copies
// onto it are named by claims too.
TEST_P(ShareTest, ClaimOfAKilledRunGoesWithTheNextRun) {
  if (GetParam() != testing::ShareKind::Smb) GTEST_SKIP() << "sshfs has links: no claims there";
  testing::PointStateFolderAt(Root() + u"state");
  KilledClaimGoesWithTheNextRun((RootPath() / "drop").string() + "/", root_ + "lib/");
}

INSTANTIATE_TEST_SUITE_P(Shares, ShareTest,
                         ::testing::Values(testing::ShareKind::Sftp, testing::ShareKind::Smb),
                         [](const auto& param) {
                           return param.param == testing::ShareKind::Sftp ? "Sftp" : "Smb";
                         });

using CardTest = testing::TempFolderTest;

// A card's mount point while the card is out, and the same folder with the
// card in it.
TEST_F(CardTest, EmptyMountPointIsToldFromAFolder) {
  const stdfs::path point = "/mnt/tomeshift-test-" + std::to_string(::getpid());
  std::error_code error;
  stdfs::create_directories(point, error);
  if (error) GTEST_SKIP() << "cannot make a folder in /mnt: " << error.message();
  const auto asked = [&](const stdfs::path& folder) {
    return fs::IsEmptyMountPoint(Ascii(folder.string() + "/"));
  };
  EXPECT_TRUE(asked(point));
  EXPECT_FALSE(asked(RootPath())) << "neither listed nor where cards go";
  {
    // Mounted below the point: its root is another volume's.
    TestVolume card(VolumeKind::Fat32, point, 64);
    if (card.Mounted()) {
      EXPECT_FALSE(asked(card.Root())) << "mounted: the card's own root";
    }
  }
  WriteBytes(point / "file", "x");
  EXPECT_FALSE(asked(point)) << "not empty";
  stdfs::remove_all(point, error);
}

// Books from the computer into a library on a card: one whose read-only
// switch is set, and one that refuses a name the computer's disk takes (a
// kept name never is one: KeptNamesEveryVolumeTakes).
TEST_F(CardTest, CausesOfAFailedCopySaySo) {
  const std::string in = (RootPath() / "in").string() + "/";
  const struct {
    VolumeKind kind;
    bool readOnly;
    std::string name, bytes, cause;
  } cases[] = {
      {.kind = VolumeKind::Fat32,
       .readOnly = true,
       .name = "book.fb2",
       .bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "ro"}),
       .cause = "только для чтения"},
      // fusefat takes no name outside ASCII, and says EPERM.
      {.kind = VolumeKind::Fat32,
       .readOnly = false,
       .name = "book.fb2",
       .bytes = Fb2({.authors = {{.first = u"А", .last = u"Пушкин"}}, .title = u"T", .body = "ru"}),
       .cause = "имя недопустимо"},
  };
  for (const auto& c : cases) {
    const stdfs::path work = RootPath() / ("card" + std::to_string(&c - cases));
    stdfs::create_directories(work);
    TestVolume card(c.kind, work);
    if (!card.Mounted()) {
      std::cout << testing::VolumeName(c.kind) << ": " << card.Why() << ", row skipped"
                << std::endl;
      continue;
    }
    const std::string lib = (card.Root() / "lib").string() + "/";
    stdfs::create_directories(lib + "B A");
    if (c.readOnly) {
      ASSERT_TRUE(card.RemountReadOnly()) << card.Why();
    }
    WriteBytes(in + c.name, c.bytes);
    const ProgramRun run = RunFile({"--library", lib, "--delete-original", in + c.name});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find(c.cause), std::string::npos) << run.out;
    EXPECT_EQ(CountHolding(in, c.bytes), 1) << run.out;
    stdfs::remove_all(in);
  }
}

}  // namespace
}  // namespace tomeshift
