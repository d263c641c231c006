/*
 * Pins down book naming with tables of inputs and exact results, and with separate checks for
 * names that have to be cut. Header fields go through NamesOfHeader into BookFileName and
 * AuthorFolderName, so sanitizing, fallbacks, joining and the device and dot rules are checked as
 * one chain, while KeptFileName gets a file's own name directly. The cutting tests compare against
 * fs::NameLength and fs::kMaxNameLength instead of fixed numbers, so they follow the host's limit.
 */
#include "filing/naming/book_name.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::Utf8;

TEST(SanitizeTitleTest, ReplacedRangesBecomeSpaces) {
  // The second row walks the edges of the replaced ranges: "/" (47), ":" (58), "@" (64), "[" (91)
  // and "`" (96) go, while their neighbours 0, 9, A, Z, a and z stay. Above "z" only "|" is
  // replaced.
  const struct {
    std::u16string in, out;
  } cases[] = {
      {.in = u"Tides: A Story, Part 2", .out = u"Tides  A Story  Part 2"},
      {.in = u"/09:@AZ[`az{|}~\u007F", .out = u" 09  AZ  az{ }~\u007F"},
      {.in = u"!\"#$%&'()*+,-./", .out = u"               "},
      {.in = u"Война и мир 1869", .out = u"Война и мир 1869"},
      {.in = u"a\\b_c^d", .out = u"a b c d"},
      {.in = u"\U0001F600", .out = u"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeTitle(c.in), c.out) << Utf8(c.in);
    // One space per code unit, with runs left as they are: ": " becomes two spaces, not one.
    EXPECT_EQ(SanitizeTitle(c.in).size(), c.in.size());
  }
}

TEST(SanitizeNameTest, CharactersThatSteerAPathBecomeSpaces) {
  // Dots survive here, so "../../etc" loses its power to climb only through its separators. " / "
  // turns into three spaces, trims to nothing and takes the fallback.
  const struct {
    std::u16string in, out;
  } cases[] = {
      {.in = u"O'Brien-Smith", .out = u"O'Brien-Smith"},
      {.in = u"../../etc", .out = u".. .. etc"},
      {.in = u"a\\b/c:d*e?f\"g<h>i|j", .out = u"a b c d e f g h i j"},
      {.in = u"\tTab\nLine\u001F", .out = u"Tab Line"},
      {.in = u" / ", .out = u"FALLBACK"},
      {.in = u"", .out = u"FALLBACK"},
      {.in = u"Толстой", .out = u"Толстой"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in, u"FALLBACK"), c.out) << Utf8(c.in);
}

TEST(BookFileNameTest, JoinsTheParts) {
  // The header takes the first name before the last, the reverse of BookNames. The title's final
  // dot becomes a space and is trimmed, so the dot before "fb2" below is the extension's own.
  const BookNames names = NamesOfHeader({u"Anna", u"Fenwood", u" Tides: A Story, Part 2. "});
  EXPECT_EQ(BookFileName(names, u"fb2"), u"Fenwood Anna. Tides  A Story  Part 2.fb2");
  EXPECT_EQ(BookFileName(names, u"fb2", u" (2)"), u"Fenwood Anna. Tides  A Story  Part 2 (2).fb2");
  EXPECT_EQ(BookFileName(names, u""), u"Fenwood Anna. Tides  A Story  Part 2");
  // "?!" sanitizes to two spaces and trims to an empty title. The space after the joining dot
  // stays, because only the end of the whole name is stripped.
  EXPECT_EQ(BookFileName(NamesOfHeader({u"_", u"noauthor", u"?!"}), u"fb2"), u"noauthor _. .fb2");
  EXPECT_EQ(AuthorFolderName(names), u"Fenwood Anna");
}

TEST(BookFileNameTest, NoNameEndsWithADotOrASpace) {
  // Only the end of the composed name is stripped, so "А." keeps its dot before the joining one in
  // a file name but loses it at the end of a folder name. With no title and no extension "B A. ."
  // shrinks to "B A".
  const struct {
    std::u16string first, last, title, extension, fileName, folder;
  } cases[] = {
      {.first = u"А.",
       .last = u"Пушкин",
       .title = u"Сказки",
       .extension = u"fb2",
       .fileName = u"Пушкин А.. Сказки.fb2",
       .folder = u"Пушкин А"},
      {.first = u"J. R. R.",
       .last = u"Tolkien",
       .title = u"The Hobbit",
       .extension = u"fb2",
       .fileName = u"Tolkien J. R. R.. The Hobbit.fb2",
       .folder = u"Tolkien J. R. R"},
      {.first = u"A",
       .last = u"B",
       .title = u"Pipe|Dream",
       .extension = u"fb2",
       .fileName = u"B A. Pipe Dream.fb2",
       .folder = u"B A"},
      {.first = u"A",
       .last = u"B",
       .title = u"?!",
       .extension = u"",
       .fileName = u"B A",
       .folder = u"B A"},
      {.first = u"A",
       .last = u"B",
       .title = u"T",
       .extension = u"fb2 ",
       .fileName = u"B A. T.fb2",
       .folder = u"B A"},
      // Dots alone would name the library or the folder above it.
      {.first = u".",
       .last = u"..",
       .title = u"T",
       .extension = u"fb2",
       .fileName = u"__ .. T.fb2",
       .folder = u"noauthor _"},
  };
  for (const auto& c : cases) {
    const BookNames names = NamesOfHeader({c.first, c.last, c.title});
    EXPECT_EQ(BookFileName(names, c.extension), c.fileName) << Utf8(c.title);
    EXPECT_EQ(AuthorFolderName(names), c.folder) << Utf8(c.first);
  }
}

// Windows takes such names for its devices, and NTFS with windows_names
// refuses them; a name beginning with a dot is hidden on Linux.
TEST(BookFileNameTest, NamesNoVolumeRefusesOrHides) {
  // The device check looks at the composed name up to its first dot. "Con ." with "x" gives "Con .
  // x. T.fb2", whose stem "Con " is a device once its space is left out, so "_" goes right after
  // "Con". "Aux" with "A" has the stem "Aux A" and stays as it is.
  const struct {
    std::u16string first, last, title, fileName, folder;
  } cases[] = {
      {u"A", u"aux.fb2", u"T", u"aux_.fb2 A. T.fb2", u"aux_.fb2 A"},
      {u"A", u"LPT1.", u"T", u"LPT1_. A. T.fb2", u"LPT1_. A"},
      {u"", u"nul", u"T", u"nul _. T.fb2", u"nul _"},
      {u"x", u"Con .", u"T", u"Con_ . x. T.fb2", u"Con_ . x"},
      {u"A", u"com\u00B9.b", u"T", u"com\u00B9_.b A. T.fb2", u"com\u00B9_.b A"},
      {u"A", u"PRN..", u"T", u"PRN_.. A. T.fb2", u"PRN_.. A"},
      {u"A", u"Com9.", u"T", u"Com9_. A. T.fb2", u"Com9_. A"},
      // Not a device's name: the whole word before the dot counts.
      {u"A", u"COM10.", u"T", u"COM10. A. T.fb2", u"COM10. A"},
      {u"A", u"COM0.", u"T", u"COM0. A. T.fb2", u"COM0. A"},
      {u"A", u"CONS.", u"T", u"CONS. A. T.fb2", u"CONS. A"},
      {u"A", u"Aux", u"T", u"Aux A. T.fb2", u"Aux A"},
      // Dots at the start of a name become "_".
      {u"", u"...", u"T", u"___ _. T.fb2", u"___ _"},
      {u"A", u".hidden", u"T", u"_hidden A. T.fb2", u"_hidden A"},
  };
  for (const auto& c : cases) {
    const BookNames names = NamesOfHeader({c.first, c.last, c.title});
    EXPECT_EQ(BookFileName(names, u"fb2"), c.fileName) << Utf8(c.last);
    EXPECT_EQ(AuthorFolderName(names), c.folder) << Utf8(c.last);
  }
}

TEST(BookFileNameTest, LongNamesAreCutToTheLimit) {
  // The title gives way first, then the first name, then the last. Each name keeps at least one
  // unit; for a first name cut down to its leading pair, removing two units would leave none, so
  // the cutting stops there.
  const struct {
    std::u16string first, last, title;
  } cases[] = {
      {.first = u"Anna", .last = u"Fenwood", .title = std::u16string(400, u'T')},
      {.first = u"Анна", .last = u"Фенвуд", .title = std::u16string(300, u'Ж')},
      {.first = u"A",
       .last = u"B",
       .title = std::u16string(200, u'\xD83D') + u""},  // lone surrogates stay whole units
      {.first = std::u16string(300, u'Ф'), .last = std::u16string(300, u'Л'), .title = u"Title"},
      // A first name that is one character beyond the BMP must stay whole.
      {.first = u"\U0001F600" + std::u16string(40, u'ж'),
       .last = std::u16string(300, u'a'),
       .title = u"T"},
  };
  for (const auto& c : cases) {
    const BookNames names = NamesOfHeader({c.first, c.last, c.title});
    for (const std::u16string suffix : {u"", u" (12)"}) {
      const std::u16string name = BookFileName(names, u"fb2", suffix);
      // Must stop the test here: on an empty name the subtraction below would wrap around and
      // substr would throw.
      ASSERT_FALSE(name.empty());
      // Measured with a leading space, since the copy in an author folder carries one.
      EXPECT_LE(fs::NameLength(u" " + name), fs::kMaxNameLength) << Utf8(name);
      EXPECT_EQ(name.substr(name.size() - 4 - suffix.size()), suffix + u".fb2");
      EXPECT_EQ(name.find(fs::Separator()), std::u16string::npos);
    }
    const std::u16string folder = AuthorFolderName(names);
    EXPECT_LE(fs::NameLength(folder), fs::kMaxNameLength);
    // A fallback such as "noauthor" must not replace a long last name: cutting works from the end
    // and leaves its first unit.
    EXPECT_EQ(folder.substr(0, 1), names.lastName.substr(0, 1));
  }
}

TEST(BookFileNameTest, CutNeverSplitsACharacter) {
  std::u16string title;
  for (int i = 0; i < 200; ++i) title += u"\U0001F600";
  const std::u16string name = BookFileName(NamesOfHeader({u"A", u"B", title}), u"fb2");
  // Skips the 5 units of "B A. " and leaves off the 4 of ".fb2", so only the cut title remains.
  // Each character in it is a surrogate pair, hence an even length ending in a low surrogate.
  const std::u16string titlePart = name.substr(5, name.size() - 5 - 4);
  ASSERT_FALSE(titlePart.empty());
  EXPECT_EQ(titlePart.size() % 2, 0u);
  EXPECT_TRUE(utf8::IsLowSurrogate(titlePart.back()));
}

// A name kept because the header gave nothing goes by the same rules.
TEST(KeptFileNameTest, KeptNamesFollowTheRulesOfBuiltOnes) {
  const std::u16string longStem(300, u'Ж');
  // Extensions carry their dot here, unlike those given to BookFileName. "book.zip" does not end
  // with ".fb2.zip", so its own ".zip" is kept and the suffix goes before that. In "...fb2" the
  // stem is "..", dots alone, so "_" is put in front and the dots stay.
  const struct {
    std::u16string own, extension, suffix, name;
  } cases[] = {
      {u"War and Peace.fb2", u".fb2", u"", u"War and Peace.fb2"},
      {u"War and Peace.FB2", u".fb2", u" (2)", u"War and Peace (2).FB2"},
      {u"con.fb2", u".fb2", u"", u"con_.fb2"},
      {u"LPT1.fb2", u".fb2", u"", u"LPT1_.fb2"},
      {u"Aux .fb2.zip", u".fb2.zip", u"", u"Aux_ .fb2.zip"},
      {u"x|y.fb2", u".fb2", u"", u"x y.fb2"},
      {u"a:b*c?.fb2", u".fb2", u"", u"a b c .fb2"},
      {u"tab\tname.fbz", u".fbz", u"", u"tab name.fbz"},
      {u".hidden.fb2", u".fb2", u"", u"_hidden.fb2"},
      {u"._Tolstoy - War and Peace.fb2", u".fb2", u"", u"__Tolstoy - War and Peace.fb2"},
      {u".fb2", u".fb2", u"", u"_.fb2"},
      {u"...fb2", u".fb2", u"", u"_...fb2"},
      // A plain zip is filed as .fb2.zip, but keeps the extension it has.
      {u"book.zip", u".fb2.zip", u" (3)", u"book (3).zip"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeptFileName(c.own, c.extension, c.suffix), c.name) << Utf8(c.own);
  for (const std::u16string suffix : {u"", u" (12)"}) {
    const std::u16string name = KeptFileName(longStem + u".fb2", u".fb2", suffix);
    EXPECT_LE(fs::NameLength(name), fs::kMaxNameLength) << Utf8(name);
    // One more "Ж" would no longer fit: the stem is cut no further than the limit demands, with
    // the suffix's length counted in.
    EXPECT_GT(fs::NameLength(name) + fs::NameLength(u"Ж"), fs::kMaxNameLength) << Utf8(name);
    EXPECT_TRUE(name.ends_with(suffix + u".fb2")) << Utf8(name);
  }
}

}  // namespace
}  // namespace tomeshift
