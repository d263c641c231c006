// The QSettings store on real files under a per-test XDG_CONFIG_HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/settings_store.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadBytes;
using testing::Utf8;
using testing::WriteBytes;

// Drives the text and number settings through the store's write and read functions and compares
// the results with what stands in the file on disk. The fixture points both environment variables
// into a temporary folder before a test runs, so the store and SettingsFile() meet at the same
// path under config_. Some tests write through the store and inspect the file; others plant a
// file, or spoil its permissions, and then read. An empty text and -1 are the fallbacks expected
// when a value cannot be had.
const std::u16string kKey = u"Software\\Marrowdale\\Shelvorn";

// All bytes of a literal, NULs included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the literal's closing NUL, hence N - 1. The explicit length keeps NULs inside the
  // text: for "a\0b" N is 4 and three bytes come back.
  return std::string(literal, N - 1);
}

class SettingsStoreTest : public testing::TempFolderTest {
 protected:
  // The base class goes first because RootPath() is needed for both variables. The config folder
  // is only named here, not made: tests check that readers leave it absent and that the first
  // write creates it.
  void SetUp() override {
    TempFolderTest::SetUp();
    config_ = RootPath() / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("HOME", (RootPath() / "home").c_str(), 1);
  }
  // Gives the owner back the rights that the permission tests take away, before the base class
  // tears down. Several tests end with no settings file, so the error goes into a code instead of
  // being thrown.
  void TearDown() override {
    std::error_code ignored;
    stdfs::permissions(SettingsFile(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    TempFolderTest::TearDown();
  }

  // Where kKey leads: "Software" is dropped, the middle part names the folder and the last part
  // the .conf file.
  stdfs::path SettingsFile() const { return config_ / "Marrowdale" / "Shelvorn.conf"; }
  std::string FileText() const { return ReadBytes(SettingsFile()).value_or("<missing>"); }

  stdfs::path config_;
};

struct TextCase {
  const char* what;
  std::u16string text;
};

// The limit counts UTF-16 units, not characters: 253 letters plus one surrogate pair make exactly
// 255. The commas, quotes, semicolon and leading "@" mean something in an INI file, so they come
// back only if the store escapes them.
TEST_F(SettingsStoreTest, TextsUpTo255UnitsComeBackUnchanged) {
  const TextCase cases[] = {
      {"plain path", u"/home/reader/Shelvorn/"},
      {"cyrillic", u"/home/читатель/Книги и журналы/"},
      {"backslashes", u"C:\\Shelvorn\\"},
      {"spaces at both ends", u"  padded  "},
      {"ini syntax", u"a, b; c = d # e [f] \"g\" 'h'"},
      {"leading at sign", u"@Variant(x)"},
      {"surrogate pairs", u"/книги/\U0001F4DA/"},
      {"tab and newline", u"one\ttwo\nthree"},
      {"exactly 255 units", std::u16string(255, u'я')},
      {"255 units ending in a pair", std::u16string(253, u'x') + u"\U0001F4DA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettingString(kKey, u"Path", c.text);
    EXPECT_EQ(ReadSettingString(kKey, u"Path"), c.text);
  }
}

// An overlong text reads as empty, not cut to fit. The last one has 255 characters but 254 + 2 =
// 256 units, so it is over the limit too.
TEST_F(SettingsStoreTest, TextsOverTheReadLimitReadAsEmpty) {
  for (const std::u16string& text : {std::u16string(256, u'x'), std::u16string(300, u'я'),
                                     std::u16string(254, u'x') + u"\U0001F4DA"}) {
    WriteSettingString(kKey, u"Path", text);
    EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"") << text.size() << " units";
  }
  // The writer keeps the whole text; only reading is limited.
  WriteSettingString(kKey, u"Path", std::u16string(300, u'x'));
  // The line break in the searched text pins the end of the value, so neither a shortened nor a
  // lengthened text would match.
  EXPECT_NE(FileText().find("Path=" + std::string(300, 'x') + "\n"), std::string::npos);
}

TEST_F(SettingsStoreTest, NumbersComeBackUnchanged) {
  for (const std::int32_t n : {0, 1, 2, -1, 1234567, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()}) {
    WriteSettingDword(kKey, u"Delete Origin", n);
    EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), n);
  }
}

TEST_F(SettingsStoreTest, WritersCreateTheFileAndKeepBothValues) {
  // Stops the test if the folder is already there, since the creation checked below would then
  // prove nothing.
  ASSERT_FALSE(stdfs::exists(config_));
  WriteSettingString(kKey, u"Path", u"/lib/");
  // This second write has to keep the "Path" already in the file; the reads below check both
  // values.
  WriteSettingDword(kKey, u"Delete Origin", 1);
  EXPECT_TRUE(stdfs::is_regular_file(SettingsFile()));
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"/lib/");
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), 1);
  // The space in the value name survives, escaped the way QSettings does.
  EXPECT_NE(FileText().find("Delete%20Origin=1"), std::string::npos) << FileText();
}

TEST_F(SettingsStoreTest, TheKeyNamesTheFolderAndTheFile) {
  WriteSettingDword(u"Software\\Otherco\\Otherapp", u"Delete Origin", 7);
  EXPECT_TRUE(stdfs::is_regular_file(config_ / "Otherco" / "Otherapp.conf"));
  EXPECT_FALSE(stdfs::exists(SettingsFile()));
  // The 7 stored under the other key must not show through here: this key has no file, so the
  // fallback comes back.
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), -1);
}

TEST_F(SettingsStoreTest, WithoutAnAbsoluteXdgConfigHomeTheFileLivesInHomeConfig) {
  const stdfs::path file = RootPath() / "home" / ".config" / "Marrowdale" / "Shelvorn.conf";
  // The null pointer stands for an unset variable. Its cast gives the list one element type,
  // without which the loop would not compile.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    SCOPED_TRACE(xdg ? xdg : "unset");
    // Clears the file of the previous pass, so that finding it again proves this pass wrote it.
    stdfs::remove_all(RootPath() / "home");
    if (xdg) {
      ::setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    WriteSettingString(kKey, u"Path", u"/lib/");
    EXPECT_TRUE(stdfs::is_regular_file(file));
    EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"/lib/");
  }
}

TEST_F(SettingsStoreTest, MissingFileGivesFallbacksAndReadersCreateNothing) {
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"");
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), -1);
  EXPECT_FALSE(stdfs::exists(config_));

  // A file holding only the other value: the missing one still falls back.
  WriteSettingString(kKey, u"Path", u"/lib/");
  // -1 tells a missing number from a stored 0. LoadDeleteOriginal compares with 1, so both count
  // as unchecked there.
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), -1);
  const auto before = FileText();
  ReadSettingString(kKey, u"Missing");
  EXPECT_EQ(FileText(), before);
  // The one entry allowed in the folder is the settings file itself.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(SettingsFile().parent_path()),
                          stdfs::directory_iterator()),
            1)
      << "readers leave no lock or backup files";
}

struct FileCase {
  const char* what;
  std::string content;
  std::u16string path;  // what ReadSettingString gives for "Path"
  std::int32_t deleteOrigin;
};

TEST_F(SettingsStoreTest, FilesFromElsewhereReadAsTheirValuesOrTheFallbacks) {
  // The wrong forms must fall back and not be bent into a number: 4294967297 is 2^32 + 1 and would
  // turn into 1 if cut to 32 bits, yet -1 is expected.
  const FileCase cases[] = {
      {"hand-written", "[General]\nPath=/books/\nDelete%20Origin=1\n", u"/books/", 1},
      {"hand-written cyrillic", "[General]\nPath=/книги/\n", u"/книги/", -1},
      {"negative number", "[General]\nDelete%20Origin=-5\n", u"", -5},
      {"number in hex", "[General]\nDelete%20Origin=0x1\n", u"", -1},
      {"number with a fraction", "[General]\nDelete%20Origin=1.0\n", u"", -1},
      {"number out of range", "[General]\nDelete%20Origin=4294967297\n", u"", -1},
      {"number as a word", "[General]\nDelete%20Origin=yes\n", u"", -1},
      {"empty number", "[General]\nDelete%20Origin=\n", u"", -1},
      {"typed integer", "[General]\nDelete%20Origin=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)\n", u"",
       1},
      {"text list", "[General]\nPath=a, b\n", u"", -1},
      {"byte array", "[General]\nPath=@ByteArray(/books/)\n", u"", -1},
      {"text with a NUL", "[General]\nPath=\"/books/\\0junk\"\n", u"/books/", -1},
      {"empty file", "", u"", -1},
      {"truncated in the section name", "[Gene", u"", -1},
      // A line without "=" makes the whole file unparsed, not half trusted.
      {"truncated in a value name", "[General]\nPath=/books/\nDelete%20Or", u"", -1},
      {"binary garbage",
       Bytes("\x7f"
             "ELF\x02\x01\x01\0\0\xff\xfe[\x80=\x01\n\xc3"),
       u"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the whole folder, so nothing from the previous case can supply a value.
    stdfs::remove_all(config_);
    WriteBytes(SettingsFile(), c.content);
    EXPECT_EQ(ReadSettingString(kKey, u"Path"), c.path);
    EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), c.deleteOrigin);
  }
}

TEST_F(SettingsStoreTest, AGarbageFileIsRepairedByTheNextWrite) {
  WriteBytes(SettingsFile(), Bytes("\xff\xfe\0[[[\n==\x80"));
  WriteSettingString(kKey, u"Path", u"/lib/");
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"/lib/");
}

TEST_F(SettingsStoreTest, AnUnreadableFileGivesTheFallbacksAndIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  WriteSettingString(kKey, u"Path", u"/lib/");
  WriteSettingDword(kKey, u"Delete Origin", 1);
  stdfs::permissions(SettingsFile(), stdfs::perms::none);
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"");
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), -1);
  // Tries to put 0 over the stored 1 while the file cannot be read. If this write got through, the
  // last check would find 0, or "Path" would be gone.
  WriteSettingDword(kKey, u"Delete Origin", 0);
  stdfs::permissions(SettingsFile(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"/lib/");
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), 1);
}

TEST_F(SettingsStoreTest, AReadOnlyFileKeepsItsValues) {
  WriteSettingString(kKey, u"Path", u"/lib/");
  WriteSettingDword(kKey, u"Delete Origin", 1);
  // Replaces the mode, so the owner loses the write right, but the folder stays writable. A writer
  // that swapped in a new file could still succeed there; the byte comparison below would catch
  // it.
  stdfs::permissions(SettingsFile(), stdfs::perms::owner_read | stdfs::perms::group_read);
  const auto before = FileText();

  WriteSettingString(kKey, u"Path", u"/elsewhere/");
  WriteSettingDword(kKey, u"Delete Origin", 0);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"/lib/");
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), 1);
}

TEST_F(SettingsStoreTest, AFolderThatCannotBeMadeStopsTheWrite) {
  // A plain file where the organisation's folder belongs.
  WriteBytes(config_ / "Marrowdale", "not a folder");
  WriteSettingString(kKey, u"Path", u"/lib/");
  WriteSettingDword(kKey, u"Delete Origin", 1);
  // The blocking file must survive both writes, which fail without throwing; the reads then give
  // the fallbacks.
  EXPECT_EQ(ReadBytes(config_ / "Marrowdale"), "not a folder");
  EXPECT_EQ(ReadSettingString(kKey, u"Path"), u"");
  EXPECT_EQ(ReadSettingDword(kKey, u"Delete Origin"), -1);
}

}  // namespace
}  // namespace tomeshift
