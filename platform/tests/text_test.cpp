// Single-byte decoding, the same on every host for the named pages.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_support.h"

namespace tomeshift::text {
namespace {

// HostDefault is left out because its result depends on the machine. The loops below cover a new
// page only once it is listed here.
constexpr CodePage kNamedPages[] = {
    CodePage::Windows1251, CodePage::Koi8R,       CodePage::Koi8U,     CodePage::Cp866,
    CodePage::Iso8859_5,   CodePage::Windows1252, CodePage::Iso8859_1,
};

TEST(TextTest, EachPageDecodesItsOwnLetters) {
  // The bytes above 0x7F are what tell pages apart: 0xF1 is Я in Koi8R but ё in Cp866, and 0xA4 is
  // ╓ in Koi8R but є in Koi8U.
  const struct {
    CodePage page;
    std::string_view bytes;
    std::u16string text;
  } cases[] = {
      {.page = CodePage::Windows1251, .bytes = "T \xC0\xE1\xFF\xA8\xB8\x88", .text = u"T АбяЁё€"},
      {.page = CodePage::Koi8R, .bytes = "T \xE1\xC1\xF1\xB3\xA3\xA4", .text = u"T АаЯЁё╓"},
      {.page = CodePage::Koi8U, .bytes = "T \xA4\xA6\xA7\xAD\xB4\xBD", .text = u"T єіїґЄҐ"},
      {.page = CodePage::Cp866, .bytes = "T \x80\xA0\xE0\xF0\xF1", .text = u"T АарЁё"},
      {.page = CodePage::Iso8859_5, .bytes = "T \xB0\xD0\xA1\xF1\xEF", .text = u"T АаЁёя"},
      {.page = CodePage::Windows1252, .bytes = "T \x80\xE9\x9C\xC0", .text = u"T €éœÀ"},
      {.page = CodePage::Iso8859_1, .bytes = "T \x80\xE9\xC0\xFF", .text = u"T \u0080éÀÿ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.page));
    EXPECT_EQ(testing::Utf8(DecodeSingleByte(c.bytes, c.page)), testing::Utf8(c.text));
  }
}

// A byte the page leaves undefined (0x98 in windows-1251) must not shift
// the rest of the line.
TEST(TextTest, EveryByteGivesOneCharacter) {
  std::string all;
  // Counting from 1 puts byte b at index b - 1.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (CodePage page : kNamedPages) {
    SCOPED_TRACE(static_cast<int>(page));
    const std::u16string text = DecodeSingleByte(all, page);
    // A fatal check, since the loop below would index past the end of a shorter result.
    ASSERT_EQ(text.size(), all.size());
    // Only printable ASCII is compared by value, as the pages agree there: 0x41 is expected at
    // index 0x40.
    for (int b = 0x20; b < 0x7F; ++b) EXPECT_EQ(text[b - 1], static_cast<char16_t>(b));
  }
}

TEST(TextTest, EmptyStaysEmpty) {
  for (CodePage page : kNamedPages) EXPECT_EQ(DecodeSingleByte("", page), u"");
  // HostDefault can join in here, because no bytes means no dependence on the page.
  EXPECT_EQ(DecodeSingleByte("", CodePage::HostDefault), u"");
}

}  // namespace
}  // namespace tomeshift::text
