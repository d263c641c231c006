// Registry values of the wrong type or size: the command-line program still
// starts with the fallback library and files the book.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "testing/filing_fixture.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Fb2;

const wchar_t kKey[] = L"Software\\Marrowdale\\Shelvorn";
// The empty-data and wrong-type cases all go into this one value; no other value under the key is
// touched by the test.
const wchar_t kPath[] = L"Path";
const std::u16string kFallback = u"C:\\Shelvorn\\";

// Type and raw bytes are kept apart and uninterpreted, so a value of any type can be saved and put
// back exactly as it was.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Asks twice: without a buffer for the size in bytes, then with one of that size for the data. A
// missing key or value gives nullopt, which is not the same as a value that holds no data.
std::optional<Value> Stored(const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  Value value;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
  value.data.resize(size);
  if (status == ERROR_SUCCESS)
    status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  // The second query sets size to the bytes it really wrote, so the buffer is cut to that.
  value.data.resize(size);
  return value;
}

// Creates the key when it is absent and replaces type and data together, so nothing of an earlier
// value survives.
void Store(const wchar_t* name, const Value& value) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, name, 0, value.type, value.data.data(),
                 static_cast<DWORD>(value.data.size()));
  RegCloseKey(key);
}

// The size counts bytes, not characters. A null pointer is fine with size 0, since the range is
// then empty.
Value Bytes(DWORD type, const void* data, std::size_t size) {
  const auto* p = static_cast<const BYTE*>(data);
  return {type, std::vector<BYTE>(p, p + size)};
}

class RegistryFaultTest : public testing::TempFolderTest {
 protected:
  // The program's key and its default library belong to the test while it
  // runs; what was there before comes back afterwards.
  void SetUp() override {
    TempFolderTest::SetUp();
    // Must be read before a test overwrites it; nullopt records that there was no value to bring
    // back.
    savedPath_ = Stored(kPath);
    hadFallback_ = stdfs::exists(testing::ToFsPath(kFallback));
  }
  void TearDown() override {
    // Deleting first means that a value absent before the test is absent again after it.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kPath);
    if (savedPath_) Store(kPath, *savedPath_);
    std::error_code ignored;
    // A library that existed before loses only this test's author folder; one the test brought
    // about goes whole.
    stdfs::remove_all(testing::ToFsPath(hadFallback_ ? kFallback + kAuthor : kFallback), ignored);
    TempFolderTest::TearDown();
  }

  static inline const std::u16string kAuthor = u"Probe Hardening";
  std::optional<Value> savedPath_;
  bool hadFallback_ = false;
};

TEST_F(RegistryFaultTest, PathOfTheWrongTypeOrSizeFallsBackAndTheBookIsFiled) {
  const DWORD number = 1;
  const unsigned long long wide = 1;
  const std::u16string elsewhere = u"D:\\lib\\";
  const std::u16string multi = u"D:\\lib\\\0\0";
  // 3 + 300 = 303 characters, 606 bytes, well past 255.
  const std::u16string tooLong = u"D:\\" + std::u16string(300, u'x');
  const std::u16string relative = u"lib";
  const struct {
    const char* what;
    Value value;
  } cases[] = {
      {.what = "a number", .value = Bytes(REG_DWORD, &number, sizeof number)},
      {.what = "a 64-bit number", .value = Bytes(REG_QWORD, &wide, sizeof wide)},
      {.what = "a path stored as bytes",
       .value = Bytes(REG_BINARY, elsewhere.data(), elsewhere.size() * 2)},
      {.what = "a list of texts", .value = Bytes(REG_MULTI_SZ, multi.data(), multi.size() * 2)},
      {.what = "a text over 255 characters",
       .value = Bytes(REG_SZ, tooLong.data(), tooLong.size() * 2)},
      {.what = "no data", .value = Bytes(REG_SZ, nullptr, 0)},
      {.what = "a relative path", .value = Bytes(REG_SZ, relative.data(), relative.size() * 2)},
  };
  // The last name comes first in the folder and file names, so this author must stay in step with
  // kAuthor.
  const std::string book = Fb2({.authors = {{.first = u"Hardening", .last = u"Probe"}},
                                .title = u"Sea",
                                .body = "registry"});
  for (const auto& c : cases) {
    Store(kPath, c.value);
    // Written anew each round, because filing renames the source.
    const std::u16string path = PathOf(u"a.fb2");
    testing::WriteBytes(testing::ToFsPath(path), book);

    const auto run = testing::RunProgram("tomeshift-file.exe", {path});
    EXPECT_EQ(run.exitCode, 0) << c.what << ": " << run.out;
    EXPECT_EQ(
        testing::ReadBytes(testing::ToFsPath(kFallback + kAuthor + u"\\ Probe Hardening. Sea.fb2")),
        book)
        << c.what;
    // The fallback is stored in place of what could not be read.
    const auto stored = Stored(kPath);
    // Stops the test here, as the lines below dereference the value.
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ)) << c.what;
    // Bytes become UTF-16 units, perhaps with a closing null: 26 bytes make 13 units, of which the
    // first 12 are compared with the fallback.
    const std::u16string text(reinterpret_cast<const char16_t*>(stored->data.data()),
                              stored->data.size() / 2);
    EXPECT_EQ(text.substr(0, kFallback.size()), kFallback) << c.what;
    // Clears the renamed source so that the next case starts without it.
    stdfs::remove(testing::ToFsPath(PathOf(u"Probe Hardening. Sea.fb2")));
  }
}

}  // namespace
}  // namespace tomeshift
