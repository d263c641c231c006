// Books made to hurt the header reader: huge single lines, nothing but zero
// bytes, junk, deep markup, and lines shaped to make a careless scan
// quadratic. Each is read and filed whole, with a name that fits.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "filing/book/book_header.h"
#include "filing/drop/filing_result.h"
#include "filing/naming/book_name.h"
#include "platform/fs.h"
#include "testing/books.h"
#include "testing/filing_fixture.h"
#include "testing/header_at_path.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Encoded;
using testing::Encoding;
using testing::ToFsPath;
using testing::Utf8;

constexpr std::size_t kMiB = 1024 * 1024;

// Gives exactly the asked number of bytes, cutting the last piece if need be: "abc" to 4 bytes is
// "abca". The piece must not be empty, or the loop would never end.
std::string Repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

// Through the program's own file layer: a built name may hold what the
// standard library refuses to convert (a lone surrogate).
bool HoldsExactly(const std::u16string& path, const std::string& bytes) {
  fs::ReadOnlyFile file;
  if (!file.Open(path)) return false;
  // Compares in chunks of 1 MiB, so a book of 100 MiB is not held in memory a second time.
  std::string buffer(kMiB, '\0');
  std::size_t done = 0;
  while (const std::size_t n = file.Read(buffer.data(), buffer.size())) {
    // If the file is longer than expected, compare finds fewer than n bytes left on the expected
    // side and reports a difference, so done never passes bytes.size().
    if (bytes.compare(done, n, buffer, 0, n) != 0) return false;
    done += n;
  }
  // Reading also stops at a file that is too short; only the total tells that from a full match.
  return done == bytes.size();
}

// std::mt19937 gives the same sequence for a seed everywhere, so a failing book can be made again.
// With noZero the bytes run from 1 to 255.
std::string Junk(std::size_t size, unsigned seed, bool noZero) {
  std::mt19937 rng(seed);
  std::string junk(size, '\0');
  for (char& c : junk) c = static_cast<char>(noZero ? rng() % 255 + 1 : rng());
  return junk;
}

// Stops right after the author and leaves the outer elements open, so each book decides what
// follows and how far away its title is.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><FictionBook><description><title-info><author>"
    "<first-name>Anna</first-name><last-name>Fenwood</last-name></author>";

struct HostileBook {
  const char* what;
  // A function rather than the bytes, so the large books are built one at a time and not all held
  // at once.
  std::function<std::string()> make;
  // Expected header; an empty field is not checked.
  std::u16string last, title;
};

// Only the first kMaxHeaderBytes of a book are looked at: what stands
// further in is never found, what stands just before it is.
const HostileBook kBooks[] = {
    {"100 MB on one line, the title last",
     [] {
       // The title lies 100 MiB in and is not found, while the author at the front is. Judging by
       // the cases of this table, the limit lies above 4,000,000 bytes and below 9 MiB; if it
       // moves, the sizes here have to follow.
       return kHead + Repeat("<p>Wave after wave, </p>", 100 * kMiB) +
              "<book-title>Late</book-title>";
     },
     u"Fenwood", u"notitle"},
    {"3 MB on one line, the title last",
     [] {
       return kHead + Repeat("<p>Wave after wave, </p>", 3 * kMiB) +
              "<book-title>Late</book-title>";
     },
     u"Fenwood", u"Late"},
    {"100 MB behind one unclosed title",
     [] { return kHead + "<book-title>" + Repeat("Wave after wave, ", 100 * kMiB); }, u"Fenwood",
     u"notitle"},
    {"a title that never closes, over half a million lines, then one that does",
     [] {
       // 3 MiB of five-byte lines is 629,145 lines and a rest of "Wav", so the last line reads
       // "Wav" and then the title that closes. That one must win over the opening left hanging on
       // the first line.
       return kHead + "<book-title>" + Repeat("Wave\n", 3 * kMiB) + "<book-title>Late</book-title>";
     },
     u"Fenwood", u"Late"},
    {"comments and CDATA that never end",
     [] {
       // The space in "-- >" and "] ]>" keeps them from ever being a real end mark, though a scan
       // meets the beginning of one at every piece.
       return kHead + "<book-title>A<!--" + Repeat("-- >", kMiB) + "<![CDATA[" +
              Repeat("] ]>", kMiB);
     },
     u"Fenwood", u"notitle"},
    {"only zero bytes", [] { return std::string(4 * kMiB, '\0'); }, u"noauthor", u"notitle"},
    {"only carriage returns", [] { return std::string(4 * kMiB, '\r'); }, u"noauthor", u"notitle"},
    {"binary junk", [] { return Junk(8 * kMiB, 20240601, false); }, u"", u""},
    {"junk around a header",
     [] {
       // The line breaks put the header on a line of its own between the two stretches of junk.
       const std::string junk = Junk(kMiB, 7, true);
       return junk + "\n<last-name>Fenwood</last-name><book-title>Sea</book-title>\n" + junk;
     },
     u"Fenwood", u"Sea"},
    {"markup nested a million deep on one line",
     [] {
       // 3 MiB of "<s>" is 1,048,576 openings. The title's inner tags are expected back as they
       // are written, not stripped.
       return Repeat("<s>", 3 * kMiB) +
              "<last-name>Fenwood</last-name><book-title><b><i>Deep</i></b></book-title>" +
              Repeat("</s>", 3 * kMiB);
     },
     u"Fenwood", u"<b><i>Deep</i></b>"},
    {"markup nested three million deep on one line",
     [] {
       return Repeat("<section>", 9 * kMiB) +
              "<last-name>Fenwood</last-name><book-title><b><i>Deep</i></b></book-title>" +
              Repeat("</section>", 10 * kMiB);
     },
     u"noauthor", u"notitle"},
    {"markup nested over a million lines",
     [] { return Repeat("<p>\n", 4'000'000) + "<book-title>Deep</book-title>\n"; }, u"noauthor",
     u"Deep"},
    {"markup nested over ten million lines",
     [] { return Repeat("<section>\n", 10 * kMiB) + "<book-title>Deep</book-title>\n"; },
     u"noauthor", u"notitle"},
    // Each of the next two took hours while a scan searched the rest of the
    // line again for every opening or every '&'.
    {"a million openings that close themselves",
     [] { return Repeat("<book-title <last-name <first-name ", 32 * kMiB) + "/>"; }, u"noauthor",
     u"notitle"},
    {"a title of unfinished references",
     [] {
       // No "&" here ever becomes a complete reference. The title is left unchecked; what counts
       // is that reading ends and the name fits.
       return "<last-name>Fenwood</last-name><book-title>" + Repeat("&", 8 * kMiB) +
              "</book-title>";
     },
     u"Fenwood", u""},
    {"a 4 MB title", [] { return "<book-title>" + Repeat("Long ", 4 * kMiB) + "</book-title>"; },
     u"noauthor", u""},
    {"UTF-16 on one line",
     [] {
       // The length 2 is given because a plain literal would end at its zero byte. The filler has
       // an even number of bytes, so the title after it still starts on a two-byte boundary.
       return "\xFF\xFE" + Encoded(u"<last-name>Fenwood</last-name>", Encoding::Utf16LittleEndian) +
              Repeat(std::string("x\0", 2), 3 * kMiB) +
              Encoded(u"<book-title>Sea</book-title>", Encoding::Utf16LittleEndian);
     },
     u"Fenwood", u"Sea"},
    {"32 MB of UTF-16 on one line",
     [] {
       return "\xFF\xFE" + Encoded(u"<last-name>Fenwood</last-name>", Encoding::Utf16LittleEndian) +
              Repeat(std::string("x\0", 2), 32 * kMiB) +
              Encoded(u"<book-title>Sea</book-title>", Encoding::Utf16LittleEndian);
     },
     u"Fenwood", u"notitle"},
    {"UTF-16 with a lone surrogate and an odd last byte",
     [] {
       // A high surrogate with no low one after it.
       return "\xFE\xFF" + Encoded(u"<book-title>A", Encoding::Utf16BigEndian) + "\xD8\x3D" +
              Encoded(u"</book-title>", Encoding::Utf16BigEndian) + "\x01";
     },
     u"noauthor", u"A\uFFFD"},
};

bool NameIsSafe(const std::u16string& name) {
  // Measured with a space in front, because a copy in an author's folder gets one and must still
  // fit.
  if (name.empty() || fs::NameLength(u" " + name) > fs::kMaxNameLength) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\') return false;
  return true;
}

using HostileBookTest = testing::FilingTest;

TEST_F(HostileBookTest, ReadAndFiledWholeWithANameThatFits) {
  for (const auto& book : kBooks) {
    const std::string bytes = book.make();
    const std::u16string path = Drop(u"hostile.fb2", bytes);
    const BookHeader header = testing::ReadHeaderAt(path);
    if (!book.last.empty()) {
      EXPECT_EQ(Utf8(header.lastName), Utf8(book.last)) << book.what;
    }
    if (!book.title.empty()) {
      EXPECT_EQ(header.title, book.title) << book.what;
    }

    // The names are also built directly from the header, so the author folder's name is checked
    // although the filing below uses the shared folder.
    const BookNames names = NamesOfHeader(header);
    EXPECT_TRUE(NameIsSafe(BookFileName(names, u"fb2"))) << book.what;
    EXPECT_TRUE(NameIsSafe(AuthorFolderName(names))) << book.what;

    const auto r = File(path, {.copyToMisc = true});
    // Ends the whole test on failure, since the checks below need both files.
    ASSERT_TRUE(r.filed) << book.what << ": " << Utf8(r.reason);
    EXPECT_TRUE(HoldsExactly(r.copyPath, bytes)) << book.what;
    EXPECT_TRUE(HoldsExactly(r.path, bytes)) << book.what;
    // Both files go before the next book: they can take 100 MiB each, and every book is dropped
    // under the same name. The program's own RemoveFile is used because the name may be one the
    // standard library cannot convert.
    EXPECT_TRUE(fs::RemoveFile(r.path)) << book.what;
    EXPECT_TRUE(fs::RemoveFile(r.copyPath)) << book.what;
  }
}

}  // namespace
}  // namespace tomeshift
