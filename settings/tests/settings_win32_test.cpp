// The registry store under HKEY_CURRENT_USER, on a key of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_store.h"
#include "platform/utf8.h"
#include "platform/win32/win32.h"
#include "testing/registry_win32.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::Utf8;
using win32::Wide;

using RawValue = testing::RegistryValue;

using namespace std::string_view_literals;

// Checks the registry store from both sides: values written through it are read back and also
// fetched raw, while values planted raw are read through it. The BytesOf overloads build the
// expected or planted bytes, PutRaw stores them under the test's key and GetRaw fetches type and
// data past the store. The fixture deletes that key before and after a test, so a test starts with
// no key at all.
std::vector<BYTE> BytesOf(std::u16string_view text, bool withNul = false) {
  const auto* begin = reinterpret_cast<const BYTE*>(text.data());
  std::vector<BYTE> bytes(begin, begin + text.size() * sizeof(char16_t));
  // Two zero bytes make one UTF-16 NUL.
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Lowest byte first, as REG_DWORD data lies in the registry: 1 becomes 01 00 00 00.
std::vector<BYTE> BytesOf(std::uint32_t value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's key.
    key_ = u"Software\\Marrowdale\\TomeshiftStoreTest-" + Decimal(GetCurrentProcessId());
    // The result is ignored because the key is normally absent; the call matters only when an
    // earlier run left one behind.
    RegDeleteTreeW(HKEY_CURRENT_USER, Wide(key_));
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, Wide(key_)); }

  // Opens without creating, so asking does not change the answer. A key that cannot be opened for
  // reading counts as absent.
  bool KeyExists(const std::u16string& path) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(path), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // Plants types and sizes that the store's own writers do not produce, creating the key when
  // needed. A failed ASSERT leaves only this helper, not the calling test.
  void PutRaw(const std::u16string& name, const RawValue& value) const {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key_), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // RegSetValueExW adds a NUL to a text when one follows it: stored bytes
    // stay exactly as given with non-NUL bytes after them.
    std::vector<BYTE> data = value.data;
    data.insert(data.end(), {0xFF, 0xFF});
    // The size is that of the given data, without the two bytes just added: for {1, 0} the buffer
    // holds four bytes and two are stored.
    const LSTATUS status = RegSetValueExW(key, Wide(name), 0, value.type, data.data(),
                                          static_cast<DWORD>(value.data.size()));
    RegCloseKey(key);
    // Checked after the key is closed, because a failing ASSERT returns at once and would leave
    // the handle open.
    ASSERT_EQ(status, ERROR_SUCCESS);
  }

  std::optional<RawValue> GetRaw(const std::u16string& name) const {
    return testing::QueryRegistryValue(key_, name);
  }

  std::u16string key_;
};

TEST_F(SettingsStoreTest, TextsUpTo255UnitsComeBackAsWritten) {
  const std::u16string texts[] = {
      u"",
      u"C:\\Shelvorn\\",
      u"D:\\Книги\\Библиотека & ещё\\",
      u"E:\\\U0001F4DA\\",  // a surrogate pair
      std::u16string(254, u'a') + u"я",
      std::u16string(255, u'x'),
  };
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(Utf8(text.substr(0, 40)) + " (" + std::to_string(text.size()) + " units)");
    WriteSettingString(key_, u"Path", text);
    EXPECT_EQ(ReadSettingString(key_, u"Path"), text);
    // Stored as the code units alone: 2n bytes, no terminating NUL.
    const std::optional<RawValue> raw = GetRaw(u"Path");
    // Ends the test on a missing value, before raw is dereferenced.
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw->data, BytesOf(text));
  }
  // Written whole, but too long to read back.
  const std::u16string tooLong(256, u'x');
  WriteSettingString(key_, u"Path", tooLong);
  EXPECT_EQ(ReadSettingString(key_, u"Path"), u"");
  // All 512 bytes must be there, so the limit lies in reading alone. The empty default makes a
  // missing value fail the comparison.
  EXPECT_EQ(GetRaw(u"Path").value_or(RawValue{}).data, BytesOf(tooLong));
}

TEST_F(SettingsStoreTest, DwordsComeBackAsWritten) {
  for (const std::int32_t value : {0, 1, 2, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(value);
    WriteSettingDword(key_, u"Delete Origin", value);
    EXPECT_EQ(ReadSettingDword(key_, u"Delete Origin"), value);
    const std::optional<RawValue> raw = GetRaw(u"Delete Origin");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_DWORD));
    // The cast keeps the bit pattern: -1 is stored as FF FF FF FF and INT32_MIN as 00 00 00 80.
    EXPECT_EQ(raw->data, BytesOf(static_cast<std::uint32_t>(value)));
  }
}

TEST_F(SettingsStoreTest, WritersCreateMissingKeysReadersDoNot) {
  const std::u16string nested = key_ + u"\\a\\b";
  EXPECT_EQ(ReadSettingString(nested, u"Path"), u"");
  EXPECT_EQ(ReadSettingDword(nested, u"Delete Origin"), -1);
  // Looks at the topmost key of the test: had a reader created the nested path, this parent would
  // exist as well.
  EXPECT_FALSE(KeyExists(key_));

  // One write has to create three levels here: the test's key, "a" and "b".
  WriteSettingDword(nested, u"Delete Origin", 1);
  EXPECT_EQ(ReadSettingDword(nested, u"Delete Origin"), 1);
  WriteSettingString(key_ + u"\\c", u"Path", u"C:\\");
  EXPECT_EQ(ReadSettingString(key_ + u"\\c", u"Path"), u"C:\\");
}

TEST_F(SettingsStoreTest, MissingValueInAnExistingKeyGivesTheFallbacks) {
  // Creates the key with an unrelated value, so the reads below fail on the value and not on the
  // key.
  WriteSettingString(key_, u"Other", u"x");
  EXPECT_EQ(ReadSettingString(key_, u"Path"), u"");
  EXPECT_EQ(ReadSettingDword(key_, u"Delete Origin"), -1);
}

// The limit covers the stored units, a final NUL included: 255 letters and a NUL make 256 and read
// as empty, while 254 and a NUL just fit. Of three bytes only the first two form a unit, so "a"
// remains. The sv literals carry their inner NULs into the data.
TEST_F(SettingsStoreTest, TextReadsStoredValuesByTypeAndSize) {
  const struct {
    const char* what;
    RawValue stored;
    std::u16string expected;
  } cases[] = {
      {.what = "256 units",
       .stored = {REG_SZ, BytesOf(std::u16string(256, u'x'))},
       .expected = u""},
      {.what = "255 units and a NUL do not fit",
       .stored = {REG_SZ, BytesOf(std::u16string(255, u'x'), true)},
       .expected = u""},
      {.what = "254 units and a NUL",
       .stored = {REG_SZ, BytesOf(std::u16string(254, u'x'), true)},
       .expected = std::u16string(254, u'x')},
      {.what = "terminating NUL",
       .stored = {REG_SZ, BytesOf(u"C:\\Books\\", true)},
       .expected = u"C:\\Books\\"},
      {.what = "stops at the first NUL",
       .stored = {REG_SZ, BytesOf(u"C:\\A\\\0B"sv)},
       .expected = u"C:\\A\\"},
      {.what = "odd byte count", .stored = {REG_SZ, {'a', 0, 'b'}}, .expected = u"a"},
      {.what = "expand string unexpanded",
       .stored = {REG_EXPAND_SZ, BytesOf(u"%TEMP%\\lib\\")},
       .expected = u"%TEMP%\\lib\\"},
      {.what = "dword", .stored = {REG_DWORD, BytesOf(65u)}, .expected = u""},
      {.what = "binary", .stored = {REG_BINARY, BytesOf(u"C:\\")}, .expected = u""},
      {.what = "multi string", .stored = {REG_MULTI_SZ, BytesOf(u"C:\\\0\0"sv)}, .expected = u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the type and data of the previous case, since all cases share one value name.
    PutRaw(u"Path", c.stored);
    EXPECT_EQ(ReadSettingString(key_, u"Path"), c.expected);
  }
}

// Both type and size must match: two bytes {1, 0} are not padded to 1, and four bytes holding 1 do
// not count when typed as binary or big endian. "All bits" is a proper value that happens to equal
// the fallback.
TEST_F(SettingsStoreTest, DwordReadsOnlyWholeDwords) {
  const struct {
    const char* what;
    RawValue stored;
    std::int32_t expected;
  } cases[] = {
      {.what = "one", .stored = {REG_DWORD, BytesOf(1u)}, .expected = 1},
      {.what = "all bits", .stored = {REG_DWORD, BytesOf(0xFFFFFFFFu)}, .expected = -1},
      {.what = "two bytes", .stored = {REG_DWORD, {1, 0}}, .expected = -1},
      {.what = "no bytes", .stored = {REG_DWORD, {}}, .expected = -1},
      {.what = "qword", .stored = {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, .expected = -1},
      {.what = "binary of four bytes", .stored = {REG_BINARY, BytesOf(1u)}, .expected = -1},
      {.what = "big endian", .stored = {REG_DWORD_BIG_ENDIAN, BytesOf(1u)}, .expected = -1},
      {.what = "text", .stored = {REG_SZ, BytesOf(u"1")}, .expected = -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutRaw(u"Delete Origin", c.stored);
    EXPECT_EQ(ReadSettingDword(key_, u"Delete Origin"), c.expected);
  }
}

}  // namespace
}  // namespace tomeshift
