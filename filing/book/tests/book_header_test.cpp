/*
 * Checks which names and title the header reader gives for a book, how it treats encodings and
 * markup, and how much of a huge book it takes. The books of the two big tables are written to a
 * temporary folder, read back through ReadHeaderAt and compared field by field. The bound is
 * tested without files, by a source that makes its bytes on request and counts them. The last
 * tests call the helpers for one element's text, for trimming and for the text mode directly. An
 * expected "_", "noauthor" or "notitle" is a default and means that nothing was taken.
 */
#include "filing/book/book_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "testing/books.h"
#include "testing/header_at_path.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using namespace std::string_literals;
using testing::Encoded;
using testing::Fb2;
using testing::Utf8;
using testing::WriteBytes;

// Joins the copies with nothing between them, and gives an empty string for 0. Repeat("a\n", 3) is
// "a\na\na\n", three line ends, which is how a title with one line end more than kMaxValueLines is
// made.
std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One book as raw bytes and the three fields expected from it. The bytes go to disk as they stand,
// so the case with a NUL inside builds its string with the s suffix, which keeps the length; a
// plain literal would end at the NUL.
struct HeaderCase {
  // Printed with a failed check. NamedByWhat is the suite's name generator, and gtest refuses two
  // cases with one name, so no two texts may come out alike.
  const char* what;
  std::string bytes;
  BookHeader expected;
};

class ReadBookHeaderTest : public testing::TempFolderTest,
                           public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ReadBookHeaderTest, ReadsFieldsFromTheFile) {
  const auto& c = GetParam();
  const std::u16string path = PathOf(u"book.fb2");
  WriteBytes(testing::ToFsPath(path), c.bytes);
  const BookHeader h = testing::ReadHeaderAt(path);
  EXPECT_EQ(h.firstName, c.expected.firstName) << c.what;
  EXPECT_EQ(h.lastName, c.expected.lastName) << c.what;
  EXPECT_EQ(h.title, c.expected.title) << c.what;
}

// One line declaring UTF-8, line end included, so that books built on it begin their elements on
// the second line. The case of a whole book on one line cuts off that last character to keep the
// declaration and the elements together.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Both names and the title are Cyrillic, so a swapped byte order would garble them. Two cases drop
// the first two bytes, the byte-order mark, and then the reader has only the NUL half of the first
// "<" to go by: 3C 00 for little endian, 00 3C for big endian.
std::string Utf16Book(testing::Encoding encoding) {
  return Fb2({.authors = {{.first = u"Анна", .last = u"Фенвуд"}},
              .title = u"Тихий дом",
              .encoding = encoding,
              .lineEnd = "\r\n"});
}

// Where no title-info frames the elements, the line on which the title closes is the last one to
// give names. Thus Anna on the line after the title is left out and "_" stays, but Anna behind the
// title on the same line is taken. A NUL counts as a line end and joins as one space, giving "An
// na". The byte 0xAB is « in both windows-1251 and windows-1252, so the fallback case holds on
// hosts with either page.
INSTANTIATE_TEST_SUITE_P(
    Books, ReadBookHeaderTest,
    ::testing::Values(
        HeaderCase{.what = "worked example",
                   .bytes = kDecl +
                            "<FictionBook>\n<description><title-info><genre>prose</genre>\n"
                            "<author><first-name>Anna</first-name><middle-name>P.</middle-name>"
                            "<last-name> Fenwood </last-name></author>\n"
                            "<book-title>Quiet House</book-title>\n"
                            "<author><first-name>Ivan</first-name>\n",
                   .expected = {u"Anna", u"Fenwood", u"Quiet House"}},
        HeaderCase{.what = "names after the title line are never read",
                   .bytes = kDecl + "<book-title>Quiet House</book-title>\n"
                                    "<first-name>Anna</first-name><last-name>Fenwood</last-name>\n",
                   .expected = {u"_", u"noauthor", u"Quiet House"}},
        HeaderCase{.what = "names on the title line itself are taken",
                   .bytes = "<last-name>Fenwood</last-name><book-title>T</"
                            "book-title><first-name>Anna</first-name>",
                   .expected = {u"Anna", u"Fenwood", u"T"}},
        HeaderCase{.what = "LF, CR LF and lone CR line ends",
                   .bytes = "<first-name>Anna</first-name>\r\n<last-name>Fenwood</last-name>\r"
                            "<book-title>T</book-title>\n",
                   .expected = {u"Anna", u"Fenwood", u"T"}},
        HeaderCase{
            .what = "a NUL byte ends a line, inside a value too",
            .bytes = "<first-name>An\0na</first-name>\n<book-title>T</book-title>"s.substr(0),
            .expected = {u"An na", u"noauthor", u"T"}},
        HeaderCase{.what = "an element over two lines; nothing after the line that ends the title",
                   .bytes = "<book-title>Quiet\nHouse</book-title>\n<last-name>F</last-name>",
                   .expected = {u"_", u"noauthor", u"Quiet House"}},
        HeaderCase{
            .what = "empty and blank elements leave the field to later lines",
            .bytes = "<first-name></first-name><last-name>   </last-name>\n<first-name/>\n"
                     "<first-name>Ivan</first-name><last-name>Petrov</last-name>\n<book-title>T</"
                     "book-title>",
            .expected = {u"Ivan", u"Petrov", u"T"}},
        HeaderCase{.what = "first occurrence on a line wins",
                   .bytes = "<first-name>Anna</first-name><first-name>Ivan</"
                            "first-name><book-title>T</book-title>",
                   .expected = {u"Anna", u"noauthor", u"T"}},
        HeaderCase{.what = "attributes and namespace prefixes on tags",
                   .bytes = "<fb:first-name>Anna</fb:first-name><last-name "
                            "xml:lang=\"ru-LT\">Fenwood</last-name>\n"
                            "<book-title xml:lang=\"ru\">Quiet House</book-title>",
                   .expected = {u"Anna", u"Fenwood", u"Quiet House"}},
        HeaderCase{
            .what = "a closing tag before the opening one is skipped; longer names do not match",
            .bytes = "</last-name> <last-name>Fenwood</last-name><first-names>X</first-names>\n"
                     "<book-title>T</book-title>",
            .expected = {u"_", u"Fenwood", u"T"}},
        HeaderCase{.what = "no opening tag gives nothing",
                   .bytes = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx Quiet House</book-title>\n",
                   .expected = {u"_", u"noauthor", u"notitle"}},
        HeaderCase{
            .what = "character references are decoded, unknown ones kept",
            .bytes =
                "<first-name>&#x41;nna</first-name><last-name>O&apos;Neil &bogus; &#0;</last-name>"
                "<book-title>Bread &amp; Salt &#220;ber &lt;3&gt; &quot;x&quot;</book-title>",
            .expected = {u"Anna", u"O'Neil &bogus; &#0;", u"Bread & Salt Über <3> \"x\""}},
        HeaderCase{.what = "only spaces are trimmed",
                   .bytes = "<first-name>  \tAnna  </first-name><book-title>T</book-title>",
                   .expected = {u"\tAnna", u"noauthor", u"T"}},
        HeaderCase{
            .what = "UTF-8 text",
            .bytes = kDecl + Utf8(u"<first-name>Лев</first-name><last-name>Толстой</last-name>"
                                  u"<book-title>Война и мир</book-title>"),
            .expected = {u"Лев", u"Толстой", u"Война и мир"}},
        HeaderCase{.what = "UTF-8 byte-order mark",
                   .bytes = "\xEF\xBB\xBF" + kDecl + "<book-title>T</book-title>",
                   .expected = {u"_", u"noauthor", u"T"}},
        HeaderCase{
            .what = "declared windows-1251",
            .bytes =
                "<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n"
                "<first-name>\xCB\xE5\xE2</first-name><last-name>\xD2\xEE\xEB\xF1\xF2\xEE\xE9</"
                "last-name>\r\n"
                "<book-title>\xC2\xEE\xE9\xED\xE0</book-title>",
            .expected = {u"Лев", u"Толстой", u"Война"}},
        HeaderCase{.what = "declared koi8-r",
                   .bytes = "<?xml version='1.0' encoding='KOI8-R'?>\n"
                            "<book-title>\xF7\xCF\xCA\xCE\xC1</book-title>",
                   .expected = {u"_", u"noauthor", u"Война"}},
        HeaderCase{.what = "a UTF-8 line in a single-byte book is read as UTF-8",
                   .bytes = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" +
                            Utf8(u"<book-title>Война</book-title>"),
                   .expected = {u"_", u"noauthor", u"Война"}},
        HeaderCase{
            .what = "invalid UTF-8 in a book declared UTF-8 falls back to a single-byte page",
            .bytes = kDecl + "<book-title>abc\xAB</book-title>",
            .expected = {u"_", u"noauthor", u"abc«"}},
        HeaderCase{.what = "UTF-16 little endian",
                   .bytes = Utf16Book(testing::Encoding::Utf16LittleEndian),
                   .expected = {u"Анна", u"Фенвуд", u"Тихий дом"}},
        HeaderCase{.what = "UTF-16 big endian",
                   .bytes = Utf16Book(testing::Encoding::Utf16BigEndian),
                   .expected = {u"Анна", u"Фенвуд", u"Тихий дом"}},
        HeaderCase{.what = "UTF-16 big endian without a byte-order mark",
                   .bytes = Utf16Book(testing::Encoding::Utf16BigEndian).substr(2),
                   .expected = {u"Анна", u"Фенвуд", u"Тихий дом"}},
        HeaderCase{.what = "UTF-16 little endian without a byte-order mark",
                   .bytes = Utf16Book(testing::Encoding::Utf16LittleEndian).substr(2),
                   .expected = {u"Анна", u"Фенвуд", u"Тихий дом"}},
        HeaderCase{
            .what = "the whole book on one line",
            .bytes =
                kDecl.substr(0, kDecl.size() - 1) +
                "<FictionBook><description><first-name>A</first-name><last-name>B</last-name>"
                "<book-title>C</book-title></description><body><p>text</p></body></FictionBook>",
            .expected = {u"A", u"B", u"C"}},
        HeaderCase{
            .what = "an empty file", .bytes = "", .expected = {u"_", u"noauthor", u"notitle"}},
        HeaderCase{.what = "a book without the three elements",
                   .bytes = kDecl + "<FictionBook><body/></FictionBook>\n",
                   .expected = {u"_", u"noauthor", u"notitle"}}),
    testing::NamedByWhat{});

// Books as converters and readers write them, each made to show how a
// line-by-line reading named them wrongly.
struct MeantCase {
  const char* what;
  // The ending matters: the .fbz cases hold an archive and can be read only if the name marks them
  // as zipped, in capitals too.
  std::u16string fileName;
  std::string bytes;
  std::u16string first, last, title;
  // False only for the empty title-info case, where neither a name nor a title was taken. One
  // value is enough for true: a lone nickname with "notitle" still counts as found.
  bool found;
  bool needsCyrillicHost = false;  // undeclared single-byte text is guessed only there
};

class ReadAsMeantTest : public testing::TempFolderTest,
                        public ::testing::WithParamInterface<MeantCase> {};

TEST_P(ReadAsMeantTest, NamesAsTheBookMeansThem) {
  const auto& c = GetParam();
  // Without a declaration the page of such bytes is a guess that depends on the host, so elsewhere
  // the case is skipped before its file is written. The koi8-r text under a windows-1251
  // declaration needs no such host, as the declaration settles the page.
  if (c.needsCyrillicHost && !text::HostDefaultIsWindows1251())
    GTEST_SKIP() << "the host reads single bytes with another code page";
  const std::u16string path = PathOf(c.fileName);
  WriteBytes(testing::ToFsPath(path), c.bytes);
  const BookHeader h = testing::ReadHeaderAt(path);
  // Compared in UTF-8 so that a failure can show Cyrillic names as text instead of char16_t units.
  EXPECT_EQ(Utf8(h.firstName), Utf8(c.first)) << c.what;
  EXPECT_EQ(Utf8(h.lastName), Utf8(c.last)) << c.what;
  EXPECT_EQ(Utf8(h.title), Utf8(c.title)) << c.what;
  EXPECT_EQ(h.found, c.found) << c.what;
}

// Passes its text as the whole description, so a case can choose which parts stand before and
// after title-info. The order matters there: names in a document-info ahead of title-info must not
// be taken for the author's.
std::string Described(std::string_view description) {
  return Fb2({.description = std::string(description), .body = "Text"});
}
std::string TitleInfo(std::string_view inside) {
  return Fb2({.titleInfo = std::string(inside), .body = "Text"});
}
// Cases about the title put this author beside it and expect Anna and Fenwood too, which shows
// that the title's markup did not disturb the names.
const std::string kFenwood =
    "<author><first-name>Anna</first-name><last-name>Fenwood</last-name></author>";

// The books below are only as good as their bytes: these are Лев Толстой,
// Война и мир as the code pages' own tables give them.
TEST(SingleByteBookTest, WrittenInTheCodePagesOwnBytes) {
  // Лев is EC C5 D7 in koi8-r and CB E5 E2 in windows-1251, with no byte in common. Checked
  // against fixed bytes, the encoder cannot share a wrong table with the decoder and have the two
  // errors cancel out in the cases below.
  const struct {
    testing::Encoding encoding;
    std::string first, last, title;
  } cases[] = {
      {.encoding = testing::Encoding::Koi8R,
       .first = "\xEC\xC5\xD7",
       .last = "\xF4\xCF\xCC\xD3\xD4\xCF\xCA",
       .title = "\xF7\xCF\xCA\xCE\xC1 \xC9 \xCD\xC9\xD2"},
      {.encoding = testing::Encoding::Windows1251,
       .first = "\xCB\xE5\xE2",
       .last = "\xD2\xEE\xEB\xF1\xF2\xEE\xE9",
       .title = "\xC2\xEE\xE9\xED\xE0 \xE8 \xEC\xE8\xF0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(u"Лев", c.encoding), c.first);
    EXPECT_EQ(Encoded(u"Толстой", c.encoding), c.last);
    EXPECT_EQ(Encoded(u"Война и мир", c.encoding), c.title);
  }
}

// The same header in two single-byte forms, neither declared.
std::string UndeclaredCyrillic(testing::Encoding encoding) {
  // With declared false the reader has only the letters to judge by. The koi8-r form also serves
  // under a windows-1251 declaration, and there the expected names are the same bytes read by that
  // page: EC C5 D7, Лев in koi8-r, comes out as мЕЧ. Guessing must not override what is declared.
  return Fb2({.authors = {{.first = u"Лев", .last = u"Толстой"}},
              .title = u"Война и мир",
              .encoding = encoding,
              .declared = false,
              .lineEnd = "\r\n"});
}

// The author is the first one with a first name, last name or nickname, and a nickname serves as
// the last name only when there is no other: Skywalker alone gives "_" and Skywalker, while John
// with the nickname JD keeps "noauthor". Later authors fill no gaps, so Tolstoy does not become
// John. A line end shrinks with the blanks and tabs around it to one space, and two line ends in a
// row do too, but the two blanks in "Part  2" stay. An author after the title is still read while
// title-info is open.
INSTANTIATE_TEST_SUITE_P(
    Books, ReadAsMeantTest,
    ::testing::Values(
        // A value over several lines.
        MeantCase{
            .what = "values over several lines",
            .fileName = u"a.fb2",
            .bytes = TitleInfo(
                "\n  <author>\n    <first-name>\n      Anton\n    </first-name>\n    <last-name>\n"
                "  Chekhov\n</last-name>\n  </author>\n  <book-title>\n    Frost\n  "
                "</book-title>\n"),
            .first = u"Anton",
            .last = u"Chekhov",
            .title = u"Frost",
            .found = true},
        MeantCase{
            .what = "a line end with the blanks around it is one space; spaces within a line stay",
            .fileName = u"a.fb2",
            .bytes = TitleInfo(
                "<author><last-name>Ward</last-name></author>"
                "<book-title>Tides:  A Story, \t\r\n\t  Part  2\r\n\r\n   again</book-title>"),
            .first = u"_",
            .last = u"Ward",
            .title = u"Tides:  A Story, Part  2 again",
            .found = true},
        // The title before the author.
        MeantCase{.what = "every element with a namespace prefix, the title first",
                  .fileName = u"a.fb2",
                  .bytes = Fb2({.authors = {{.first = u"Anna",
                                             .middle = u"P.",
                                             .last = u"Fenwood",
                                             .nickname = u"AF"}},
                                .title = u"Quiet House",
                                .prefix = "fb:",
                                .titleFirst = true}),
                  .first = u"Anna",
                  .last = u"Fenwood",
                  .title = u"Quiet House",
                  .found = true},
        MeantCase{.what = "the title before the author",
                  .fileName = u"a.fb2",
                  .bytes = TitleInfo("<book-title>Sample</book-title>\n" + kFenwood + "\n"),
                  .first = u"Anna",
                  .last = u"Fenwood",
                  .title = u"Sample",
                  .found = true},
        // One author.
        MeantCase{
            .what = "names of two authors are never mixed",
            .fileName = u"a.fb2",
            .bytes = TitleInfo("<author><last-name>Tolstoy</last-name></"
                               "author>\n<author><first-name>John</first-name>"
                               "<last-name>Doe</last-name></author><book-title>T</book-title>"),
            .first = u"_",
            .last = u"Tolstoy",
            .title = u"T",
            .found = true},
        MeantCase{
            .what = "a first author known only by a nickname",
            .fileName = u"a.fb2",
            .bytes = TitleInfo("<author><nickname>Skywalker</nickname></"
                               "author><author><first-name>John</first-name>"
                               "<last-name>Doe</last-name></author><book-title>Stars</book-title>"),
            .first = u"_",
            .last = u"Skywalker",
            .title = u"Stars",
            .found = true},
        MeantCase{.what = "the only author known by a nickname, and no title",
                  .fileName = u"a.fb2",
                  .bytes = TitleInfo("<author>\n<nickname>Skywalker</nickname>\n</author>"),
                  .first = u"_",
                  .last = u"Skywalker",
                  .title = u"notitle",
                  .found = true},
        MeantCase{
            .what =
                "an author without a name is passed over; a nickname beside a name is not taken",
            .fileName = u"a.fb2",
            .bytes = TitleInfo(
                "<author><middle-name>P.</middle-name><first-name/></"
                "author><author><first-name>John"
                "</first-name><nickname>JD</nickname></author><translator><last-name>Tr</last-name>"
                "</translator><book-title>T</book-title>"),
            .first = u"John",
            .last = u"noauthor",
            .title = u"T",
            .found = true},
        // Only the title-info.
        MeantCase{
            .what = "document-info before title-info holds the file's maker",
            .fileName = u"a.fb2",
            .bytes = Described(
                "<document-info><author><first-name>Your</first-name><last-name>Name</last-name>"
                "</author></document-info>\n<title-info>" +
                kFenwood + "<book-title>T</book-title></title-info>"),
            .first = u"Anna",
            .last = u"Fenwood",
            .title = u"T",
            .found = true},
        MeantCase{.what = "the other parts of the description never name the book",
                  .fileName = u"a.fb2",
                  .bytes = Described("<src-title-info><author><first-name>Lev</"
                                     "first-name><last-name>Tolstoy</last-name></author>"
                                     "<book-title>Voina</book-title></"
                                     "src-title-info><publish-info><book-title>P</book-title>"
                                     "</publish-info><custom-info "
                                     "info-type=\"x\"><last-name>C</last-name></custom-info>\n"
                                     "<title-info><book-title>War</book-title></title-info>"),
                  .first = u"_",
                  .last = u"noauthor",
                  .title = u"War",
                  .found = true},
        MeantCase{
            .what = "an empty title-info gives nothing, whatever follows it",
            .fileName = u"a.fb2",
            .bytes = Described(
                "<title-info><author><first-name/><last-name/></author><book-title/></title-info>\n"
                "<document-info><author><first-name>Your</first-name><last-name>Name</last-name></"
                "author>"
                "</document-info><book-title>Late</book-title>"),
            .first = u"_",
            .last = u"noauthor",
            .title = u"notitle",
            .found = false},
        MeantCase{.what = "names before the title-info are not the book's",
                  .fileName = u"a.fb2",
                  .bytes = Described("<first-name>Stray</first-name>\n<title-info><book-title>T</"
                                     "book-title></title-info>"),
                  .first = u"_",
                  .last = u"noauthor",
                  .title = u"T",
                  .found = true},
        MeantCase{.what = "without a title-info, document-info still names nobody",
                  .fileName = u"a.fb2",
                  .bytes = Described(
                      "<document-info><author><last-name>Maker</last-name></author></document-info>"
                      "<last-name>Fenwood</last-name>"),
                  .first = u"_",
                  .last = u"Fenwood",
                  .title = u"notitle",
                  .found = true},
        // CDATA and comments.
        MeantCase{.what = "CDATA gives its text",
                  .fileName = u"a.fb2",
                  .bytes = TitleInfo(kFenwood + "<book-title><![CDATA[Quiet House]]></book-title>"),
                  .first = u"Anna",
                  .last = u"Fenwood",
                  .title = u"Quiet House",
                  .found = true},
        MeantCase{.what = "a comment inside a value goes",
                  .fileName = u"a.fb2",
                  .bytes = TitleInfo(kFenwood + "<book-title>Quiet<!-- x --> House</book-title>"),
                  .first = u"Anna",
                  .last = u"Fenwood",
                  .title = u"Quiet House",
                  .found = true},
        MeantCase{
            .what = "CDATA keeps '&' and '<'; references around it are decoded",
            .fileName = u"a.fb2",
            .bytes = TitleInfo(kFenwood +
                               "<book-title>Bread &amp; <![CDATA[Salt & <Pepper>]]]></book-title>"),
            .first = u"Anna",
            .last = u"Fenwood",
            .title = u"Bread & Salt & <Pepper>]",
            .found = true},
        MeantCase{
            .what = "an element in a comment is none",
            .fileName = u"a.fb2",
            .bytes = TitleInfo(
                "<!-- <author><last-name>Old</last-name></author>\n<book-title>Old</book-title> -->"
                "<author><last-name>New</last-name></author><book-title>T</book-title>"),
            .first = u"_",
            .last = u"New",
            .title = u"T",
            .found = true},
        // .fbz.
        MeantCase{.what = ".fbz is a zipped book",
                  .fileName = u"a.fbz",
                  .bytes = testing::ZipOf("book.fb2",
                                          TitleInfo(kFenwood + "<book-title>Zipped</book-title>")),
                  .first = u"Anna",
                  .last = u"Fenwood",
                  .title = u"Zipped",
                  .found = true},
        MeantCase{
            .what = ".FBZ too",
            .fileName = u"a.FBZ",
            .bytes = testing::ZipOf("Book.FB2",
                                    TitleInfo(kFenwood + "<book-title>Zipped</book-title>"), false),
            .first = u"Anna",
            .last = u"Fenwood",
            .title = u"Zipped",
            .found = true},
        // Single-byte Cyrillic without a declaration.
        MeantCase{.what = "undeclared koi8-r",
                  .fileName = u"a.fb2",
                  .bytes = UndeclaredCyrillic(testing::Encoding::Koi8R),
                  .first = u"Лев",
                  .last = u"Толстой",
                  .title = u"Война и мир",
                  .found = true,
                  .needsCyrillicHost = true},
        MeantCase{.what = "undeclared windows-1251",
                  .fileName = u"a.fb2",
                  .bytes = UndeclaredCyrillic(testing::Encoding::Windows1251),
                  .first = u"Лев",
                  .last = u"Толстой",
                  .title = u"Война и мир",
                  .found = true,
                  .needsCyrillicHost = true},
        MeantCase{.what = "a declared encoding always wins",
                  .fileName = u"a.fb2",
                  .bytes = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n" +
                           UndeclaredCyrillic(testing::Encoding::Koi8R),
                  .first = u"мЕЧ",
                  .last = u"фПМУФПК",
                  .title = u"чПКОБ Й НЙТ",
                  .found = true}),
    testing::NamedByWhat{});

// A book made while it is read, never stored: a start, then one piece again
// and again up to its size. It counts what the reader takes.
class MadeBook final : public BookSource {
 public:
  // Here size is the length of the whole book, start included, and may be a GiB since only the two
  // strings are kept. The piece must not be empty when size goes beyond start, as its length is
  // the divisor in Read.
  MadeBook(std::string start, std::string piece, std::uint64_t size)
      : start_(std::move(start)), piece_(std::move(piece)), size_(size) {}

  // Bytes come from start while it lasts, then from piece round and round. With a start of 10
  // bytes and the 17-byte piece "Wave after wave, ", byte 30 is piece[20 % 17], that is piece[3],
  // the letter e. The position is kept between calls, so the text has no seams whatever sizes the
  // reader asks for. It gives 0 once size_ is reached.
  std::size_t Read(void* buffer, std::size_t size) override {
    auto* out = static_cast<char*>(buffer);
    std::size_t n = 0;
    for (; n < size && read_ < size_; ++n, ++read_) {
      out[n] =
          read_ < start_.size() ? start_[read_] : piece_[(read_ - start_.size()) % piece_.size()];
    }
    return n;
  }
  std::uint64_t BytesRead() const { return read_; }

 private:
  std::string start_, piece_;
  std::uint64_t size_, read_ = 0;
};

TEST(BoundedHeaderTest, HugeBooksCostOnlyTheBoundedHeader) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  // title-info is left open after a complete author. Cases that start with it expect Fenwood even
  // where no title follows, since what was read before the bound is kept.
  const std::string head = kDecl + "<FictionBook><description><title-info>" + kFenwood;
  const std::string far(kMaxValueUnits + 1, 'x');
  const struct {
    const char* what;
    std::string start, piece;
    std::uint64_t size;
    std::u16string last, title;
  } cases[] = {
      {.what = "1 GiB on one line",
       .start = head,
       .piece = "Wave after wave, ",
       .size = kGiB,
       .last = u"Fenwood",
       .title = u"notitle"},
      {.what = "1 GiB of zero bytes",
       .start = "",
       .piece = std::string(1, '\0'),
       .size = kGiB,
       .last = u"noauthor",
       .title = u"notitle"},
      {.what = "1 GiB of line ends",
       .start = "",
       .piece = "\r\n",
       .size = kGiB,
       .last = u"noauthor",
       .title = u"notitle"},
      {.what = "100 MB behind one unclosed title",
       .start = head + "<book-title>",
       .piece = "Wave after wave, ",
       .size = 100'000'000,
       .last = u"Fenwood",
       .title = u"notitle"},
      {.what = "100 MB of unclosed titles",
       .start = head,
       .piece = "<book-title>Wave ",
       .size = 100'000'000,
       .last = u"Fenwood",
       .title = u"notitle"},
      {.what = "100 MB of tags that never end",
       .start = head,
       .piece = "<book-title <last-name ",
       .size = 100'000'000,
       .last = u"Fenwood",
       .title = u"notitle"},
      {.what = "1 GiB of UTF-16 on one line",
       .start = "\xFF\xFE<\0b\0",
       .piece = std::string("x\0", 2),
       .size = kGiB,
       .last = u"noauthor",
       .title = u"notitle"},
      // A value too long is given up; the reading goes on behind it.
      {.what = "a title that closes too far",
       .start = head + "<book-title>" + far + "</book-title><book-title>Late</book-title>",
       .piece = "Wave ",
       .size = 100'000'000,
       .last = u"Fenwood",
       .title = u"Late"},
      {.what = "a title over too many lines",
       .start = head + "<book-title>" + Repeat("a\n", kMaxValueLines + 1) +
                "</book-title><book-title>Late</book-title>",
       .piece = "Wave ",
       .size = 100'000'000,
       .last = u"Fenwood",
       .title = u"Late"},
  };
  // Each book is handed straight to ReadBookHeader, which needs only a BookSource, so no file of
  // this size is made. The check of BytesRead is the point of the test: the fields alone could be
  // right after reading a whole GiB. Endless openings such as "<book-title>Wave " must not lead
  // the reader past the bound in search of a close.
  for (const auto& c : cases) {
    MadeBook book(c.start, c.piece, c.size);
    const BookHeader h = ReadBookHeader(book);
    EXPECT_EQ(h.lastName, c.last) << c.what;
    EXPECT_EQ(h.title, c.title) << c.what;
    EXPECT_LE(book.BytesRead(), kMaxHeaderBytes) << c.what;
  }
}

TEST(BoundedHeaderTest, ATitleWithinTheBoundIsFound) {
  const std::string head = kDecl + "<FictionBook><description><title-info>" + kFenwood;
  // Fills up to 40 bytes before the bound. The title element takes 32 of them, 12 for the opening
  // tag, 7 for the text and 13 for the close, so it ends 8 bytes inside kMaxHeaderBytes. A longer
  // title has to fit in the 40, or the number must grow with it.
  const std::string start = head + std::string(kMaxHeaderBytes - head.size() - 40, 'x');
  MadeBook book(start + "<book-title>Just in</book-title>", "x", 100'000'000);
  EXPECT_EQ(ReadBookHeader(book).title, u"Just in");
}

using ReadBookHeaderFileTest = testing::TempFolderTest;

// Reading must not create what it looks for. An open mode that creates files could give the same
// three defaults from an empty new file, so only the last check would notice it.
TEST_F(ReadBookHeaderFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
  const std::u16string path = PathOf(u"missing.fb2");
  const BookHeader h = testing::ReadHeaderAt(path);
  EXPECT_EQ(h.firstName, u"_");
  EXPECT_EQ(h.lastName, u"noauthor");
  EXPECT_EQ(h.title, u"notitle");
  EXPECT_FALSE(std::filesystem::exists(testing::ToFsPath(path)));
}

TEST_F(ReadBookHeaderFileTest, FolderGivesDefaults) {
  const BookHeader h = testing::ReadHeaderAt(PathOf(u""));
  EXPECT_EQ(h.title, u"notitle");
}

TEST_F(ReadBookHeaderFileTest, TitleFarIntoALongFileIsFound) {
  // The header may sit behind a long first line (a stylesheet, binary data).
  std::string bytes = kDecl + "<FictionBook>" + std::string(200000, 'x') + "\n";
  // The long line takes 200,000 bytes and the 1000 lines of 19 bytes another 19,000, so the title
  // stands more than 219,000 bytes in. That has to stay within kMaxHeaderBytes for the title to be
  // found.
  for (int i = 0; i < 1000; ++i) bytes += "<p>filler line</p>\n";
  bytes += "<last-name>Fenwood</last-name><book-title>Deep</book-title>\n";
  const std::u16string path = PathOf(u"long.fb2");
  WriteBytes(testing::ToFsPath(path), bytes);
  const BookHeader h = testing::ReadHeaderAt(path);
  EXPECT_EQ(h.lastName, u"Fenwood");
  EXPECT_EQ(h.title, u"Deep");
}

TEST_F(ReadBookHeaderFileTest, LinesAcrossReadBoundariesAreWhole) {
  // The file is read in pieces (a small first read, then bigger ones): the
  // CR LF before the title line, or a letter of the title, may fall across any.
  const std::u16string title = u"Тихий дом";
  const std::u16string start = u"<?xml version=\"1.0\"?>\r\n<p>", line = u"\r\n<book-title>";
  for (const bool utf16 : {false, true}) {
    // In UTF-16 the title moves by 2, as it can begin only at an even offset; the byte-order mark
    // fills the first two bytes and is taken off before units are counted.
    const std::size_t unit = utf16 ? 2 : 1, bom = utf16 ? 2 : 0;
    // Where the first two reads are taken to end: after 4096 bytes, then after 16384 more. If the
    // reader's piece sizes change, these have to follow, or the test passes without reaching a
    // boundary.
    for (const std::size_t boundary : {std::size_t{4096}, std::size_t{4096 + 16384}}) {
      // The title takes 17 bytes in UTF-8, so starts from boundary - 16 to boundary - 1 put the
      // boundary inside it; at boundary - 1 it splits the first letter, D0 A2. With the lowest
      // starts the title ends before the boundary or right at it, and with the highest the
      // boundary falls in the opening tag.
      for (std::size_t at = boundary - 20; at <= boundary + 4; at += unit) {
        // The title starts at byte `at`.
        const std::size_t fill = (at - bom) / unit - start.size() - line.size();
        // For a title at byte 4076 the filler is 4076 - 26 - 14 = 4036 characters in UTF-8 and
        // (4076 - 2) / 2 - 26 - 14 = 1997 units in UTF-16. The start must leave room for the 40
        // fixed characters, or the unsigned difference would wrap.
        const std::u16string text =
            start + std::u16string(fill, u'x') + line + title + u"</book-title>\r\n";
        const std::u16string path = PathOf(u"book.fb2");
        WriteBytes(
            testing::ToFsPath(path),
            utf16 ? "\xFF\xFE" + Encoded(text, testing::Encoding::Utf16LittleEndian) : Utf8(text));
        EXPECT_EQ(testing::ReadHeaderAt(path).title, title)
            << "title at byte " << at << (utf16 ? " in UTF-16" : " in UTF-8");
      }
    }
  }
}

// The line may hold line ends, and tag is the bare name without a prefix, yet "<fb:book-title>"
// matches book-title. An empty expected stands for no value, be it missing, unclosed or empty.
struct TagCase {
  std::u16string line, tag, expected;
};

TEST(ExtractTagTextTest, Table) {
  // A closing tag must bear the opening one's prefix, may have blanks before its ">" and must not
  // have a longer name: in "A</book-titles></book-title>" the first close is text. An unclosed
  // comment or CDATA swallows the close, leaving nothing. CDATA keeps "&amp;" undecoded, and of
  // "]]]]>" only the last three characters close it. 1114112 is 0x110000, one past the last code
  // point, and D800 is a surrogate, so both references stay as written. The value of
  // kMaxValueUnits - 14 units makes, with its 13-unit close, one less than the limit.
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
      {u"<book-title>\r\n  Quiet \t\r\n\r\n House\n</book-title>", u"book-title", u" Quiet House "},
      {u"<book-title>Quiet\t<!-- a\n -- b -->House</book-title>", u"book-title", u"Quiet\tHouse"},
      {u"<book-title><![CDATA[A &amp; <b>]]]]></book-title>", u"book-title", u"A &amp; <b>]]"},
      {u"<book-title>a]]>b --> c</book-title>", u"book-title", u"a]]>b --> c"},
      {u"<book-title>A<!-- </book-title>", u"book-title", u""},
      {u"<book-title>A<![CDATA[</book-title>", u"book-title", u""},
      {u"<book-title>A</book-title\n  >", u"book-title", u"A"},
      {u"<book-title\n  xml:lang=\"en\">A</book-title>", u"book-title", u"A"},
      {u"<book-title>A</book-titles></book-title>", u"book-title", u"A</book-titles>"},
      {u"<book-title>A<</book-title>", u"book-title", u"A<"},
      {u"<book-title>" + std::u16string(kMaxValueUnits, u'x') + u"</book-title>", u"book-title",
       u""},
      {u"<book-title>" + std::u16string(kMaxValueUnits - 14, u'x') + u"</book-title>",
       u"book-title", std::u16string(kMaxValueUnits - 14, u'x')},
  };
  // The result is not trimmed: the case over several lines gives " Quiet House " with a blank at
  // each end, one for each run around a line end.
  for (const auto& c : cases) EXPECT_EQ(ExtractTagText(c.line, c.tag), c.expected) << Utf8(c.line);
}

// Tabs and no-break spaces count as text and stay, so only U+0020 goes. Nothing but spaces becomes
// empty, which suits the reader's rule that a blank last-name leaves the field to later lines.
TEST(TrimSpacesTest, OnlySpacesGo) {
  EXPECT_EQ(TrimSpaces(u"  a b  "), u"a b");
  EXPECT_EQ(TrimSpaces(u"   "), u"");
  EXPECT_EQ(TrimSpaces(u"\ta\u00A0"), u"\ta\u00A0");
}

// The encoding's name may be in single or double quotes, in capitals or not, and with blanks
// around "=", but has to stand inside the XML declaration: after "?>" and 5000 blanks,
// encoding="koi8-r" is ignored. A byte-order mark settles the units by itself, even with half a
// unit after it, and leaves declared false.
TEST(TextModeTest, FirstLineDecidesTheMode) {
  struct Case {
    std::string line;
    TextMode::Units units;
    text::CodePage page;
    // Tells a named encoding from none at all. utf-8 and an unknown name both give HostDefault, as
    // does a line without an encoding, but the first two have declared true.
    bool declared;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", TextMode::Units::Bytes,
       text::CodePage::Windows1251, true},
      {"<?xml version=\"1.0\" encoding = 'CP1251' ?>", TextMode::Units::Bytes,
       text::CodePage::Windows1251, true},
      {"<?xml version=\"1.0\" encoding=\"koi8-u\"?>", TextMode::Units::Bytes, text::CodePage::Koi8U,
       true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?>", TextMode::Units::Bytes,
       text::CodePage::Iso8859_5, true},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>", TextMode::Units::Bytes,
       text::CodePage::Iso8859_1, true},
      {"<?xml version=\"1.0\" encoding=\"cp866\"?>", TextMode::Units::Bytes, text::CodePage::Cp866,
       true},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", TextMode::Units::Bytes,
       text::CodePage::HostDefault, true},
      {"<?xml version=\"1.0\" encoding=\"x-unknown\"?>", TextMode::Units::Bytes,
       text::CodePage::HostDefault, true},
      {"<?xml version=\"1.0\"?>" + std::string(5000, ' ') + "encoding=\"koi8-r\"",
       TextMode::Units::Bytes, text::CodePage::HostDefault, false},
      {"<FictionBook>", TextMode::Units::Bytes, text::CodePage::HostDefault, false},
      {"\xFF\xFE<", TextMode::Units::Utf16LittleEndian, text::CodePage::HostDefault, false},
      {"\xFE\xFF", TextMode::Units::Utf16BigEndian, text::CodePage::HostDefault, false},
  };
  for (const auto& c : cases) {
    const TextMode mode = TextModeOfFirstLine(c.line);
    EXPECT_EQ(mode.units, c.units) << c.line;
    EXPECT_EQ(mode.singleByte, c.page) << c.line;
    EXPECT_EQ(mode.declared, c.declared) << c.line;
  }
}

}  // namespace
}  // namespace tomeshift
