/*
 * Checks how a book's first name, last name and title are found in the bytes of a file, and what
 * each field falls back to when nothing is found. The bulk is a table of byte strings, each
 * written to a temporary book.fb2 and read back through ReadBookHeader. Further tests cover a
 * missing file, a folder, a long file and a title that falls across the edge of a read. The last
 * ones call the building blocks directly: the tag search, the trimming and the choice of text mode
 * from the first line.
 */
#include "filing/book_header.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace tomeshift {
namespace {

using namespace std::string_literals;
using testing::Utf8;
using testing::WriteBytes;

// The bytes are a std::string so that they can hold NUL bytes and text in different encodings. A
// field that is not found is expected as _, noauthor or notitle, in the order first name, last
// name, title.
struct HeaderCase {
  const char* what;
  std::string bytes;
  BookHeader expected;
};

// Takes a row as its parameter, so each row runs as a test of its own and a failure in one does
// not stop the others.
class ReadBookHeaderTest : public testing::TempFolderTest,
                           public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ReadBookHeaderTest, ReadsFieldsFromTheFile) {
  const auto& c = GetParam();
  const std::u16string path = PathOf(u"book.fb2");
  WriteBytes(testing::ToFsPath(path), c.bytes);
  // The encoding is settled by the declaration and by the bytes of the line. CB E5 E2 in a book
  // declared windows-1251 reads as Лев, yet a line of that book that is valid UTF-8 is read as
  // UTF-8. The other way round, the byte AB is invalid in a book declared UTF-8 and comes out as «
  // through a single-byte page.
  const BookHeader h = ReadBookHeader(path);
  EXPECT_EQ(h.FirstName, c.expected.FirstName) << c.what;
  EXPECT_EQ(h.LastName, c.expected.LastName) << c.what;
  EXPECT_EQ(h.Title, c.expected.Title) << c.what;
}

// Ends in a newline, so whatever is appended starts on the second line. The case with the whole
// book on one line has to cut that last character off.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Writes a byte-order mark and then two bytes for each unit: А, which is U+0410, becomes 10 04 in
// little endian and 04 10 in big endian. The bytes are split by shifting, so the result does not
// depend on the byte order of the host. A surrogate pair simply passes through as two units.
std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : text) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// A line end here is four bytes once encoded, two of them zero. Since a NUL also splits lines in
// single-byte text, the reader has to know the unit size before it looks for line ends.
const std::u16string kUtf16Book =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<FictionBook>\r\n"
    u"<first-name>Анна</first-name><last-name>Фенвуд</last-name>\r\n"
    u"<book-title>Тихий дом</book-title>\r\n";

// The rows hold these rules together. Lines are read in order up to and including the first one
// that gives a title. On each line a field that is still unset takes the first occurrence of its
// element, unless that is empty or blank. A first name standing after the title on the same line
// therefore counts, while one on the next line does not. An element must open and close on one
// line. The tests are named case0, case1 and so on by position, because the descriptions hold
// spaces that a test name may not have; inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Books, ReadBookHeaderTest,
    ::testing::Values(
        HeaderCase{"worked example",
                   kDecl + "<FictionBook>\n<description><title-info><genre>prose</genre>\n"
                           "<author><first-name>Anna</first-name><middle-name>P.</middle-name>"
                           "<last-name> Fenwood </last-name></author>\n"
                           "<book-title>Quiet House</book-title>\n"
                           "<author><first-name>Ivan</first-name>\n",
                   {u"Anna", u"Fenwood", u"Quiet House"}},
        HeaderCase{"names after the title line are never read",
                   kDecl + "<book-title>Quiet House</book-title>\n"
                           "<first-name>Anna</first-name><last-name>Fenwood</last-name>\n",
                   {u"_", u"noauthor", u"Quiet House"}},
        HeaderCase{"names on the title line itself are taken",
                   "<last-name>Fenwood</last-name><book-title>T</book-title><first-name>Anna</first-name>",
                   {u"Anna", u"Fenwood", u"T"}},
        HeaderCase{"LF, CR LF and lone CR line ends",
                   "<first-name>Anna</first-name>\r\n<last-name>Fenwood</last-name>\r"
                   "<book-title>T</book-title>\n",
                   {u"Anna", u"Fenwood", u"T"}},
        HeaderCase{"a NUL byte splits a line",
                   "<first-name>An\0na</first-name>\n<book-title>T</book-title>"s.substr(0),
                   {u"_", u"noauthor", u"T"}},
        HeaderCase{"an element over two lines yields nothing",
                   "<book-title>Quiet\nHouse</book-title>\n<last-name>F</last-name>",
                   {u"_", u"F", u"notitle"}},
        HeaderCase{"empty and blank elements leave the field to later lines",
                   "<first-name></first-name><last-name>   </last-name>\n<first-name/>\n"
                   "<first-name>Ivan</first-name><last-name>Petrov</last-name>\n<book-title>T</book-title>",
                   {u"Ivan", u"Petrov", u"T"}},
        HeaderCase{"first occurrence on a line wins",
                   "<first-name>Anna</first-name><first-name>Ivan</first-name><book-title>T</book-title>",
                   {u"Anna", u"noauthor", u"T"}},
        HeaderCase{"attributes and namespace prefixes on tags",
                   "<fb:first-name>Anna</fb:first-name><last-name xml:lang=\"ru-LT\">Fenwood</last-name>\n"
                   "<book-title xml:lang=\"ru\">Quiet House</book-title>",
                   {u"Anna", u"Fenwood", u"Quiet House"}},
        HeaderCase{"a closing tag before the opening one is skipped; longer names do not match",
                   "</last-name> <last-name>Fenwood</last-name><first-names>X</first-names>\n"
                   "<book-title>T</book-title>",
                   {u"_", u"Fenwood", u"T"}},
        HeaderCase{"no opening tag gives nothing",
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx Quiet House</book-title>\n",
                   {u"_", u"noauthor", u"notitle"}},
        HeaderCase{"character references are decoded, unknown ones kept",
                   "<first-name>&#x41;nna</first-name><last-name>O&apos;Neil &bogus; &#0;</last-name>"
                   "<book-title>Bread &amp; Salt &#220;ber &lt;3&gt; &quot;x&quot;</book-title>",
                   {u"Anna", u"O'Neil &bogus; &#0;", u"Bread & Salt Über <3> \"x\""}},
        HeaderCase{"only spaces are trimmed", "<first-name>  \tAnna  </first-name><book-title>T</book-title>",
                   {u"\tAnna", u"noauthor", u"T"}},
        HeaderCase{"UTF-8 text", kDecl + Utf8(u"<first-name>Лев</first-name><last-name>Толстой</last-name>"
                                              u"<book-title>Война и мир</book-title>"),
                   {u"Лев", u"Толстой", u"Война и мир"}},
        HeaderCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF" + kDecl + "<book-title>T</book-title>",
                   {u"_", u"noauthor", u"T"}},
        HeaderCase{"declared windows-1251",
                   "<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n"
                   "<first-name>\xCB\xE5\xE2</first-name><last-name>\xD2\xEE\xEB\xF1\xF2\xEE\xE9</last-name>\r\n"
                   "<book-title>\xC2\xEE\xE9\xED\xE0</book-title>",
                   {u"Лев", u"Толстой", u"Война"}},
        HeaderCase{"declared koi8-r", "<?xml version='1.0' encoding='KOI8-R'?>\n"
                                      "<book-title>\xF7\xCF\xCA\xCE\xC1</book-title>",
                   {u"_", u"noauthor", u"Война"}},
        HeaderCase{"a UTF-8 line in a single-byte book is read as UTF-8",
                   "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" +
                       Utf8(u"<book-title>Война</book-title>"),
                   {u"_", u"noauthor", u"Война"}},
        HeaderCase{"invalid UTF-8 in a book declared UTF-8 falls back to a single-byte page",
                   kDecl + "<book-title>abc\xAB</book-title>", {u"_", u"noauthor", u"abc«"}},
        HeaderCase{"UTF-16 little endian", Utf16(kUtf16Book, false), {u"Анна", u"Фенвуд", u"Тихий дом"}},
        HeaderCase{"UTF-16 big endian", Utf16(kUtf16Book, true), {u"Анна", u"Фенвуд", u"Тихий дом"}},
        HeaderCase{"the whole book on one line",
                   kDecl.substr(0, kDecl.size() - 1) +
                       "<FictionBook><description><first-name>A</first-name><last-name>B</last-name>"
                       "<book-title>C</book-title></description><body><p>text</p></body></FictionBook>",
                   {u"A", u"B", u"C"}},
        HeaderCase{"an empty file", "", {u"_", u"noauthor", u"notitle"}},
        HeaderCase{"a book without the three elements", kDecl + "<FictionBook><body/></FictionBook>\n",
                   {u"_", u"noauthor", u"notitle"}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

using ReadBookHeaderFileTest = testing::TempFolderTest;

// An unreadable path is no error for the caller, who gets the three defaults. The last check
// catches an open mode that would create the file and leave an empty book behind.
TEST_F(ReadBookHeaderFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
  const std::u16string path = PathOf(u"missing.fb2");
  const BookHeader h = ReadBookHeader(path);
  EXPECT_EQ(h.FirstName, u"_");
  EXPECT_EQ(h.LastName, u"noauthor");
  EXPECT_EQ(h.Title, u"notitle");
  EXPECT_FALSE(std::filesystem::exists(testing::ToFsPath(path)));
}

// On POSIX systems a folder can be opened for reading and only the read itself fails, so the
// defaults have to survive a failed read as well as a failed open.
TEST_F(ReadBookHeaderFileTest, FolderGivesDefaults) {
  const BookHeader h = ReadBookHeader(PathOf(u""));
  EXPECT_EQ(h.Title, u"notitle");
}

TEST_F(ReadBookHeaderFileTest, TitleFarIntoALongFileIsFound) {
  // The header may sit behind a long first line (a stylesheet, binary data).
  std::string bytes = kDecl + "<FictionBook>" + std::string(200000, 'x') + "\n";
  // Each of these lines is 19 bytes. Together with the long line before them they put the title
  // line about 219,000 bytes into the file, behind 1,002 line ends, so neither a long line nor
  // many short ones may end the search at these sizes.
  for (int i = 0; i < 1000; ++i) bytes += "<p>filler line</p>\n";
  bytes += "<last-name>Fenwood</last-name><book-title>Deep</book-title>\n";
  const std::u16string path = PathOf(u"long.fb2");
  WriteBytes(testing::ToFsPath(path), bytes);
  const BookHeader h = ReadBookHeader(path);
  EXPECT_EQ(h.LastName, u"Fenwood");
  EXPECT_EQ(h.Title, u"Deep");
}

TEST_F(ReadBookHeaderFileTest, LinesAcrossReadBoundariesAreWhole) {
  // The file is read in pieces (a small first read, then bigger ones): the
  // CR LF before the title line, or a letter of the title, may fall across any.
  const std::u16string title = u"Тихий дом";
  // Everything before the title is ASCII, one byte a character in UTF-8 and one unit in UTF-16.
  // That is what lets the fill below be counted in characters.
  const std::u16string start = u"<?xml version=\"1.0\"?>\r\n<p>", line = u"\r\n<book-title>";
  for (const bool utf16 : {false, true}) {
    const std::size_t unit = utf16 ? 2 : 1, bom = utf16 ? 2 : 0;
    // The boundaries are 4096 and 4096 + 16384 = 20480 bytes. They have to match the sizes of the
    // reader's pieces; with other sizes the test would still pass but no longer cross an edge.
    for (const std::size_t boundary : {std::size_t{4096}, std::size_t{4096 + 16384}}) {
      // The title is 17 bytes in UTF-8, eight two-byte letters and a space. Starting 20 bytes
      // before the boundary and moving up one byte at a time puts the edge into each gap of the
      // title, also inside a letter. The last positions put the edge into the opening tag. In
      // UTF-16 the step is two bytes, so the offset stays even and units stay aligned.
      for (std::size_t at = boundary - 20; at <= boundary + 4; at += unit) {
        // The title starts at byte `at`.
        const std::size_t fill = (at - bom) / unit - start.size() - line.size();
        const std::u16string text =
            start + std::u16string(fill, u'x') + line + title + u"</book-title>\r\n";
        const std::u16string path = PathOf(u"book.fb2");
        WriteBytes(testing::ToFsPath(path), utf16 ? Utf16(text, false) : Utf8(text));
        EXPECT_EQ(ReadBookHeader(path).Title, title)
            << "title at byte " << at << (utf16 ? " in UTF-16" : " in UTF-8");
      }
    }
  }
}

// The tag is the bare name, without brackets or prefix. An empty expected text means that the line
// yields nothing.
struct TagCase {
  std::u16string line, tag, expected;
};

// The closing tag must repeat the opening one with its prefix, so fb:book-title closed by
// book-title yields nothing. Attributes, and a space before the last bracket, are allowed, and
// markup inside the element is returned as it stands. A numeric reference beyond the BMP becomes a
// surrogate pair. D800 is half a pair and 1114112 is one more than U+10FFFF, so both references
// stay as written.
TEST(ExtractTagTextTest, Table) {
  const TagCase cases[] = {
      {u"<book-title>Quiet House</book-title>", u"book-title", u"Quiet House"},
      {u"<book-title xml:lang=\"ru\">Quiet House</book-title>", u"book-title", u"Quiet House"},
      {u"<fb:book-title>Q</fb:book-title>", u"book-title", u"Q"},
      {u"<fb:book-title>Q</book-title>", u"book-title", u""},
      {u"<book-title>Q", u"book-title", u""},
      {u"Q</book-title>", u"book-title", u""},
      {u"<book-title/>", u"book-title", u""},
      {u"<book-title></book-title>", u"book-title", u""},
      {u"<book-titles>Q</book-titles>", u"book-title", u""},
      {u"<book-title>A <i>B</i></book-title >", u"book-title", u"A <i>B</i>"},
      {u"<book-title>&#x1F600;</book-title>", u"book-title", u"\U0001F600"},
      {u"<book-title>&#xD800;&#1114112;</book-title>", u"book-title", u"&#xD800;&#1114112;"},
      {u"", u"book-title", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractTagText(c.line, c.tag), c.expected) << Utf8(c.line);
}

// Only U+0020 is trimmed, and only at the ends: a tab or a no-break space there stays, and so does
// a space between words.
TEST(TrimSpacesTest, OnlySpacesGo) {
  EXPECT_EQ(TrimSpaces(u"  a b  "), u"a b");
  EXPECT_EQ(TrimSpaces(u"   "), u"");
  EXPECT_EQ(TrimSpaces(u"\ta\u00A0"), u"\ta\u00A0");
}

// A byte-order mark is enough to choose UTF-16, even with nothing or just half a unit after it.
// Otherwise the units are bytes and the declared encoding picks the single-byte page, whatever its
// letter case, its kind of quotes or the spaces around the equals sign. A line that declares utf-8
// or nothing leaves the page at HostDefault.
TEST(TextModeTest, FirstLineDecidesTheMode) {
  struct Case {
    std::string line;
    TextMode::Units units;
    text::CodePage page;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", TextMode::Units::Bytes, text::CodePage::Windows1251},
      {"<?xml version=\"1.0\" encoding = 'CP1251' ?>", TextMode::Units::Bytes, text::CodePage::Windows1251},
      {"<?xml version=\"1.0\" encoding=\"koi8-u\"?>", TextMode::Units::Bytes, text::CodePage::Koi8U},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?>", TextMode::Units::Bytes, text::CodePage::Iso8859_5},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>", TextMode::Units::Bytes, text::CodePage::Iso8859_1},
      {"<?xml version=\"1.0\" encoding=\"cp866\"?>", TextMode::Units::Bytes, text::CodePage::Cp866},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", TextMode::Units::Bytes, text::CodePage::HostDefault},
      {"<FictionBook>", TextMode::Units::Bytes, text::CodePage::HostDefault},
      {"\xFF\xFE<", TextMode::Units::Utf16LittleEndian, text::CodePage::HostDefault},
      {"\xFE\xFF", TextMode::Units::Utf16BigEndian, text::CodePage::HostDefault},
  };
  for (const auto& c : cases) {
    const TextMode mode = TextModeOfFirstLine(c.line);
    EXPECT_EQ(mode.units, c.units) << c.line;
    EXPECT_EQ(mode.singleByte, c.page) << c.line;
  }
}

}  // namespace
}  // namespace tomeshift
