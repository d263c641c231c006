// Faults only Linux lets a test bring about for real: a file system that
// fills up, read-only and immutable places, folders root cannot see into once
// it gives up its override, names that are not UTF-8, and the process killed
// in the middle of a drop.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "filing/drop/book_folder.h"
#include "filing/drop/drop.h"
#include "filing/drop/filing_result.h"
#include "filing/journal/drop_journal.h"
#include "filing/journal/undo_drop.h"
#include "platform/fs.h"
#include "platform/linux/utf8_path.h"
#include "platform/utf8.h"
#include "testing/child_program_posix.h"
#include "testing/filing_fixture.h"
#include "testing/filing_fixture_posix.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::BooksOfDroppedItem;

namespace stdfs = std::filesystem;
using posix::PathFromBytes;
using posix::PathToBytes;
using testing::Fb2;
using testing::Junk;
using testing::ReadBytes;
using testing::Utf8;
using testing::WriteBytes;

// --- Running filing in a child that the fault applies to alone ---

void PutString(std::string& out, const std::u16string& s) {
  // The length is a count of UTF-16 units, not bytes: a string of 5 units goes out as a 4-byte 5
  // and then 10 bytes. Writer and reader are the same program on either side of a fork, so the
  // machine's own byte order serves for both.
  const auto n = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t));
}

// Takes one string written by PutString off the front of the view. It returns false when the
// length or the units are cut short; the length may then be gone from the view already, so the
// caller has to stop instead of trying again.
bool TakeString(std::string_view& in, std::u16string& s) {
  std::uint32_t n;
  if (in.size() < sizeof n) return false;
  // Copied instead of read through a cast pointer, as the length can lie at any offset: in the
  // first record InChild writes, one flag byte precedes it, which puts it at offset 1.
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n * sizeof(char16_t)) return false;
  s.resize(n);
  std::memcpy(s.data(), in.data(), n * sizeof(char16_t));
  in.remove_prefix(n * sizeof(char16_t));
  return true;
}

// Runs work in a forked child after prepare (which applies the fault to the
// child only) and hands back the child's filing results.
std::vector<FilingResult> InChild(const std::function<void()>& prepare,
                                  const std::function<std::vector<FilingResult>()>& work) {
  // Without a pipe the result is empty. Callers check the number of results before they index into
  // them, so this fails the test there.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The child starts with a copy of this process's memory, so work can use what it captured by
  // reference. What it changes in memory is lost with it; what it does to files stays, and the
  // parent checks that afterwards.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Has to come before work and only on this side of the fork: a lowered hard limit or a
    // capability given up would otherwise stay with the test program for all later tests.
    prepare();
    std::string out;
    // One record is a byte '1' or '0' followed by path, reason and copyPath. The parent reads them
    // in the same order, so the two loops must change together. Other fields of FilingResult do
    // not cross and keep their defaults in the parent.
    for (const auto& r : work()) {
      out += r.filed ? '1' : '0';
      PutString(out, r.path);
      PutString(out, r.reason);
      PutString(out, r.copyPath);
    }
    // A pipe may take fewer bytes than it is offered, so the rest is written again from where the
    // last write ended. Exit code 3 makes the parent's check of the status fail.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child with more to send than the pipe holds would block in
  // write, and waitpid would never return. The end comes only once every writing end is closed,
  // which is why the parent has closed its own copy first.
  std::string in;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    in.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Catches a child that was killed as well as one that left with code 3 (write failed), 4 or 5
  // (capabilities not read or not set). It does not end the function, so the results that did
  // arrive are still handed back.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish";
  std::vector<FilingResult> results;
  std::string_view view = in;
  // A record cut off in the middle is dropped, not handed back half filled, so callers see a
  // shorter list.
  while (!view.empty()) {
    FilingResult r;
    r.filed = view[0] == '1';
    view.remove_prefix(1);
    if (!TakeString(view, r.path) || !TakeString(view, r.reason) || !TakeString(view, r.copyPath))
      break;
    results.push_back(std::move(r));
  }
  return results;
}

// Root passes every permission check; without these capabilities the mode
// bits count for it as for anyone.
void GiveUpRootOverride() {
  // Version 3 of the interface spreads the capabilities over two 32-bit words, hence the array of
  // two; a header with the old single word would not match it. Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(4);
  // Word and bit come from the number: CAP_LINUX_IMMUTABLE is 9, so word 0, bit 9. Clearing the
  // permitted bit too means the process cannot raise the capability again, so this belongs in the
  // prepare step of InChild and nowhere else. CAP_FOWNER is among them because it would let the
  // child change the mode of files it does not own.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LINUX_IMMUTABLE}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(5);
}

// Reads the flags first and changes one bit, so that the other flags of the file or folder
// survive. False means that it could not be opened or that the file system or the process's rights
// do not allow the flag; tests use that to skip.
bool SetImmutable(const std::string& path, bool on) {
  // Reading is enough for the ioctl, and it is the only way that works throughout: a folder cannot
  // be opened for writing, nor can a file that is already immutable, which must still be opened
  // here to clear its flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A file system mounted for one test and detached afterwards.
class Mount {
 public:
  // The target is set only after a successful mount, so a failed one unmounts nothing. MNT_DETACH
  // takes the mount out of the tree at once even if something in it is still open, where a plain
  // unmount would fail as busy.
  ~Mount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool Tmpfs(const std::string& target, const std::string& options) {
    return Done(target, ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()));
  }
  // Takes two calls because Linux ignores the read-only flag while making a bind mount; only the
  // remount applies it. Done has noted the target after the first call, so the destructor detaches
  // the bind even if the second one fails.
  bool ReadOnlyBind(const std::string& target) {
    if (!Done(target, ::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)))
      return false;
    return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
           0;
  }
  const std::string& error() const { return error_; }

 private:
  // Reads errno straight after the mount call, before anything else can overwrite it, and keeps
  // the text for the message of a skipped test.
  bool Done(const std::string& target, int r) {
    if (r != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    target_ = target;
    return true;
  }
  std::string target_, error_;
};

// Paths here are bytes, as the faults are made to them.
class PosixFaultTest : public testing::PosixFilingTest {
 protected:
  // An immutable entry cannot be deleted and a mount point cannot be removed while mounted, so
  // both are undone before the base class has its turn. The flags go first, while the mounts their
  // paths may lead through are still there.
  void TearDown() override {
    for (const auto& path : immutable_) SetImmutable(path, false);
    mounts_.clear();
    PosixFilingTest::TearDown();
  }

  // Puts a book into the source folder and returns its path in the UTF-16 form that filing takes.
  // The folder's name already ends in a slash, as does the library's, so names are simply
  // appended.
  std::u16string Drop(const std::string& name, const std::string& bytes) {
    WriteBytes(sourceBytes_ + name, bytes);
    return PathFromBytes(sourceBytes_ + name);
  }

  // Notes the path only once the flag is set, so TearDown clears what this test set. A path noted
  // twice does no harm: clearing a cleared flag changes nothing.
  bool Immutable(const std::string& path) {
    if (!SetImmutable(path, true)) return false;
    immutable_.push_back(path);
    return true;
  }
  // Each Mount lives behind a pointer, so the reference stays valid when the vector grows. Held by
  // value, growth would copy the mounts and destroy the old ones, and their destructors would
  // unmount the targets in mid-test.
  Mount& NewMount() { return *mounts_.emplace_back(std::make_unique<Mount>()); }

  // Every file in the library is a whole book and no unfinished copy is left.
  void ExpectOnlyWholeBooks(const std::set<std::string>& books, const std::string& what) {
    // Looks for temporary names below the whole root, the source folder included, but compares
    // contents only for paths that begin with the library's. A book counts as whole when its bytes
    // equal one of the set, so the set must name every book that may be there, not those that must
    // be.
    for (const auto& file : testing::FilesBelow(root_)) {
      EXPECT_FALSE(testing::IsTemporaryName(file)) << what << ": " << file;
      if (file.string().rfind(libraryBytes_, 0) == 0) {
        EXPECT_TRUE(books.count(testing::ReadBytes(file).value_or("")))
            << what << ": part of a book " << file;
      }
    }
  }
  // Reads the book at r.path, where filing says the original now is, so a book that was renamed
  // before the failure still has to be whole under its new name.
  void ExpectNotFiled(const FilingResult& r, const std::string& bytes, const std::string& what) {
    EXPECT_FALSE(r.filed) << what;
    EXPECT_FALSE(r.reason.empty()) << what;
    EXPECT_EQ(ReadBytes(PathToBytes(r.path)), bytes) << what << ": the book is not whole";
  }
  void ExpectFiled(const FilingResult& r, const std::string& bytes, const std::string& what) {
    EXPECT_TRUE(r.filed) << what << ": " << Utf8(r.reason);
    // copyPath is looked at only for a filed book; otherwise the failure above has already told
    // the reason.
    if (r.filed) {
      EXPECT_EQ(ReadBytes(PathToBytes(r.copyPath)), bytes) << what;
    }
  }

  std::vector<std::string> immutable_;
  std::vector<std::unique_ptr<Mount>> mounts_;
};

// --- A destination that fills up ---

TEST_F(PosixFaultTest, LibraryThatFillsUpDuringTheCopy) {
  if (!NewMount().Tmpfs(libraryBytes_, "size=256k")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << mounts_.back()->error()
                 << "); LibraryOverTheFileSizeLimit stands in for a full disk";
  }
  std::cout << "full disk: a 256 KiB tmpfs as the library" << std::endl;
  // The sizes are chosen against 256 KiB: 150 fits; a second 150 would make 300 and does not; 300
  // would not fit even an empty disk; 20 fits beside the first, and even two copies of it make
  // only 190.
  const std::string fits = Fb2(
      {.authors = {{.first = u"A", .last = u"Fits"}}, .title = u"T", .body = Junk(150 * 1024, 1)});
  const std::string overflows = Fb2({.authors = {{.first = u"B", .last = u"Overflows"}},
                                     .title = u"T",
                                     .body = Junk(150 * 1024, 2)});
  const std::string tooBig = Fb2({.authors = {{.first = u"C", .last = u"TooBig"}},
                                  .title = u"T",
                                  .body = Junk(300 * 1024, 3)});
  const std::string small = Fb2(
      {.authors = {{.first = u"D", .last = u"Small"}}, .title = u"T", .body = Junk(20 * 1024, 4)});
  const std::set<std::string> books{fits, overflows, tooBig, small};

  ExpectFiled(testing::FileInDrop(Drop("1.fb2", fits), Library(), {.deleteOriginal = true}), fits,
              "fits");
  // The two ways to run out: room for a part of the book beside the first one, and a book larger
  // than the whole disk. Both run with deleteOriginal set, so the check on r.path also shows that
  // a failed copy does not cost the original.
  for (const auto* bytes : {&overflows, &tooBig}) {
    struct statvfs before, after;
    ::statvfs(libraryBytes_.c_str(), &before);
    const auto r = testing::FileInDrop(Drop("2.fb2", *bytes), Library(), {.deleteOriginal = true});
    ::statvfs(libraryBytes_.c_str(), &after);
    ExpectNotFiled(r, *bytes, "does not fit");
    // The unfinished copy gave its space back.
    EXPECT_EQ(after.f_bfree, before.f_bfree);
    ExpectOnlyWholeBooks(books, "does not fit");
  }
  // Run after the two failures to show that a full disk is no lasting state: the next book that
  // fits is filed.
  ExpectFiled(testing::FileInDrop(Drop("3.fb2", small), Library(),
                                  {.copyToMisc = true, .deleteOriginal = true}),
              small, "small after");
  ExpectOnlyWholeBooks(books, "after");
}

TEST_F(PosixFaultTest, LibraryThatFillsMidDropStopsTheDrop) {
  if (!NewMount().Tmpfs(libraryBytes_, "size=2m")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << mounts_.back()->error() << ")";
  }
  // A drop ten times the library's room: the first book that finds no room
  // stops the drop; none is left renamed and not filed.
  constexpr int kBooks = 200;
  std::set<std::string> books;
  std::vector<std::u16string> paths;
  for (int i = 0; i < kBooks; ++i) {
    // 200 bodies of 100 KiB come to about 19.5 MiB against 2 MiB, so around 20 books can be filed.
    // Title and junk differ with i, which keeps the books apart: none is a duplicate that would
    // need no room.
    const std::string book = Fb2({.authors = {{.first = u"A", .last = u"Many"}},
                                  .title = u"T" + testing::FromFsPath(std::to_string(i)),
                                  .body = Junk(100 * 1024, 10 + i)});
    paths.push_back(Drop(std::to_string(i) + ".fb2", book));
    books.insert(book);
  }
  struct Lines : DropSink {
    std::vector<DropLine> lines;
    void Line(const DropLine& line) override { lines.push_back(line); }
  } sink;
  // Never set, so if the drop ends early it does so because of the library and not because it was
  // asked to.
  const std::atomic<bool> stop{false};
  const DropSummary summary = FileDrop(paths, Library(), {.deleteOriginal = true}, sink, stop);
  EXPECT_TRUE(summary.libraryFailed);
  ASSERT_FALSE(sink.lines.empty());
  // The stop is reported as the last line: that copying stopped, the reason with what to do about
  // it, and the number of books left untouched, which has to agree with the summary.
  const std::u16string last = sink.lines.back().text;
  EXPECT_NE(last.find(u"копирование остановлено: "), std::u16string::npos) << Utf8(last);
  EXPECT_NE(last.find(u"нет места — освободите место на диске библиотеки"), std::u16string::npos)
      << Utf8(last);
  EXPECT_NE(last.find(u"; не тронуто книг: " + tomeshift::Decimal(summary.notReached)),
            std::u16string::npos)
      << Utf8(last);
  EXPECT_GT(summary.notReached, 0);
  // Filed books are in the library, their originals gone; every other one
  // is where it was, under its own name.
  int filed = 0;
  // Complete() adds 1 for each book wholly done. The count is then checked from both sides:
  // without copyToMisc each such book is one file in the library, and one file fewer in the source
  // folder.
  for (const DropLine& line : sink.lines) filed += line.result.Complete();
  EXPECT_GT(filed, 0);
  EXPECT_EQ(static_cast<int>(testing::FilesBelow(libraryBytes_).size()), filed);
  std::size_t own = 0;
  for (const auto& file : testing::FilesBelow(sourceBytes_)) {
    // The books were dropped as 0.fb2 to 199.fb2, while a rename by author would begin with the
    // name Many. A leading M therefore gives away a book that was renamed and then not filed.
    EXPECT_TRUE(file.filename().string().front() != 'M') << "renamed and not filed: " << file;
    ++own;
  }
  EXPECT_EQ(own, static_cast<std::size_t>(kBooks - filed));
  ExpectOnlyWholeBooks(books, "library full mid-drop");
}

// The journal's disk fills mid-drop: no original goes that its journal may
// not know of, and the undo brings back every one that went.
TEST_F(PosixFaultTest, JournalThatFillsKeepsTheOriginalsItCannotRecord) {
  // The journal gets a small disk of its own, while the library and the source folder stay on the
  // ordinary one. Only the journal can run out of room, so books can still be copied when it does.
  const std::string stateBytes = root_ + "/state";
  stdfs::create_directories(stateBytes);
  if (!NewMount().Tmpfs(stateBytes, "size=256k,mode=0700")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << mounts_.back()->error() << ")";
  }
  const std::u16string state = PathFromBytes(stateBytes + "/tomeshift/");
  // 256 KiB over 2000 books leaves about 131 bytes for each, so a journal that writes more than
  // that per book must fill up on the way. The bodies are small as only the number of books
  // matters here.
  constexpr int kBooks = 2000;
  std::set<std::string> books;
  std::vector<std::u16string> paths;
  for (int i = 0; i < kBooks; ++i) {
    const std::string book = Fb2({.authors = {{.first = u"A", .last = u"Many"}},
                                  .title = u"T" + testing::FromFsPath(std::to_string(i)),
                                  .body = Junk(512, 10 + i)});
    paths.push_back(Drop(std::to_string(i) + ".fb2", book));
    books.insert(book);
  }
  struct Lines : DropSink {
    std::vector<DropLine> lines;
    void Line(const DropLine& line) override { lines.push_back(line); }
  } sink;
  const std::atomic<bool> stop{false};
  // Declared outside the block because the undo needs it after the journal object is gone.
  std::u16string id;
  {
    // Let go when it goes, as when the program ends.
    DropJournal journal;
    ASSERT_TRUE(journal.Start(state, Library(), {.deleteOriginal = true}));
    const DropSummary summary = FileDrop(paths, Library(), {.deleteOriginal = true}, sink, stop,
                                         DropTuning::ForThisHost(), &journal);
    journal.End(true);
    // Without this the test could pass with a journal that had room for everything. The next check
    // makes sure of the other half: some books were entered before it filled, so there is
    // something to undo.
    ASSERT_TRUE(journal.Failed()) << "the journal never filled";
    EXPECT_GT(summary.marked, 0);
    id = journal.Id();
  }
  std::size_t kept = 0;
  for (const DropLine& line : sink.lines) {
    // Picks the lines saying that the drop journal was not written. For each of them the line must
    // be marked as failed and the original must still be a file at the path the result gives.
    if (line.text.find(u"журнал сброса не записан") == std::u16string::npos) continue;
    ++kept;
    EXPECT_TRUE(line.failed) << Utf8(line.text);
    EXPECT_FALSE(line.result.originalDeleted) << Utf8(line.text);
    EXPECT_EQ(fs::KindOf(line.result.path), fs::EntryKind::File) << Utf8(line.text);
  }
  EXPECT_GT(kept, 0u);

  std::size_t notBack = 0;
  const std::atomic<bool> noStop{false};
  // The callback adds 1 for each line of the undo that failed, so a refusal of the whole undo and
  // the failure of a single book are told apart.
  ASSERT_EQ(UndoDrop(
                state, id, [&](const UndoLine& line) { notBack += line.failed; }, {}, noStop),
            UndoRefusal::None);
  EXPECT_EQ(notBack, 0u);
  // Every book is in the drop folder again, whole: those the journal knew
  // of under their own names, the rest as the drop left them.
  std::set<std::string> there;
  // Compared by content and not by name, since books the journal could not record may still bear
  // the name the drop gave them.
  for (const auto& file : testing::FilesBelow(sourceBytes_))
    there.insert(ReadBytes(file).value_or(""));
  EXPECT_EQ(there, books);
}

TEST_F(PosixFaultTest, LibraryOverTheFileSizeLimit) {
  // RLIMIT_FSIZE with SIGXFSZ ignored: write() fails with EFBIG in the child.
  const std::string big = Fb2(
      {.authors = {{.first = u"A", .last = u"Big"}}, .title = u"T", .body = Junk(200 * 1024, 5)});
  const std::string small = Fb2(
      {.authors = {{.first = u"B", .last = u"Small"}}, .title = u"T", .body = Junk(10 * 1024, 6)});
  const std::u16string bigPath = Drop("big.fb2", big), smallPath = Drop("small.fb2", small);
  const auto results = InChild(
      [] {
        // 64 KiB lies between the two books: the body of 200 KiB runs into it on the way, the one
        // of 10 KiB never does. It limits each file, not their sum, so the second book is filed
        // although the first has failed before it.
        const rlimit limit{64 * 1024, 64 * 1024};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
      },
      [&] {
        // Copied, as from another volume: a move writes no bytes.
        return std::vector<FilingResult>{
            testing::FileInDrop(bigPath, Library(), {.deleteOriginal = true}, false),
            testing::FileInDrop(smallPath, Library(), {.deleteOriginal = true}, false)};
      });
  ASSERT_EQ(results.size(), 2u);
  ExpectNotFiled(results[0], big, "over the limit");
  ExpectFiled(results[1], small, "under the limit");
  ExpectOnlyWholeBooks({big, small}, "file size limit");
}

// --- Places that cannot be written ---

TEST_F(PosixFaultTest, ReadOnlyLibraryKeepsEveryBook) {
  // Three needs are told apart: a new author needs a folder made, another book by a known author
  // needs a file made in an existing folder, and a book filed before needs nothing written.
  const std::string filedBefore =
      Fb2({.authors = {{.first = u"A", .last = u"Known"}}, .title = u"T", .body = "known"});
  const std::string newAuthor =
      Fb2({.authors = {{.first = u"A", .last = u"New"}}, .title = u"T", .body = "new"});
  const std::string knownAuthor =
      Fb2({.authors = {{.first = u"A", .last = u"Known"}}, .title = u"Other", .body = "other"});
  WriteBytes(libraryBytes_ + "Known A/ Known A. T.fb2", filedBefore);
  // The known book also lies in the folder that copyToMisc files into, so it counts as already
  // there in both rounds of the inner loop.
  WriteBytes(libraryBytes_ + "_Разное/Known A. T.fb2", filedBefore);
  const testing::Tree library = testing::ReadTree(libraryBytes_);

  // The bind mount refuses writes even to root, so filing can run in this process. Mode bits stop
  // root only after it gives up its override, which must happen in a child.
  const struct {
    const char* how;
    bool inChild;
  } ways[] = {
      {.how = "read-only bind mount", .inChild = false},
      {.how = "mode 0555 without root's override", .inChild = true},
  };
  for (const auto& way : ways) {
    // A machine that allows no mounts loses only this way; the loop goes on to the mode bits
    // instead of skipping the test.
    if (!way.inChild && !NewMount().ReadOnlyBind(libraryBytes_)) {
      std::cout << "read-only library: no bind mount here (" << mounts_.back()->error()
                << "), mode bits only" << std::endl;
      continue;
    }
    if (way.inChild) {
      // The read-only mount must be gone first: through it the chmod calls below would fail, and
      // the modes would stay as they were.
      mounts_.clear();
      ::chmod(libraryBytes_.c_str(), 0555);
      ::chmod((libraryBytes_ + "Known A").c_str(), 0555);
      ::chmod((libraryBytes_ + "_Разное").c_str(), 0555);
    }
    for (bool toMisc : {false, true}) {
      // Written anew in each round, as filing may have renamed or deleted them in the round
      // before. That happens in the parent, before the child gives up anything.
      const std::u16string dropped[] = {Drop("new.fb2", newAuthor), Drop("known.fb2", knownAuthor),
                                        Drop("again.fb2", filedBefore)};
      const auto file = [&] {
        std::vector<FilingResult> out;
        for (const auto& path : dropped)
          out.push_back(
              testing::FileInDrop(path, Library(), {.copyToMisc = toMisc, .deleteOriginal = true}));
        return out;
      };
      const auto results = way.inChild ? InChild(GiveUpRootOverride, file) : file();
      const std::string what = std::string(way.how) + (toMisc ? " misc" : "");
      ASSERT_EQ(results.size(), 3u) << what;
      ExpectNotFiled(results[0], newAuthor, what + ", new author");
      ExpectNotFiled(results[1], knownAuthor, what + ", new book of a known author");
      // Its copy is already there: filed, and only then may the original go.
      ExpectFiled(results[2], filedBefore, what + ", filed before");
      EXPECT_EQ(testing::Differences(library, testing::ReadTree(libraryBytes_)), "") << what;
    }
    ::chmod(libraryBytes_.c_str(), 0755);
    ::chmod((libraryBytes_ + "Known A").c_str(), 0755);
    ::chmod((libraryBytes_ + "_Разное").c_str(), 0755);
  }
}

TEST_F(PosixFaultTest, FoldersThatCannotBeListed) {
  const std::string
      book = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "book"}),
      hidden = Fb2({.authors = {{.first = u"C", .last = u"D"}}, .title = u"T", .body = "hidden"});
  stdfs::create_directories(libraryBytes_ + "B A");
  // For a folder, write and search without read (0300) let a file be made by name though the names
  // cannot be listed, so the book is filed. Search alone (0100) reaches known names but makes
  // none, and 0000 allows nothing.
  const struct {
    mode_t authorFolder;
    bool filed;
  } cases[] = {
      {.authorFolder = 0000, .filed = false},
      {.authorFolder = 0300, .filed = true},
      {.authorFolder = 0100, .filed = false},
  };
  for (const auto& c : cases) {
    const std::u16string path = Drop("x.fb2", book);
    ::chmod((libraryBytes_ + "B A").c_str(), c.authorFolder);
    const auto results = InChild(GiveUpRootOverride, [&] {
      return std::vector<FilingResult>{testing::FileInDrop(path, Library(), {})};
    });
    ::chmod((libraryBytes_ + "B A").c_str(), 0755);
    // The mode is printed in decimal: 0300 shows as 192 and 0100 as 64.
    const std::string what = "author folder mode " + std::to_string(c.authorFolder);
    ASSERT_EQ(results.size(), 1u) << what;
    if (c.filed)
      ExpectFiled(results[0], book, what);
    else
      ExpectNotFiled(results[0], book, what);
    ExpectOnlyWholeBooks({book}, what);
    // A fresh author folder for each mode. Otherwise the copy filed under 0300 would still be
    // there under 0100, and that case would no longer test whether a new file can be made.
    stdfs::remove_all(libraryBytes_ + "B A");
    stdfs::create_directories(libraryBytes_ + "B A");
    stdfs::remove_all(sourceBytes_);
  }

  // A dropped folder with a folder inside that cannot be listed: the rest is filed.
  WriteBytes(root_ + "/drop/visible.fb2", book);
  WriteBytes(root_ + "/drop/closed/hidden.fb2", hidden);
  ::chmod((root_ + "/drop/closed").c_str(), 0000);
  // Lists the folder and files what it finds in one piece, so that the listing too runs inside the
  // child, where the modes count. It serves both for the closed inner folder and for the closed
  // drop.
  const auto fileDrop = [&] {
    std::vector<FilingResult> out;
    for (const auto& b : BooksOfDroppedItem(PathFromBytes(root_ + "/drop"), Library()))
      out.push_back(testing::FileInDrop(b, Library(), {.deleteOriginal = true}));
    return out;
  };
  const auto results = InChild(GiveUpRootOverride, fileDrop);
  ::chmod((root_ + "/drop/closed").c_str(), 0755);
  // The closed folder gives a line of its own, marked: it was not filed.
  ASSERT_EQ(results.size(), 2u);
  // The folder that could not be listed comes back among the books under its own path, and filing
  // it yields the reason that the folder cannot be read for want of access. It is thereby reported
  // and not passed over.
  EXPECT_FALSE(results[0].filed);
  EXPECT_EQ(PathToBytes(results[0].path), root_ + "/drop/closed");
  EXPECT_EQ(results[0].reason, u"папка не читается: нет доступа");
  ExpectFiled(results[1], book, "beside a closed folder");
  EXPECT_EQ(ReadBytes(root_ + "/drop/closed/hidden.fb2"), hidden);

  // A dropped folder that cannot be listed at all.
  ::chmod((root_ + "/drop").c_str(), 0000);
  const auto closed = InChild(GiveUpRootOverride, fileDrop);
  ::chmod((root_ + "/drop").c_str(), 0755);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].filed);
  EXPECT_EQ(closed[0].reason, u"папка не читается: нет доступа");
}

TEST_F(PosixFaultTest, UnreadableBookIsLeftExactlyAsItIs) {
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "unreadable"});
  const std::u16string path = Drop("locked.fb2", book);
  ::chmod(PathToBytes(path).c_str(), 0000);
  // Runs on the same file twice: the first round must leave it untouched for the second to find it
  // at the same path with the same mode.
  for (bool deleteOriginal : {false, true}) {
    const auto results = InChild(GiveUpRootOverride, [&] {
      return std::vector<FilingResult>{
          testing::FileInDrop(path, Library(), {.deleteOriginal = deleteOriginal})};
    });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].filed);
    EXPECT_EQ(results[0].reason, u"файл не читается: нет доступа");
    EXPECT_EQ(results[0].path, path);
    // stat needs search permission on the folders above but none on the file, so it can confirm
    // that a file of mode 0000 is still in place. The mask 07777 leaves the permission bits and
    // drops the file type.
    struct stat st;
    ASSERT_EQ(::stat(PathToBytes(path).c_str(), &st), 0) << "renamed or deleted";
    EXPECT_EQ(st.st_mode & 07777, 0u) << "its mode was changed";
    EXPECT_TRUE(stdfs::is_empty(libraryBytes_)) << "something was made in the library";
  }
  ::chmod(PathToBytes(path).c_str(), 0644);
  EXPECT_EQ(ReadBytes(PathToBytes(path)), book);
}

TEST_F(PosixFaultTest, FailedDeleteIsMarked) {
  const std::string book =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "pinned folder"});
  const std::u16string path = Drop("book.fb2", book);
  // In an immutable folder no entry can be added, renamed or removed, yet the files in it can
  // still be read. That fails the delete and leaves the copy possible.
  if (!Immutable(sourceBytes_)) GTEST_SKIP() << "this file system has no immutable flag";
  // Neither renamed nor deleted in an immutable folder; the copy is made.
  const auto r = testing::FileInDrop(path, Library(), {.deleteOriginal = true});
  // A book can be filed and still carry a reason. Its list line then differs from the bare path,
  // so the original left behind does not go unnoticed.
  EXPECT_TRUE(r.filed);
  EXPECT_EQ(r.reason, u"оригинал не удалён: нет доступа");
  EXPECT_NE(ListLine(r), r.path);
  EXPECT_EQ(ReadBytes(PathToBytes(path)), book);
}

TEST_F(PosixFaultTest, LinksChangeOnlyThemselves) {
  const std::string
      book = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "linked"}),
      other = Fb2({.authors = {{.first = u"C", .last = u"D"}}, .title = u"T", .body = "other"});
  // The real file lies outside the source folder and is read-only, so a rename, a delete or a
  // change of mode that went through the link would show on it.
  const std::string target = root_ + "/elsewhere/ro.fb2";
  WriteBytes(target, book);
  ::chmod(target.c_str(), 0444);
  for (bool deleteOriginal : {false, true}) {
    const std::string link = sourceBytes_ + "link.fb2";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const auto r =
        testing::FileInDrop(PathFromBytes(link), Library(), {.deleteOriginal = deleteOriginal});
    ExpectFiled(r, book, deleteOriginal ? "link, delete" : "link");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u) << "the linked book's mode was changed";
    EXPECT_EQ(ReadBytes(target), book);
    // The link itself was renamed, and with delete it alone went.
    EXPECT_EQ(::lstat(PathToBytes(r.path).c_str(), &st) == 0, !deleteOriginal);
    // The lstat above looks at the link itself, where stat would follow it. It fills st only if
    // the link is still there, hence the condition.
    if (!deleteOriginal) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // Both sides start afresh for the second round: a copy left in the library would make the book
    // a known one. The source folder is made again by hand because symlink creates no missing
    // folders.
    stdfs::remove_all(libraryBytes_);
    stdfs::remove_all(sourceBytes_);
    stdfs::create_directories(sourceBytes_);
  }

  // A link inside a dropped folder to a folder outside it is not followed.
  WriteBytes(root_ + "/outside/book.fb2", other);
  WriteBytes(root_ + "/drop/own.fb2", book);
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (root_ + "/drop/out").c_str()), 0);
  const auto books = BooksOfDroppedItem(PathFromBytes(root_ + "/drop"), Library());
  EXPECT_EQ(books, std::vector<std::u16string>{PathFromBytes(root_ + "/drop/own.fb2")});
  // This also fills the library again, which the loop left removed: it makes the author folder B A
  // that the link in the next part points to.
  for (const auto& b : books) testing::FileInDrop(b, Library(), {.deleteOriginal = true});
  EXPECT_EQ(ReadBytes(root_ + "/outside/book.fb2"), other);

  // A link to an author folder, dropped: its books are filed already.
  const testing::Tree before = testing::ReadTree(libraryBytes_);
  ASSERT_EQ(::symlink((libraryBytes_ + "B A").c_str(), (root_ + "/author").c_str()), 0);
  const auto again = BooksOfDroppedItem(PathFromBytes(root_ + "/author"), Library());
  // The link is seen for what it leads to: one item comes back, and filing it is refused because
  // the folder is in the library. The tree taken before must then match, so nothing was filed into
  // itself.
  ASSERT_EQ(again.size(), 1u);
  const auto r = testing::FileInDrop(again[0], Library(), {});
  EXPECT_FALSE(r.filed);
  EXPECT_EQ(r.reason, u"папка в библиотеке");
  EXPECT_EQ(testing::Differences(before, testing::ReadTree(libraryBytes_)), "");
}

TEST_F(PosixFaultTest, ImmutableTargetsBooksAndFolders) {
  const std::string
      book = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "mine"}),
      other = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "other"});
  // The very name that filing gives a book with this author and title, leading space included, so
  // the drop below is bound to meet it.
  const std::string target = libraryBytes_ + "B A/ B A. T.fb2";
  WriteBytes(target, book);
  if (!Immutable(target)) GTEST_SKIP() << "this file system has no immutable flag";

  // The same book at an immutable target: it cannot be replaced, but it is there.
  auto r = testing::FileInDrop(Drop("1.fb2", book), Library(), {.deleteOriginal = true});
  ExpectFiled(r, book, "same book, immutable target");
  // The result names the copy that was already there, and with that the original may be deleted
  // although nothing new was written.
  EXPECT_EQ(r.copyPath, PathFromBytes(target));
  EXPECT_FALSE(stdfs::exists(PathToBytes(r.path)));

  // Another book at an immutable target goes to the next name.
  SetImmutable(target, false);
  // The flag had to come off first, since an immutable file cannot be opened for writing; it goes
  // back on before the next drop.
  WriteBytes(target, other);
  Immutable(target);
  r = testing::FileInDrop(Drop("2.fb2", book), Library(), {});
  ExpectFiled(r, book, "other book, immutable target");
  // The taken name gets a number before the extension, and the book that held it keeps its bytes.
  EXPECT_EQ(r.copyPath, PathFromBytes(libraryBytes_ + "B A/ B A. T (2).fb2"));
  EXPECT_EQ(ReadBytes(target), other);

  // An immutable book can be neither renamed nor deleted: it stays, and is filed.
  const std::string pinned =
      Fb2({.authors = {{.first = u"E", .last = u"F"}}, .title = u"Pinned", .body = "pinned"});
  const std::u16string pinnedPath = Drop("pinned.fb2", pinned);
  ASSERT_TRUE(Immutable(PathToBytes(pinnedPath)));
  r = testing::FileInDrop(pinnedPath, Library(), {.copyToMisc = true, .deleteOriginal = true});
  ExpectFiled(r, pinned, "immutable book");
  // With the rename refused, the result must give the old path, not the name the book would have
  // had.
  EXPECT_EQ(r.path, pinnedPath);
  EXPECT_EQ(ReadBytes(PathToBytes(pinnedPath)), pinned);

  // An immutable author folder takes no copy.
  ASSERT_TRUE(Immutable(libraryBytes_ + "B A"));
  const std::string third =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"Third", .body = "third"});
  r = testing::FileInDrop(Drop("3.fb2", third), Library(), {.deleteOriginal = true});
  ExpectNotFiled(r, third, "immutable folder");
  ExpectOnlyWholeBooks({book, other, pinned, third}, "immutable");
}

// --- Names that are not UTF-8 ---

TEST_F(PosixFaultTest, NamesThatAreNotUtf8) {
  const std::string utf8 =
      Fb2({.authors = {{.first = u"Антон", .last = u"Чехов"}}, .title = u"Сад", .body = "utf8"});
  // Windows-1251 without a declaration: decoded as the single-byte default.
  const std::string cp1251 = Fb2({.authors = {{.last = u"Чехов"}},
                                  .title = u"Сад 2",
                                  .encoding = testing::Encoding::Windows1251,
                                  .declared = false});
  // Bytes FF and C0 occur in no valid UTF-8, and ED B2 80 would spell U+DC80, a surrogate that
  // UTF-8 does not allow. The odd bytes are put in turn into the book's name, its folder and the
  // library. The expected name comes from the header alone, with _ for a missing first name.
  const struct {
    const char* what;
    std::string folder, name, library, bytes, expectedName;
  } cases[] = {
      {.what = "book name",
       .folder = "in-a",
       .name = "\xFF\xFE.fb2",
       .library = "lib/",
       .bytes = utf8,
       .expectedName = "Чехов Антон. Сад.fb2"},
      {.what = "folder name",
       .folder = "in-\xE9\xFF",
       .name = "book.fb2",
       .library = "lib/",
       .bytes = utf8,
       .expectedName = "Чехов Антон. Сад.fb2"},
      {.what = "library name",
       .folder = "in-b",
       .name = "book.fb2",
       .library = "lib-\xC0\xAF/",
       .bytes = utf8,
       .expectedName = "Чехов Антон. Сад.fb2"},
      {.what = "header in windows-1251",
       .folder = "in-\xC0",
       .name = "\xE1.fb2",
       .library = "lib/",
       .bytes = cp1251,
       .expectedName = "Чехов _. Сад 2.fb2"},
      {.what = "book name that looks like an escape",
       .folder = "in-c",
       .name = "\xED\xB2\x80.fb2",
       .library = "lib/",
       .bytes = utf8,
       .expectedName = "Чехов Антон. Сад.fb2"},
  };
  for (const auto& c : cases) {
    // The library is not cleared between rounds or between cases that share it, so the same book
    // arrives there again. It has to end at the same name each time; a numbered one would fail the
    // check on the copy's ending.
    for (bool toMisc : {false, true}) {
      const std::string what = std::string(c.what) + (toMisc ? " misc" : "");
      const std::string folder = root_ + "/" + c.folder + "/";
      WriteBytes(folder + c.name, c.bytes);
      const auto r =
          testing::FileInDrop(PathFromBytes(folder + c.name),
                              PathFromBytes(root_ + "/" + c.library), {.copyToMisc = toMisc});
      ExpectFiled(r, c.bytes, what);
      // Only the last part of the path may change. The folder's bytes have to come back exactly as
      // given, after the way to UTF-16 and back.
      EXPECT_EQ(PathToBytes(r.path), folder + c.expectedName) << what;
      EXPECT_EQ(ReadBytes(folder + c.expectedName), c.bytes) << what;
      const std::string copy = PathToBytes(r.copyPath);
      EXPECT_EQ(copy.rfind(root_ + "/" + c.library, 0), 0u) << what;
      // Only the ending is compared because the copy's folder and the start of its name depend on
      // where it is filed: in an author folder the name begins with a space.
      EXPECT_EQ(copy.substr(copy.size() - c.expectedName.size()), c.expectedName) << what;
      stdfs::remove_all(folder);
    }
  }
}

}  // namespace
}  // namespace tomeshift
