// The file-system service on real files, the same expectations on every host.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/utf8.h"
#include "testing/links.h"
#include "testing/test_support.h"

namespace tomeshift::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::MakeFolderLink;
using testing::MakeHardLink;
using testing::ReadBytes;
using testing::ToFsPath;
using testing::WriteBytes;

// The helpers take names relative to the test's folder and lead them through PathOf and ToFsPath,
// because the service takes UTF-16 strings where the standard library takes its own path type. The
// tests arrange and inspect files with these helpers, and pass PathOf results to the service
// itself.
class FsTest : public testing::TempFolderTest {
 protected:
  void Write(const std::u16string& relative, std::string_view bytes) {
    WriteBytes(ToFsPath(PathOf(relative)), bytes);
  }
  // Rewrites the file unless the host refuses a writer while it is open.
  bool WriteIfLetIn(const std::u16string& relative, std::string_view bytes) {
    // Opening with trunc already empties the file, so being let in changes it even before the
    // write. A refused open leaves the stream failed: write and close then do nothing and good()
    // gives false.
    std::ofstream out(ToFsPath(PathOf(relative)), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The close comes before good() because it flushes the stream's buffer; a write that fails
    // only then would otherwise be reported as done.
    out.close();
    return out.good();
  }
  // An empty optional never equals a string, so comparing the result with literal bytes also
  // demands that the file could be read.
  std::optional<std::string> Read(const std::u16string& relative) {
    return ReadBytes(ToFsPath(PathOf(relative)));
  }
  // Every entry name of a folder below the root ("" for the root itself),
  // to see that nothing was left behind.
  std::set<std::u16string> NamesIn(const std::u16string& relative = u"") {
    // A set, because the order of directory_iterator is unspecified. The iterator skips the dot
    // entries, and it throws for a folder that is missing, which fails the test.
    std::set<std::u16string> names;
    for (const auto& e : stdfs::directory_iterator(ToFsPath(PathOf(relative))))
      names.insert(e.path().filename().u16string());
    return names;
  }
};

using Names = std::set<std::u16string>;

// The last two rows differ in what is missing, the name alone or already its folder. Windows
// reports these as two different errors, and both have to come out as Missing.
TEST_F(FsTest, KindOfTellsFilesFoldersAndNothing) {
  Write(u"book.fb2", "x");
  stdfs::create_directory(ToFsPath(PathOf(u"folder")));
  const struct {
    std::u16string relative;
    EntryKind kind;
  } cases[] = {
      {.relative = u"book.fb2", .kind = EntryKind::File},
      {.relative = u"folder", .kind = EntryKind::Folder},
      {.relative = u"missing.fb2", .kind = EntryKind::Missing},
      {.relative = u"missing/book.fb2", .kind = EntryKind::Missing},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(PathOf(c.relative)), c.kind) << ToFsPath(c.relative);
}

// An occupied name, by a file or by a folder, must be told apart from every other failure:
// TargetExists against Failed. Whatever the result, what was there before a rename that did not
// happen has to be there after it.
TEST_F(FsTest, RenameNeverReplaces) {
  enum class Target { Free, File, Folder, InMissingFolder };
  const struct {
    const char* name;
    bool sourceExists;
    Target target;
    MoveResult result;
  } cases[] = {
      {.name = "free target",
       .sourceExists = true,
       .target = Target::Free,
       .result = MoveResult::Moved},
      {.name = "target is a file",
       .sourceExists = true,
       .target = Target::File,
       .result = MoveResult::TargetExists},
      {.name = "target is a folder",
       .sourceExists = true,
       .target = Target::Folder,
       .result = MoveResult::TargetExists},
      {.name = "target folder missing",
       .sourceExists = true,
       .target = Target::InMissingFolder,
       .result = MoveResult::Failed},
      {.name = "source missing",
       .sourceExists = false,
       .target = Target::Free,
       .result = MoveResult::Failed},
  };
  // Each case gets a folder of its own, r0 to r4, so that what one case leaves behind cannot
  // occupy the target of the next.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string dir = u"r" + Decimal(round++);
    stdfs::create_directory(ToFsPath(PathOf(dir)));
    const std::u16string from = dir + u"/old.fb2";
    std::u16string to = dir + u"/new.fb2";
    if (c.sourceExists) Write(from, "book");
    // The bytes differ from the source's "book", so a rename that replaced the target would show
    // when it is read back.
    if (c.target == Target::File) Write(to, "other");
    if (c.target == Target::Folder) stdfs::create_directory(ToFsPath(PathOf(to)));
    // Only the path is changed here and the folder is not made; the last check of the round sees
    // that the rename did not make it either.
    if (c.target == Target::InMissingFolder) to = dir + u"/missing/new.fb2";

    EXPECT_EQ(RenameNoReplace(PathOf(from), PathOf(to)), c.result);

    // A move must carry the bytes over and free the old name. After any other result the source
    // must be intact, unless the case had none to begin with.
    if (c.result == MoveResult::Moved) {
      EXPECT_EQ(Read(to), "book");
      EXPECT_EQ(KindOf(PathOf(from)), EntryKind::Missing);
    } else if (c.sourceExists) {
      EXPECT_EQ(Read(from), "book");
    }
    if (c.target == Target::File) {
      EXPECT_EQ(Read(to), "other");
    } else if (c.target == Target::Folder) {
      EXPECT_EQ(KindOf(PathOf(to)), EntryKind::Folder);
    } else if (c.target == Target::InMissingFolder) {
      EXPECT_EQ(KindOf(PathOf(dir + u"/missing")), EntryKind::Missing);
    }
  }
}

// All four pairs of target present or not and replace asked or not. Only a present target without
// replace keeps its old bytes; the source stays as it was in each case.
TEST_F(FsTest, CopyReplacesOnlyWhenAsked) {
  const struct {
    bool targetExists;
    bool replace;
    CopyResult result;
    const char* targetAfter;
  } cases[] = {
      {.targetExists = false,
       .replace = false,
       .result = CopyResult::Copied,
       .targetAfter = "new book"},
      {.targetExists = false,
       .replace = true,
       .result = CopyResult::Copied,
       .targetAfter = "new book"},
      {.targetExists = true,
       .replace = false,
       .result = CopyResult::TargetExists,
       .targetAfter = "old copy"},
      {.targetExists = true,
       .replace = true,
       .result = CopyResult::Copied,
       .targetAfter = "new book"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.targetExists) + " replace " +
                 ::testing::PrintToString(c.replace));
    // Starts each case from an empty library folder. In the first round there is nothing to
    // remove, which remove_all takes as no error.
    stdfs::remove_all(RootPath() / "lib");
    Write(u"book.fb2", "new book");
    stdfs::create_directory(RootPath() / "lib");
    if (c.targetExists) Write(u"lib/copy.fb2", "old copy");

    EXPECT_EQ(CopyFileWhole(PathOf(u"book.fb2"), PathOf(u"lib/copy.fb2"), {.replace = c.replace}),
              c.result);

    EXPECT_EQ(Read(u"lib/copy.fb2"), c.targetAfter);
    EXPECT_EQ(Read(u"book.fb2"), "new book");
    // No temporary name stays behind.
    EXPECT_EQ(NamesIn(u"lib"), Names{u"copy.fb2"});
  }
}

TEST_F(FsTest, CopyKeepsModificationTime) {
  Write(u"book.fb2", "book");
  // Whole seconds: every host stores those exactly.
  const auto past = std::chrono::time_point_cast<std::chrono::seconds>(
      stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  // The time is set 400 days back, so a copy that merely got the time of its making could not
  // match it by chance.
  stdfs::last_write_time(ToFsPath(PathOf(u"book.fb2")), past);

  ASSERT_EQ(CopyFileWhole(PathOf(u"book.fb2"), PathOf(u"copy.fb2"), {.replace = true}),
            CopyResult::Copied);
  EXPECT_EQ(stdfs::last_write_time(ToFsPath(PathOf(u"copy.fb2"))), past);
}

// The open handle belongs to the file and not to its name, so it must stay usable for the copy
// after the rename. The copy is then given the new name along with the old handle.
TEST_F(FsTest, OpenBookIsRenamedAndCopiedWhileOpen) {
  // Filing reads the header, renames the book and copies it, all from one open.
  Write(u"book.fb2", std::string(100 * 1024, 'x') + "end");
  ReadOnlyFile book;
  ASSERT_TRUE(book.Open(PathOf(u"book.fb2")));
  char head[16];
  // This moves the read position to 16. The copy below must still hold all 102403 bytes from the
  // file's start, which the comparison with the renamed book shows.
  ASSERT_EQ(book.Read(head, sizeof head), sizeof head);

  ASSERT_EQ(RenameNoReplace(PathOf(u"book.fb2"), PathOf(u"Renamed.fb2")), MoveResult::Moved);
  ASSERT_TRUE(CreateFolder(PathOf(u"lib")));
  ASSERT_EQ(
      CopyFileWhole(book, PathOf(u"Renamed.fb2"), PathOf(u"lib/copy.fb2"), {.replace = false}),
      CopyResult::Copied);
  EXPECT_EQ(
      CopyFileWhole(book, PathOf(u"Renamed.fb2"), PathOf(u"lib/copy.fb2"), {.replace = false}),
      CopyResult::TargetExists);
  book.Close();
  EXPECT_EQ(Read(u"lib/copy.fb2"), Read(u"Renamed.fb2"));
  // With the book removed, only lib may be left in the root, so the next check also shows that no
  // temporary was left beside the book.
  EXPECT_TRUE(RemoveFile(PathOf(u"Renamed.fb2")));
  EXPECT_EQ(NamesIn(), (Names{u"lib"}));
  EXPECT_EQ(NamesIn(u"lib"), (Names{u"copy.fb2"}));
}

// A small book is read whole at its open; what it then reads and copies must
// be the file as it lay, and a change after that read must still fail its copy.
TEST_F(FsTest, BookHeldWholeReadsAndCopiesAsItLies) {
  // 13 + 5000 + 14 = 5027 bytes. The limit one below it, 5026, must refuse the book, while 64 KiB
  // leaves ample room.
  const std::string content = "<FictionBook>" + std::string(5000, 'x') + "</FictionBook>";
  const auto past = std::chrono::time_point_cast<std::chrono::seconds>(
      stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  const struct {
    const char* what;
    bool changedAfterHeld;
  } cases[] = {{"as it lies", false}, {"saved anew after it was read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string lib = PathOf(u"lib");
    stdfs::remove_all(ToFsPath(lib));
    ASSERT_TRUE(CreateFolder(lib));
    Write(u"book.fb2", content);
    // Set anew in each round, since the write above renews it. The later rewrite keeps the size at
    // 5027 bytes, so the size cannot give it away; the time can, because it jumps by 400 days and
    // so differs however coarsely the file system stores times.
    stdfs::last_write_time(ToFsPath(PathOf(u"book.fb2")), past);
    ReadOnlyFile book;
    ASSERT_TRUE(book.Open(PathOf(u"book.fb2")));
    // Larger than the limit: not held, and nothing read.
    EXPECT_FALSE(book.HoldWhole(content.size() - 1));
    book.HoldWhole(64 * 1024);

    std::string got;
    // A buffer that does not divide the size: 5027 is 718 times 7 and 1 over, so the end of the
    // book falls inside a buffer and the last bytes come as a short read before the 0 that ends
    // the loop.
    char buffer[7];
    while (const std::size_t n = book.Read(buffer, sizeof buffer)) got.append(buffer, n);
    EXPECT_EQ(got, content);
    // The loop above left the position at the end, so going back to the start must make the same
    // bytes readable again.
    ASSERT_TRUE(book.Seek(0));
    ASSERT_EQ(book.Read(buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), "<Fict");
    char tail[15];
    // Starts at 5013 and asks for 15 bytes where 14 are left: a read across the end gives what
    // there is. The read at 5027 itself, just below, gives 0.
    ASSERT_EQ(book.ReadAt(static_cast<std::int64_t>(content.size()) - 14, tail, sizeof tail), 14u);
    EXPECT_EQ(std::string(tail, 14), "</FictionBook>");
    EXPECT_EQ(book.ReadAt(static_cast<std::int64_t>(content.size()), tail, sizeof tail), 0u);

    // Where an open book keeps writers out (Windows), it cannot change.
    const bool changed =
        c.changedAfterHeld && WriteIfLetIn(u"book.fb2", std::string(content.size(), 'y'));
    FolderHandle into;
    ASSERT_TRUE(into.Open(lib));
    const CopyOutcome copied = CopyFileWhole(book, PathOf(u"book.fb2"), into, u"copy.fb2",
                                             {.replace = false, .durable = false});
    book.Close();
    // False in the first round, and also in the second where the host refused the writer. The book
    // is then unchanged and an ordinary copy is expected, with the old time kept.
    if (changed) {
      EXPECT_EQ(copied, CopyResult::Failed);
      // The outcome compares with a CopyResult and also carries the reason. Here it must name the
      // change, and the empty folder shows that neither the target nor a temporary was left.
      EXPECT_EQ(copied.error, Error::Changed);
      EXPECT_EQ(NamesIn(u"lib"), Names{});
    } else {
      ASSERT_EQ(copied, CopyResult::Copied);
      EXPECT_EQ(Read(u"lib/copy.fb2"), content);
      EXPECT_EQ(stdfs::last_write_time(ToFsPath(PathOf(u"lib/copy.fb2"))), past);
    }
  }
}

// A book that grew between its open and the read of it whole is not held:
// the size the open saw is no longer the book.
TEST_F(FsTest, BookGrownSinceItsOpenIsNotHeld) {
  Write(u"book.fb2", "<FictionBook></FictionBook>");
  ReadOnlyFile book;
  ASSERT_TRUE(book.Open(PathOf(u"book.fb2")));
  WriteIfLetIn(u"book.fb2", "<FictionBook>more</FictionBook>");
  EXPECT_FALSE(book.HoldWhole(64 * 1024));
}

// With durable off the copy has to meet the same expectations as the other copies: same bytes,
// same modification time, a taken name refused and left alone, and no temporary behind.
TEST_F(FsTest, CopyLeftToWriteBackIsTheSameCopy) {
  Write(u"book.fb2", "book");
  const auto past = std::chrono::time_point_cast<std::chrono::seconds>(
      stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  stdfs::last_write_time(ToFsPath(PathOf(u"book.fb2")), past);
  Write(u"taken.fb2", "old copy");

  EXPECT_EQ(
      CopyFileWhole(PathOf(u"book.fb2"), PathOf(u"copy.fb2"), {.replace = false, .durable = false}),
      CopyResult::Copied);
  EXPECT_EQ(CopyFileWhole(PathOf(u"book.fb2"), PathOf(u"taken.fb2"),
                          {.replace = false, .durable = false}),
            CopyResult::TargetExists);
  EXPECT_EQ(Read(u"copy.fb2"), "book");
  EXPECT_EQ(Read(u"taken.fb2"), "old copy");
  EXPECT_EQ(stdfs::last_write_time(ToFsPath(PathOf(u"copy.fb2"))), past);
  EXPECT_EQ(NamesIn(), (Names{u"book.fb2", u"copy.fb2", u"taken.fb2"}));
}

TEST_F(FsTest, FailedCopyLeavesNothing) {
  Write(u"book.fb2", "book");
  stdfs::create_directory(RootPath() / "folder");
  // A file inside makes the folder worth guarding: a failed replace that emptied or removed it
  // would show in the check of its names.
  Write(u"folder/inside.txt", "x");
  const struct {
    const char* name;
    std::u16string from;
    std::u16string to;
    bool replace;
    CopyResult result;
  } cases[] = {
      {.name = "target folder missing",
       .from = u"book.fb2",
       .to = u"missing/copy.fb2",
       .replace = true,
       .result = CopyResult::Failed},
      {.name = "source missing",
       .from = u"gone.fb2",
       .to = u"copy.fb2",
       .replace = true,
       .result = CopyResult::Failed},
      {.name = "source missing, no replace",
       .from = u"gone.fb2",
       .to = u"copy.fb2",
       .replace = false,
       .result = CopyResult::Failed},
      {.name = "source is a folder",
       .from = u"folder",
       .to = u"copy.fb2",
       .replace = true,
       .result = CopyResult::Failed},
      // The bytes are copied before the target turns out to be a folder.
      {.name = "target is a folder",
       .from = u"book.fb2",
       .to = u"folder",
       .replace = true,
       .result = CopyResult::Failed},
      {.name = "target is a folder, no replace",
       .from = u"book.fb2",
       .to = u"folder",
       .replace = false,
       .result = CopyResult::TargetExists},
  };
  // The cases share one set of files, which works only because each must leave everything as it
  // found it. The full list of the root would show a stray copy.fb2, a created "missing" folder or
  // a temporary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyFileWhole(PathOf(c.from), PathOf(c.to), {.replace = c.replace}), c.result);
    EXPECT_EQ(NamesIn(), (Names{u"book.fb2", u"folder"}));
    EXPECT_EQ(NamesIn(u"folder"), Names{u"inside.txt"});
    EXPECT_EQ(Read(u"book.fb2"), "book");
  }
}

// The rows depend on their order: the second "new" fails only because the first one made it.
// Parents are not made along the way, and a file that has the name is a failure too.
TEST_F(FsTest, CreateFolderMakesExactlyOne) {
  Write(u"file", "x");
  const struct {
    std::u16string relative;
    bool created;
  } cases[] = {
      {.relative = u"new", .created = true},
      {.relative = u"new", .created = false},  // exists now
      {.relative = u"with separator/", .created = true},
      {.relative = u"missing/child", .created = false},
      {.relative = u"file", .created = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToFsPath(c.relative));
    EXPECT_EQ(static_cast<bool>(CreateFolder(PathOf(c.relative))), c.created);
  }
  // Looks at the disk after all rows, since the returned values alone would not show a parent made
  // by mistake or a file turned into a folder.
  EXPECT_EQ(KindOf(PathOf(u"new")), EntryKind::Folder);
  EXPECT_EQ(KindOf(PathOf(u"with separator")), EntryKind::Folder);
  EXPECT_EQ(KindOf(PathOf(u"missing")), EntryKind::Missing);
  EXPECT_EQ(KindOf(PathOf(u"file")), EntryKind::File);
}

TEST_F(FsTest, IsSameFileComparesIdentityNotContent) {
  Write(u"a.fb2", "same");
  Write(u"b.fb2", "same");
  EXPECT_TRUE(IsSameFile(PathOf(u"a.fb2"), PathOf(u"a.fb2")));
  EXPECT_FALSE(IsSameFile(PathOf(u"a.fb2"), PathOf(u"b.fb2")));
  EXPECT_FALSE(IsSameFile(PathOf(u"a.fb2"), PathOf(u"missing.fb2")));
  // A path that leads to nothing is not even the same file as itself: equal strings must not be
  // enough for a yes.
  EXPECT_FALSE(IsSameFile(PathOf(u"missing.fb2"), PathOf(u"missing.fb2")));
}

TEST_F(FsTest, IsSameFileSeesHardLinks) {
  Write(u"a.fb2", "book");
  if (!MakeHardLink(PathOf(u"a.fb2"), PathOf(u"link.fb2"))) GTEST_SKIP() << "no hard links here";
  EXPECT_TRUE(IsSameFile(PathOf(u"a.fb2"), PathOf(u"link.fb2")));
}

// A book read ahead may be another name of the library copy a copy replaces:
// the replace must not hang on whether that name happens to be open.
TEST_F(FsTest, CopyReplacesATargetWhoseOtherNameIsOpen) {
  stdfs::create_directory(RootPath() / "lib");
  Write(u"lib/copy.fb2", "old copy");
  if (!MakeHardLink(PathOf(u"lib/copy.fb2"), PathOf(u"link.fb2")))
    GTEST_SKIP() << "no hard links here";
  Write(u"book.fb2", "new book");
  ReadOnlyFile link;
  ASSERT_TRUE(link.Open(PathOf(u"link.fb2")));

  EXPECT_EQ(CopyFileWhole(PathOf(u"book.fb2"), PathOf(u"lib/copy.fb2"), {.replace = true}),
            CopyResult::Copied);
  EXPECT_EQ(Read(u"lib/copy.fb2"), "new book");
  // The name must now lead to a new file. Had the copy written its bytes into the old one, both
  // names would still share it and link.fb2 would have changed as well.
  EXPECT_FALSE(IsSameFile(PathOf(u"lib/copy.fb2"), PathOf(u"link.fb2")));
  char buffer[16];
  // Read fills the buffer before the string is built from it, because a constructor's arguments
  // are evaluated before it runs. The handle opened before the replace must still see the old
  // bytes.
  EXPECT_EQ(std::string(buffer, link.Read(buffer, sizeof buffer)), "old copy");
  link.Close();
  EXPECT_EQ(Read(u"link.fb2"), "old copy");
  // The old name's file went with its last handle; no temporary stays.
  EXPECT_EQ(NamesIn(u"lib"), Names{u"copy.fb2"});
}

TEST_F(FsTest, ReadOnlyFileReadsWholeFile) {
  // The escape \x96 would take in any hex digits that follow it; here the "<" ends it. A text
  // starting with a letter from a to f would need the literal split at that place.
  const std::string content = "<?xml version=\"1.0\"?>\n<FictionBook>\xD0\x96</FictionBook>\n";
  Write(u"book.fb2", content);
  ReadOnlyFile file;
  ASSERT_TRUE(file.Open(PathOf(u"book.fb2")));
  // Others may read the book while it is open.
  EXPECT_EQ(Read(u"book.fb2"), content);

  std::string got;
  char buffer[7];
  while (const std::size_t n = file.Read(buffer, sizeof buffer)) got.append(buffer, n);
  EXPECT_EQ(got, content);
  // The end is no one-time answer: reading again gives 0 again. After Close a read also gives 0,
  // so a loop like the one above ends at once on a closed file.
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
}

// Linux lets a folder be opened for reading, so there a successful open by the system is not
// enough and Open has to refuse the folder itself.
TEST_F(FsTest, ReadOnlyFileRefusesMissingFilesAndFolders) {
  stdfs::create_directory(RootPath() / "folder");
  for (const std::u16string relative : {u"missing.fb2", u"folder"}) {
    SCOPED_TRACE(ToFsPath(relative));
    ReadOnlyFile file;
    EXPECT_FALSE(file.Open(PathOf(relative)));
    EXPECT_FALSE(file.IsOpen());
  }
  // Trying to read never creates the file.
  EXPECT_EQ(NamesIn(), Names{u"folder"});
}

// What the listing tests compare of an entry. A folder gets the size -1 in both the expected and
// the seen value, so the tests expect nothing of the size reported for one.
struct Seen {
  bool isFolder;
  std::int64_t size;
  bool operator==(const Seen&) const = default;
};
using Listing = std::map<std::u16string, Seen>;

// GoogleTest finds this by the type's namespace and uses it in failure messages; without it a Seen
// would be printed as raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << (s.isFolder ? "folder" : "file") << " " << s.size;
}

// Reads the listing to its end, so it can be used once per opening. A name given twice fails the
// test here, as the map would otherwise silently keep only the first.
Listing ListAll(FolderListing& listing) {
  Listing seen;
  FolderEntry entry;
  while (listing.Next(entry)) {
    const Seen s{entry.isFolder, entry.isFolder ? -1 : entry.size};
    EXPECT_TRUE(seen.emplace(listing.EntryName(), s).second) << "listed twice";
  }
  return seen;
}

TEST_F(FsTest, FolderListingGivesNamesSizesAndFolders) {
  Write(u"book.fb2", "12345");
  Write(u"empty", "");
  // 70000 does not fit in 16 bits: a size cut to them would come out as 4464. The name also checks
  // that letters outside ASCII survive.
  Write(u"Жук.fb2", std::string(70000, 'x'));
  Write(u".hidden", "ab");
  Write(u"author/inner.fb2", "abc");
  // create_directory makes only the last folder of a path, so author must exist by now, from the
  // write above.
  stdfs::create_directory(RootPath() / "author" / "deeper");

  FolderListing root;
  ASSERT_TRUE(root.OpenRoot(Root()));
  FolderEntry entry;
  Listing seen;
  bool openedChild = false;
  while (root.Next(entry)) {
    seen.emplace(root.EntryName(), Seen{entry.isFolder, entry.isFolder ? -1 : entry.size});
    if (root.EntryName() != u"author") continue;
    // The child opens from the parent's current entry, mid-walk.
    FolderListing child;
    ASSERT_TRUE(child.OpenChild(root));
    EXPECT_EQ(ListAll(child), (Listing{{u"inner.fb2", {false, 3}}, {u"deeper", {true, -1}}}));
    EXPECT_NE(child.Identity(), root.Identity());
    openedChild = true;
  }
  EXPECT_TRUE(openedChild);
  // The root's list is checked after the child was opened and read in mid-walk, so an entry lost
  // or repeated because of that would show.
  EXPECT_EQ(seen, (Listing{{u"book.fb2", {false, 5}},
                           {u"empty", {false, 0}},
                           {u"Жук.fb2", {false, 70000}},
                           {u".hidden", {false, 2}},
                           {u"author", {true, -1}}}));
  // Once Next has returned false there is no current entry, and the name must not remain that of
  // the last one.
  EXPECT_EQ(root.EntryName(), u"");
}

TEST_F(FsTest, FolderListingOfAFolderBiggerThanOneRead) {
  // Long names, so the entries fill many reads of the listing.
  Listing expected;
  // 60 letters of two UTF-8 bytes each and up to four digits make at most 124 bytes, within the
  // 255 that Linux file systems commonly allow. The 1500 names come to over 180000 bytes together.
  const std::u16string stem(60, u'Ж');
  for (int i = 0; i < 1500; ++i) {
    const std::u16string name = stem + Decimal(i);
    // Sizes run from 0 to 6 in turn, so number 10 has 3 bytes; a size paired with a neighbour's
    // name would not match.
    Write(name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    expected[name] = {false, i % 7};
  }
  stdfs::create_directory(RootPath() / "sub");
  expected[u"sub"] = {true, -1};
  FolderListing root;
  ASSERT_TRUE(root.OpenRoot(Root()));
  EXPECT_EQ(ListAll(root), expected);
}

TEST_F(FsTest, FolderListingOfEmptyMissingAndFile) {
  Write(u"file.fb2", "x");
  stdfs::create_directory(RootPath() / "empty");
  FolderListing empty;
  ASSERT_TRUE(empty.OpenRoot(PathOf(u"empty/")));
  // An empty list also shows that the dot entries are not passed on.
  EXPECT_EQ(ListAll(empty), Listing{});

  for (const std::u16string relative : {u"missing/", u"file.fb2/"}) {
    SCOPED_TRACE(ToFsPath(relative));
    FolderListing listing;
    EXPECT_FALSE(listing.OpenRoot(PathOf(relative)));
    FolderEntry entry;
    // After a failed open Next must simply give nothing, so a loop over the listing ends at once.
    EXPECT_FALSE(listing.Next(entry));
  }
}

// Two separate openings of one folder must agree, while siblings, and a folder and its parent,
// must differ.
TEST_F(FsTest, FolderIdentityStaysOneThroughEveryPath) {
  stdfs::create_directory(RootPath() / "a");
  stdfs::create_directory(RootPath() / "b");
  FolderListing first, again, a, b;
  ASSERT_TRUE(first.OpenRoot(Root()));
  ASSERT_TRUE(again.OpenRoot(Root()));
  ASSERT_TRUE(a.OpenRoot(PathOf(u"a/")));
  ASSERT_TRUE(b.OpenRoot(PathOf(u"b/")));
  EXPECT_EQ(first.Identity(), again.Identity());
  EXPECT_NE(a.Identity(), b.Identity());
  EXPECT_NE(a.Identity(), first.Identity());
}

TEST_F(FsTest, LinkBackToAncestorShowsAncestorsIdentity) {
  stdfs::create_directory(RootPath() / "author");
  if (!MakeFolderLink(Root(), PathOf(u"author/loop"))) GTEST_SKIP() << "no links to folders here";
  // Not every host can take a link cycle apart by removing the folders.
  struct Unlink {
    // The destructor also runs when an ASSERT leaves the test early. Being declared before the
    // listings, this object is destroyed after them, so the link is removed only once they are
    // gone.
    std::u16string path;
    ~Unlink() { testing::RemoveFolderLink(path); }
  } unlink{PathOf(u"author/loop")};
  FolderListing root;
  ASSERT_TRUE(root.OpenRoot(Root()));
  FolderListing author;
  FolderEntry entry;
  // The root holds nothing but author, and author nothing but the link, so a single Next on each
  // gives the entry wanted.
  ASSERT_TRUE(root.Next(entry));
  ASSERT_EQ(root.EntryName(), u"author");
  ASSERT_TRUE(author.OpenChild(root));
  ASSERT_TRUE(author.Next(entry));
  EXPECT_EQ(author.EntryName(), u"loop");
  // The link counts as a folder, so a walk would enter it and go round: root, author, loop, author
  // and so on. The equal identity below is what lets a walk notice that it is back at an ancestor.
  EXPECT_TRUE(entry.isFolder);
  FolderListing loop;
  ASSERT_TRUE(loop.OpenChild(author));
  EXPECT_EQ(loop.Identity(), root.Identity());
}

}  // namespace
}  // namespace tomeshift::fs
