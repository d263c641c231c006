/*
 * Files books for the tests through FileItems, keeps the line it reports in a FirstLineSink, and
 * shows what a filing did to the disk. FileBook runs with the host's tuning and no journal, while
 * FileInDrop sets its own tuning and wraps the run in a journal. Trees read by ReadTree before and
 * after a filing go to Differences, which turns them into text for a failure message.
 * FilingTest::SetUp has to run before the other fixture methods, because it sets the separator and
 * folder strings they build on.
 */
#include "testing/filing_fixture.h"

#include <atomic>
#include <system_error>

#include "filing/drop/book_folder.h"
#include "filing/drop/drop.h"
#include "filing/drop/drop_internal.h"
#include "filing/journal/drop_journal.h"
#include "platform/fs.h"
#include "platform/ignore.h"
#include "platform/state_files.h"
#include "platform/temporary_name.h"

namespace tomeshift::testing {

namespace stdfs = std::filesystem;

FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      DropOptions options) {
  FirstLineSink keep;
  const std::atomic<bool> never{false};
  FileItems({droppedPath}, libraryRoot, options, keep, never, DropTuning::ForThisHost(), false,
            nullptr);
  return keep.result;
}

std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot) {
  // Whatever KindOf answers other than Folder is passed on as not a folder.
  return BooksOfDroppedItem(item, libraryRoot, fs::KindOf(item) == fs::EntryKind::Folder);
}

std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot, bool isFolder) {
  std::vector<std::u16string> books;
  Ignore(WalkDroppedItem(item, libraryRoot, isFolder,
                         [&books](std::u16string book, bool) {
                           books.push_back(std::move(book));
                           return true;
                         }),
         "every book is taken: the walk ends only at its end");
  return books;
}

FilingResult FileInDrop(const std::u16string& path, const std::u16string& libraryRoot,
                        DropOptions options, bool movesIn) {
  FirstLineSink keep;
  DropTuning tuning;
  // Set by hand rather than by ForThisHost, so these values stay the same on every machine that
  // runs the tests.
  tuning.movesIn = movesIn;
  tuning.readAhead = 16;
  tuning.batch = 2;
  DropJournal journal;
  // EXPECT, because ASSERT returns without a value and does not compile in a function that returns
  // one.
  EXPECT_TRUE(journal.Start(fs::StateFolder(), libraryRoot, options)) << "no journal";
  const std::atomic<bool> never{false};
  // The path is a book as a listing found it: not walked again.
  const DropSummary summary =
      FileItems({path}, libraryRoot, options, keep, never, tuning, false, &journal);
  // Either a stopped drop or a failed library makes this false.
  journal.End(!summary.stopped && !summary.libraryFailed);
  EXPECT_TRUE(keep.kept) << "no line for " << Utf8(path);
  return keep.result;
}

Tree ReadTree(const stdfs::path& root) {
  Tree tree;
  std::error_code error;
  // A missing root sets error at once and gives an empty tree. An error part way ends the walk,
  // and the tree holds what was read until then.
  for (auto it = stdfs::recursive_directory_iterator(root, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    TreeEntry entry;
    // This follows links, so a link to a folder is entered as a folder, although the walk does not
    // go into it.
    entry.folder = it->is_directory();
    // The marker keeps an unreadable file apart from an empty or a missing one. A file unreadable
    // in both trees compares as unchanged.
    if (!entry.folder) entry.content = ReadBytes(it->path()).value_or("<unreadable>");
    tree[stdfs::relative(it->path(), root).u16string()] = std::move(entry);
  }
  return tree;
}

std::string Differences(const Tree& before, const Tree& after) {
  std::string out;
  // With a and b before, and b with other bytes and c after, the text is "removed: a", "changed:
  // b", "created: c". A rename therefore shows as one removal and one creation, and a file
  // replaced by a folder of the same name as a change.
  for (const auto& [path, entry] : before) {
    const auto it = after.find(path);
    if (it == after.end())
      out += "removed: " + Utf8(path) + "\n";
    else if (!(it->second == entry))
      out += "changed: " + Utf8(path) + "\n";
  }
  for (const auto& [path, entry] : after)
    if (!before.count(path)) out += "created: " + Utf8(path) + "\n";
  return out;
}

std::vector<stdfs::path> FilesBelow(const stdfs::path& root) {
  std::vector<stdfs::path> files;
  std::error_code error;
  // As in ReadTree, an error ends the walk quietly with a shorter list.
  for (auto it = stdfs::recursive_directory_iterator(root, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error))
    if (!it->is_directory()) files.push_back(it->path());
  return files;
}

bool IsTemporaryName(const stdfs::path& path) {
  // ".tomeshift-<pid>-<counter>[-<hash>].part" (Linux) or ".tmp" (Windows),
  // exactly.
  const std::u16string name = path.filename().u16string();
  // Zero means the name does not match. Both endings are tried on every host.
  return fs::PidOfTemporaryName<char16_t>(name, u".tomeshift-", u".part") != 0 ||
         fs::PidOfTemporaryName<char16_t>(name, u".tomeshift-", u".tmp") != 0;
}

void FilingTest::SetUp() {
  // First, because PathOf needs the temporary folder the base makes.
  TempFolderTest::SetUp();
  sep_ = std::u16string(1, fs::Separator());
  source_ = PathOf(u"in") + sep_;
  library_ = PathOf(u"lib") + sep_;
  // Only the drop folder is made here; the library folder does not exist until something creates
  // it.
  stdfs::create_directories(ToFsPath(source_));
}

std::u16string FilingTest::Drop(const std::u16string& name, std::string_view bytes) const {
  WriteBytes(ToFsPath(source_ + name), bytes);
  return source_ + name;
}

FilingResult FilingTest::File(const std::u16string& path, DropOptions options) const {
  return FileBook(path, library_, options);
}

std::map<std::u16string, std::string> FilingTest::Files() const {
  std::map<std::u16string, std::string> files;
  // Unlike ReadTree, this walk throws on an error instead of ending early, and it leaves folders
  // out.
  for (const auto& e : stdfs::recursive_directory_iterator(RootPath()))
    if (e.is_regular_file())
      files[stdfs::relative(e.path(), RootPath()).u16string()] = *ReadBytes(e.path());
  return files;
}

std::u16string FilingTest::Rel(std::initializer_list<std::u16string> parts) const {
  std::u16string out;
  // The separator goes in only once out holds something: with "/", the parts a, b give "a/b", and
  // an empty first part adds nothing.
  for (const auto& p : parts) out += (out.empty() ? u"" : sep_) + p;
  return out;
}

}  // namespace tomeshift::testing
