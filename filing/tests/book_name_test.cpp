/*
 * Checks how the fields of a book header become a file name and an author folder name. The
 * character cleaning comes first, then the joining of the parts, and last the cutting to the file
 * system's limit. NamesOfHeader prepares the parts once, and both BookFileName and
 * AuthorFolderName build on its result. The tests work on strings alone and create no files.
 */
#include "filing/book_name.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::Utf8;

// The ranges replaced are ! to /, : to @, [ to the backquote, and the single character |. The
// braces, the tilde and U+007F stay, as do digits, letters and surrogate pairs.
TEST(SanitizeTitleTest, ReplacedRangesBecomeSpaces) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"Tides: A Story, Part 2", u"Tides  A Story  Part 2"},
      {u"/09:@AZ[`az{|}~\u007F", u" 09  AZ  az{ }~\u007F"},
      {u"!\"#$%&'()*+,-./", u"               "},
      {u"Война и мир 1869", u"Война и мир 1869"},
      {u"a\\b_c^d", u"a b c d"},
      {u"\U0001F600", u"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeTitle(c.in), c.out) << Utf8(c.in);
    // Each replaced unit becomes exactly one space. Runs are not merged and the ends are not
    // trimmed here, so a colon followed by a space leaves two spaces.
    EXPECT_EQ(SanitizeTitle(c.in).size(), c.in.size());
  }
}

// Unlike a title, a name keeps its apostrophes, hyphens and dots. Trimming comes after the
// replacement: a tab at the front or U+001F at the end first turns into a space and then goes. A
// slash between spaces leaves nothing, and so gives the fallback.
TEST(SanitizeNameTest, CharactersThatSteerAPathBecomeSpaces) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"O'Brien-Smith", u"O'Brien-Smith"},
      {u"../../etc", u".. .. etc"},
      {u"a\\b/c:d*e?f\"g<h>i|j", u"a b c d e f g h i j"},
      {u"\tTab\nLine\u001F", u"Tab Line"},
      {u" / ", u"FALLBACK"},
      {u"", u"FALLBACK"},
      {u"Толстой", u"Толстой"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in, u"FALLBACK"), c.out) << Utf8(c.in);
}

// The folder keeps its closing separator while the extension loses its dot, so whoever joins a new
// name has to add the dot but no separator.
TEST(PathPartsTest, FolderAndExtension) {
  const std::u16string s(1, fs::Separator());
  const struct {
    std::u16string path, folder, extension;
  } cases[] = {
      {s + u"books" + s + u"a.fb2", s + u"books" + s, u"fb2"},
      {s + u"books" + s + u"a.b.c", s + u"books" + s, u"c"},
      {s + u"books" + s + u".fb2", s + u"books" + s, u"fb2"},
      {s + u"books" + s + u"noext", s + u"books" + s, u""},
      {s + u"books" + s + u"enddot.", s + u"books" + s, u""},
      {s + u"my.books" + s + u"noext", s + u"my.books" + s, u""},
      {u"bare.fb2", u"", u"fb2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderOfPath(c.path), c.folder) << Utf8(c.path);
    EXPECT_EQ(ExtensionOfPath(c.path), c.extension) << Utf8(c.path);
  }
}

// The title is trimmed after cleaning, not before: its final dot becomes a space and then goes
// with the others, while the double spaces inside stay. The suffix stands before the extension,
// and an empty extension brings no dot.
TEST(BookFileNameTest, JoinsTheParts) {
  const BookNames names = NamesOfHeader({u"Anna", u"Fenwood", u" Tides: A Story, Part 2. "});
  EXPECT_EQ(BookFileName(names, u"fb2"), u"Fenwood Anna. Tides  A Story  Part 2.fb2");
  EXPECT_EQ(BookFileName(names, u"fb2", u" (2)"), u"Fenwood Anna. Tides  A Story  Part 2 (2).fb2");
  EXPECT_EQ(BookFileName(names, u""), u"Fenwood Anna. Tides  A Story  Part 2");
  EXPECT_EQ(BookFileName(NamesOfHeader({u"_", u"noauthor", u"?!"}), u"fb2"), u"noauthor _. .fb2");
  EXPECT_EQ(AuthorFolderName(names), u"Fenwood Anna");
}

// Windows drops dots and spaces at the end of a name, so a name that kept them would not match the
// one on disk. Only the end of the finished name is cut: the folder for J. R. R. loses its last
// dot, while the file name keeps it because more text follows.
TEST(BookFileNameTest, NoNameEndsWithADotOrASpace) {
  const struct {
    std::u16string first, last, title, extension, fileName, folder;
  } cases[] = {
      {u"А.", u"Пушкин", u"Сказки", u"fb2", u"Пушкин А.. Сказки.fb2", u"Пушкин А"},
      {u"J. R. R.", u"Tolkien", u"The Hobbit", u"fb2", u"Tolkien J. R. R.. The Hobbit.fb2",
       u"Tolkien J. R. R"},
      {u"A", u"B", u"Pipe|Dream", u"fb2", u"B A. Pipe Dream.fb2", u"B A"},
      {u"A", u"B", u"?!", u"", u"B A", u"B A"},
      {u"A", u"B", u"T", u"fb2 ", u"B A. T.fb2", u"B A"},
      // Dots alone would name the library or the folder above it.
      {u".", u"..", u"T", u"fb2", u".. .. T.fb2", u"noauthor _"},
  };
  for (const auto& c : cases) {
    const BookNames names = NamesOfHeader({c.first, c.last, c.title});
    EXPECT_EQ(BookFileName(names, c.extension), c.fileName) << Utf8(c.title);
    EXPECT_EQ(AuthorFolderName(names), c.folder) << Utf8(c.first);
  }
}

TEST(BookFileNameTest, LongNamesAreCutToTheLimit) {
  const struct {
    std::u16string first, last, title;
  } cases[] = {
      {u"Anna", u"Fenwood", std::u16string(400, u'T')},
      {u"Анна", u"Фенвуд", std::u16string(300, u'Ж')},
      {u"A", u"B", std::u16string(200, u'\xD83D') + u""},  // lone surrogates stay whole units
      {std::u16string(300, u'Ф'), std::u16string(300, u'Л'), u"Title"},
      // A first name that is one character beyond the BMP must stay whole.
      {u"\U0001F600" + std::u16string(40, u'ж'), std::u16string(300, u'a'), u"T"},
  };
  for (const auto& c : cases) {
    const BookNames names = NamesOfHeader({c.first, c.last, c.title});
    for (const std::u16string suffix : {u"", u" (12)"}) {
      const std::u16string name = BookFileName(names, u"fb2", suffix);
      ASSERT_FALSE(name.empty());
      // The copy in an author folder gets a space before its name, so the limit has to hold with
      // that space included.
      EXPECT_LE(fs::NameLength(u" " + name), fs::kMaxNameLength) << Utf8(name);
      // Only the parts before the suffix may be shortened. The 4 is the length of .fb2.
      EXPECT_EQ(name.substr(name.size() - 4 - suffix.size()), suffix + u".fb2");
      EXPECT_EQ(name.find(fs::Separator()), std::u16string::npos);
    }
    const std::u16string folder = AuthorFolderName(names);
    EXPECT_LE(fs::NameLength(folder), fs::kMaxNameLength);
    EXPECT_EQ(folder.substr(0, 1), names.LastName.substr(0, 1));
  }
}

TEST(BookFileNameTest, CutNeverSplitsACharacter) {
  std::u16string title;
  // Each round adds a surrogate pair, 400 units in the end, so a cut at an arbitrary unit could
  // leave half a pair.
  for (int i = 0; i < 200; ++i) title += u"\U0001F600";
  const std::u16string name = BookFileName(NamesOfHeader({u"A", u"B", title}), u"fb2");
  // Five units of author and punctuation stand before the title and four of extension after it.
  // What remains consists of whole pairs if its length is even and it ends in a low surrogate.
  const std::u16string titlePart = name.substr(5, name.size() - 5 - 4);
  ASSERT_FALSE(titlePart.empty());
  EXPECT_EQ(titlePart.size() % 2, 0u);
  EXPECT_TRUE(utf8::IsLowSurrogate(titlePart.back()));
}

}  // namespace
}  // namespace tomeshift
