/*
 * Checks the filing of one book on real files in a temporary folder: the file is renamed in place
 * after its header, copied into the library and, if asked, deleted at its old place. The two flags
 * passed to FileBook choose the shared folder over the author's folder and the deletion of the
 * original. Many tests compare the whole tree of files and contents afterwards, so a stray or lost
 * file fails them too. The later ones cover name clashes, books dropped from inside the library,
 * and refusals after which the book must still be there.
 */
#include "filing/file_book.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadBytes;
using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;

// The body does not affect the name, so two books with different bodies clash by name while
// differing in content. The texts go in unescaped, so they must not hold < or &.
std::string Book(std::u16string_view first, std::u16string_view last, std::u16string_view title,
                 std::string_view body = "text") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook><description><title-info>\n"
         "<author><first-name>" +
         Utf8(first) + "</first-name><last-name>" + Utf8(last) +
         "</last-name></author>\n<book-title>" + Utf8(title) +
         "</book-title>\n</title-info>"
         "</description><body><p>" +
         std::string(body) + "</p></body></FictionBook>\n";
}

class FileBookTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    sep_ = std::u16string(1, fs::Separator());
    // Both folder paths end in a separator, so names are appended to them directly, and FileBook
    // receives its library in that form.
    source_ = PathOf(u"in") + sep_;
    library_ = PathOf(u"library") + sep_;
    // Only the source folder is made here. The library does not exist yet, so FileBook has to
    // create it, and a test can see whether a refused file left it missing.
    stdfs::create_directories(ToFsPath(source_));
  }

  std::u16string Drop(const std::u16string& name, const std::string& bytes) {
    const std::u16string path = source_ + name;
    WriteBytes(ToFsPath(path), bytes);
    return path;
  }

  // Every file below the temporary folder, relative, with its content.
  std::map<std::u16string, std::string> Tree() const {
    // Folders leave no entry of their own, so a test that cares about an empty folder has to check
    // it separately.
    std::map<std::u16string, std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(RootPath()))
      if (e.is_regular_file())
        files[stdfs::relative(e.path(), RootPath()).u16string()] = *ReadBytes(e.path());
    return files;
  }

  // Builds the keys that Tree uses: in and x.fb2 give in/x.fb2, or in\x.fb2 on Windows.
  std::u16string Rel(std::initializer_list<std::u16string> parts) const {
    std::u16string out;
    for (const auto& p : parts) out += (out.empty() ? u"" : sep_) + p;
    return out;
  }

  std::u16string sep_, source_, library_;
};

TEST_F(FileBookTest, RenamesInPlaceAndCopiesIntoTheAuthorFolder) {
  const std::string bytes = Book(u"Лев", u"Толстой", u"Война и мир: том 1");
  const auto r = FileBook(Drop(u"book.fb2", bytes), library_, false, false);
  const std::u16string name = u"Толстой Лев. Война и мир  том 1.fb2";
  EXPECT_TRUE(r.Filed) << Utf8(r.Reason);
  EXPECT_EQ(r.Path, source_ + name);
  // In an author folder the copy's name starts with a space, which the renamed original does not
  // have. The colon of the title became a space, hence the two spaces in the middle of the name.
  EXPECT_EQ(r.CopyPath, library_ + u"Толстой Лев" + sep_ + u" " + name);
  // A filed book is listed by its path alone; a refused one gets more text, as tested further
  // down.
  EXPECT_EQ(ListLine(r), r.Path);
  const auto tree = Tree();
  EXPECT_EQ(tree, (std::map<std::u16string, std::string>{
                      {Rel({u"in", name}), bytes},
                      {Rel({u"library", u"Толстой Лев", u" " + name}), bytes}}));
}

// In the shared folder the name has no leading space. The original is gone, so the copy is the
// only file in the tree.
TEST_F(FileBookTest, OptionsChooseTheSharedFolderAndDeleteTheOriginal) {
  const std::string bytes = Book(u"Anna", u"Fenwood", u"Quiet House");
  const auto r = FileBook(Drop(u"a.fb2", bytes), library_, true, true);
  EXPECT_TRUE(r.Filed);
  EXPECT_EQ(Tree(), (std::map<std::u16string, std::string>{
                        {Rel({u"library", u"_Разное", u"Fenwood Anna. Quiet House.fb2"}), bytes}}));
}

// When the header gives nothing, the extension decides. Files ending in .fb2, .fb2.zip or .fbz,
// also in capitals, are filed under the name they came with, and without a leading space. The
// others are left where they are, even if deletion was asked for.
TEST_F(FileBookTest, FileWhoseHeaderGivesNothingKeepsItsName) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not text at all";
  const std::string empty = "<?xml version=\"1.0\"?><FictionBook><body/></FictionBook>";
  const struct {
    const char* what;
    std::u16string name;
    std::string bytes;
    bool toMisc;
    // Empty: left alone, not a book. Else the copy's place below the library.
    std::u16string copy;
  } cases[] = {
      {"a photo", u"photo.jpg", jpeg, false, u""},
      {"a text without extension", u"README", "just text", false, u""},
      {"a PDF into the shared folder", u"paper.pdf", "%PDF-1.4", true, u""},
      {"an empty book", u"empty.fb2", empty, false, Rel({u"noauthor _", u"empty.fb2"})},
      {"a broken book in capitals", u"BROKEN.FB2", "<FictionBook", false,
       Rel({u"noauthor _", u"BROKEN.FB2"})},
      {"a broken zipped book", u"z.fb2.zip", "PK not a zip", false,
       Rel({u"noauthor _", u"z.fb2.zip"})},
      {"a broken .fbz", u"Z.FBZ", "PK not a zip", false, Rel({u"noauthor _", u"Z.FBZ"})},
      {"an empty book into the shared folder", u"empty.fb2", empty, true,
       Rel({kMiscFolderName, u"empty.fb2"})},
  };
  for (const auto& c : cases) {
    for (bool deleteOriginal : {false, true}) {
      const std::string what = std::string(c.what) + (deleteOriginal ? ", delete" : "");
      // Each round starts from an empty root, or the copies of the round before would show up in
      // the tree and could change the names chosen.
      stdfs::remove_all(RootPath());
      stdfs::create_directories(ToFsPath(source_));
      const std::u16string path = Drop(c.name, c.bytes);
      const auto r = FileBook(path, library_, c.toMisc, deleteOriginal);
      // There is no header to name the file after, so it is not renamed at its place either.
      EXPECT_EQ(r.Path, path) << what;
      if (c.copy.empty()) {
        EXPECT_FALSE(r.Filed) << what;
        EXPECT_EQ(r.Reason, u"не книга FB2") << what;
        EXPECT_EQ(Tree(), (std::map<std::u16string, std::string>{{Rel({u"in", c.name}), c.bytes}}))
            << what;
        continue;
      }
      EXPECT_TRUE(r.Complete()) << what << ": " << Utf8(r.Reason);
      std::map<std::u16string, std::string> expected{{Rel({u"library", c.copy}), c.bytes}};
      // The original stays beside the copy only when deletion was not asked for.
      if (!deleteOriginal) expected[Rel({u"in", c.name})] = c.bytes;
      EXPECT_EQ(Tree(), expected) << what;
    }
  }
}

TEST_F(FileBookTest, KeptNamesMeetByTheUsualRule) {
  // Two different empty books of one name, then the first again.
  const std::u16string dropped[] = {Drop(u"x.fb2", "one"), PathOf(u"other") + sep_ + u"x.fb2"};
  WriteBytes(ToFsPath(dropped[1]), "two");
  const auto r1 = FileBook(dropped[0], library_, false, false);
  // The same name with different content must not replace the first copy, so this one gets a
  // number before its extension.
  const auto r2 = FileBook(dropped[1], library_, false, false);
  // The content equals the first copy, so that copy is used again and no x (3).fb2 appears. The
  // original may then go, since the library holds the same bytes.
  const auto again = FileBook(dropped[0], library_, false, true);
  EXPECT_EQ(r1.CopyPath, library_ + u"noauthor _" + sep_ + u"x.fb2");
  EXPECT_EQ(r2.CopyPath, library_ + u"noauthor _" + sep_ + u"x (2).fb2");
  EXPECT_EQ(again.CopyPath, r1.CopyPath);
  EXPECT_TRUE(again.Complete());
  EXPECT_FALSE(stdfs::exists(ToFsPath(dropped[0])));
  // Dropped from its place in the library, it is its own copy.
  const auto fromLibrary = FileBook(r2.CopyPath, library_, false, true);
  EXPECT_TRUE(fromLibrary.Complete());
  // Deletion was asked for, but original and copy are one file here, and deleting the one would
  // lose the other.
  EXPECT_EQ(ReadBytes(ToFsPath(r2.CopyPath)), "two");
}

// One field found in the header is enough to rename a file. The missing fields take their defaults
// and the extension stays as it was, here txt.
TEST_F(FileBookTest, FileWithANameOrATitleIsNamedWhateverItsExtension) {
  const auto r =
      FileBook(Drop(u"notes.txt", "<book-title>Notes</book-title>"), library_, false, false);
  EXPECT_TRUE(r.Complete());
  EXPECT_EQ(r.Path, source_ + u"noauthor _. Notes.txt");
  const auto bare = FileBook(Drop(u"README", "<last-name>Doe</last-name>"), library_, false, false);
  EXPECT_TRUE(bare.Complete());
  // No extension: no dot at the end either.
  EXPECT_EQ(bare.Path, source_ + u"Doe _. notitle");
}

TEST_F(FileBookTest, ReadOnlyBookIsMadeWritableAndFiled) {
  const std::u16string path = Drop(u"ro.fb2", Book(u"A", u"B", u"C"));
  // Windows refuses to delete a file marked read-only, so the deletion asked for below works only
  // once writing is allowed again. On POSIX systems the permissions of the folder decide about
  // deletion.
  stdfs::permissions(
      ToFsPath(path),
      stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
      stdfs::perm_options::remove);
  const auto r = FileBook(path, library_, false, true);
  EXPECT_TRUE(r.Filed);
  EXPECT_FALSE(stdfs::exists(ToFsPath(r.Path)));
  EXPECT_TRUE(stdfs::exists(ToFsPath(r.CopyPath)));
}

TEST_F(FileBookTest, NoBookReplacesAnother) {
  // Two different books with one name in one folder, and a third dropped into
  // a library that already holds a different book under that name.
  const std::string first = Book(u"A", u"B", u"T", "one"), second = Book(u"A", u"B", u"T", "two");
  const auto r1 = FileBook(Drop(u"1.fb2", first), library_, false, false);
  const auto r2 = FileBook(Drop(u"2.fb2", second), library_, false, false);
  EXPECT_TRUE(r1.Filed);
  EXPECT_TRUE(r2.Filed);
  EXPECT_EQ(r1.Path, source_ + u"B A. T.fb2");
  EXPECT_EQ(r2.Path, source_ + u"B A. T (2).fb2");
  // The plain name holds the first book in the library too, so the copy gets a number just as the
  // renamed original did.
  EXPECT_EQ(r2.CopyPath, library_ + u"B A" + sep_ + u" B A. T (2).fb2");
  EXPECT_EQ(ReadBytes(ToFsPath(r1.CopyPath)), first);
  EXPECT_EQ(ReadBytes(ToFsPath(r2.CopyPath)), second);

  // The same content again is simply replaced, no third copy.
  const auto r3 = FileBook(Drop(u"3.fb2", second), library_, false, true);
  EXPECT_TRUE(r3.Filed);
  EXPECT_EQ(r3.CopyPath, r2.CopyPath);
  // The two folders choose their names separately. In the source folder the plain name and (2) are
  // both taken, so the rename picks (3), while in the library the copy numbered (2) has the same
  // content and is used again.
  EXPECT_EQ(r3.Path, source_ + u"B A. T (3).fb2");
  EXPECT_FALSE(stdfs::exists(ToFsPath(r3.Path)));
  // Two books, each in the source folder and in the library; the third file was deleted after
  // filing.
  EXPECT_EQ(Tree().size(), 4u);
}

TEST_F(FileBookTest, SameBookDroppedTwice) {
  const std::string bytes = Book(u"A", u"B", u"T");
  const auto r1 = FileBook(Drop(u"x.fb2", bytes), library_, false, false);
  // The file already bears the name it would get. It must not count as a clash with itself, or
  // each new drop would add a number.
  const auto r2 = FileBook(r1.Path, library_, false, false);
  EXPECT_TRUE(r2.Filed);
  EXPECT_EQ(r2.Path, r1.Path);
  EXPECT_EQ(r2.CopyPath, r1.CopyPath);
  EXPECT_EQ(Tree().size(), 2u);
}

TEST_F(FileBookTest, BookDroppedFromTheSharedFolderWithBothOptionsSurvives) {
  const std::string bytes = Book(u"A", u"B", u"T");
  const auto r1 = FileBook(Drop(u"x.fb2", bytes), library_, true, true);
  ASSERT_TRUE(r1.Filed);
  // The shared folder adds no leading space, so the renamed original and the copy have the same
  // path. Deleting the original here would destroy the only file, since the first call has already
  // removed the one in the source folder.
  const auto r2 = FileBook(r1.CopyPath, library_, true, true);
  EXPECT_TRUE(r2.Filed);
  EXPECT_EQ(r2.Path, r1.CopyPath);
  EXPECT_EQ(ReadBytes(ToFsPath(r1.CopyPath)), bytes);
}

TEST_F(FileBookTest, BookDroppedFromItsAuthorFolder) {
  const std::string bytes = Book(u"A", u"B", u"T");
  const auto r1 = FileBook(Drop(u"x.fb2", bytes), library_, false, true);
  const auto r2 = FileBook(r1.CopyPath, library_, false, true);
  EXPECT_TRUE(r2.Filed);
  // Inside the author folder, original and copy differ by the leading space. The file is renamed
  // to the name without it, the copy stands under the name with it, and the renamed file is then
  // deleted, so the tree ends as it began. The path still reports the renamed file.
  EXPECT_EQ(r2.Path, library_ + u"B A" + sep_ + u"B A. T.fb2");
  EXPECT_EQ(
      Tree(),
      (std::map<std::u16string, std::string>{{Rel({u"library", u"B A", u" B A. T.fb2"}), bytes}}));
}

TEST_F(FileBookTest, OnlyExistingRegularFilesAreFiled) {
  // The folder bears a book's extension, so a check of the name alone would let it through.
  stdfs::create_directories(ToFsPath(source_ + u"folder.fb2"));
  const std::u16string cases[] = {source_ + u"folder.fb2", source_ + u"missing.fb2"};
  for (const auto& path : cases) {
    const auto r = FileBook(path, library_, false, true);
    EXPECT_FALSE(r.Filed);
    EXPECT_EQ(r.Path, path);
    EXPECT_NE(ListLine(r), r.Path);
    // The line for a refused file has to say that it is not in the library, and not just differ
    // from the path.
    EXPECT_NE(ListLine(r).find(u"не в библиотеке"), std::u16string::npos);
  }
  EXPECT_TRUE(stdfs::is_directory(ToFsPath(source_ + u"folder.fb2")));
  // The refusal comes before the library is touched, so not even its folder is made.
  EXPECT_FALSE(stdfs::exists(ToFsPath(library_)));
}

TEST_F(FileBookTest, LibraryWhoseParentIsMissing) {
  const std::string bytes = Book(u"A", u"B", u"T");
  // FileBook may create the library folder itself, as the other tests need, but not the folder
  // above it.
  const std::u16string library = PathOf(u"no") + sep_ + u"library" + sep_;
  const auto r = FileBook(Drop(u"x.fb2", bytes), library, false, true);
  EXPECT_FALSE(r.Filed);
  // Renamed, not deleted, and nothing created above the library.
  EXPECT_EQ(r.Path, source_ + u"B A. T.fb2");
  // The rename has been done before the copying fails, so the result has to carry the new path.
  // Without a copy the original must stay, although deletion was asked for.
  EXPECT_EQ(ReadBytes(ToFsPath(r.Path)), bytes);
  EXPECT_FALSE(stdfs::exists(ToFsPath(PathOf(u"no"))));
}

TEST_F(FileBookTest, UnsetOrRelativeLibraryTouchesNothing) {
  const std::string bytes = Book(u"A", u"B", u"T");
  const std::u16string path = Drop(u"x.fb2", bytes);
  // Unlike a library that cannot be created, an unset or relative one is refused before the
  // rename, so the file keeps its old name. A relative path would depend on the current directory
  // of the process.
  for (const std::u16string& library : {std::u16string(), u"relative" + sep_}) {
    const auto r = FileBook(path, library, false, true);
    EXPECT_FALSE(r.Filed);
    EXPECT_EQ(r.Path, path);
  }
  EXPECT_EQ(Tree(), (std::map<std::u16string, std::string>{{Rel({u"in", u"x.fb2"}), bytes}}));
}

TEST_F(FileBookTest, NamesCannotSteerAPathOutOfTheLibrary) {
  // Two levels up leads out of the temporary folder from the source folder, and out of the library
  // from an author folder.
  const std::u16string up = u".." + sep_ + u".." + sep_;
  const std::string bytes = Book(up + u"evil", up + u"evil", up + u"T");
  const auto r = FileBook(Drop(u"x.fb2", bytes), library_, false, false);
  EXPECT_TRUE(r.Filed);
  EXPECT_EQ(r.Path.substr(0, source_.size()), source_);
  // No separator after the source folder means that the new name is a single path component, so
  // dots in it cannot climb.
  EXPECT_EQ(r.Path.find(sep_, source_.size()), std::u16string::npos);
  // Covers the copy as well: each file found must lie below the source folder or the library.
  for (const auto& [path, content] : Tree()) {
    const bool inSource = path.rfind(u"in" + sep_, 0) == 0;
    const bool inLibrary = path.rfind(u"library" + sep_, 0) == 0;
    EXPECT_TRUE(inSource || inLibrary) << Utf8(path);
  }
}

TEST_F(FileBookTest, VeryLongTitleStillFiles) {
  // The title alone takes 1,000 bytes in UTF-8 and 500 units in UTF-16, beyond the 255 that common
  // file systems allow for a name. The shortened name has to work in both folders, in the library
  // with its leading space.
  const std::string bytes = Book(u"Анна", u"Фенвуд", std::u16string(500, u'Ж'));
  const auto r = FileBook(Drop(u"x.fb2", bytes), library_, false, false);
  ASSERT_TRUE(r.Filed) << Utf8(r.Reason);
  EXPECT_EQ(ReadBytes(ToFsPath(r.Path)), bytes);
  EXPECT_EQ(ReadBytes(ToFsPath(r.CopyPath)), bytes);
}

}  // namespace
}  // namespace tomeshift
