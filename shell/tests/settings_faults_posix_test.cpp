// A settings file that is garbage, cut short, unreadable or not a file at
// all: the program still starts with the fallbacks and files books.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/filing_fixture.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Fb2;
using testing::ReadBytes;
using testing::Utf8;
using testing::WriteBytes;

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Root's override of the mode bits, given up for good: out of the bounding
// set too, or exec would hand it back.
void GiveUpRootOverride() {
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(6);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(4);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(5);
}

class SettingsFaultTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    home_ = RootPath() / "home";
    config_ = RootPath() / "config";
    stdfs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::permissions(SettingsFile(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    TempFolderTest::TearDown();
  }

  stdfs::path SettingsFile() const { return config_ / "Marrowdale" / "Shelvorn.conf"; }
  stdfs::path FallbackLibrary() const { return home_ / "Shelvorn"; }
  // Writes in/a.fb2, a book of Fenwood Anna, "Sea", told apart by its body;
  // returns its bytes.
  std::string DropBook(const char* body) const {
    const std::string book =
        Fb2({.authors = {{.first = u"Anna", .last = u"Fenwood"}}, .title = u"Sea", .body = body});
    WriteBytes(RootPath() / "in" / "a.fb2", book);
    return book;
  }

  // Runs a program of the build with this test's home and settings; ready,
  // when given, is a file the program makes once its books are listed and
  // that it waits to see removed before it closes.
  ProgramRun Start(const std::vector<std::string>& args, bool asPlainUser,
                   const std::string& ready = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      if (asPlainUser) GiveUpRootOverride();
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(99);
    }
    ::close(fds[1]);
    if (!ready.empty()) {
      // Patience for a slow machine, not a measure of speed.
      for (int i = 0; i < 1200 && !stdfs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stdfs::remove(ready);
    }
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
  }

  stdfs::path home_, config_;
};

struct BrokenSettings {
  const char* what;
  std::string bytes;  // the settings file, or a folder in its place when empty
  mode_t mode;
  bool repaired;  // whether the fallback library is stored over it
};

const BrokenSettings kBroken[] = {
    {"garbage", std::string("\x00\xFF[\x01General\n=\n\xC3", 9) + "Path", 0644, true},
    {"cut inside its section name", "[Gene", 0644, true},
    {"a number where the path should be", "[General]\nPath=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n",
     0644, true},
    {"cut inside a typed value", "[General]\nPath=@Variant(\\0\\0\\0\\x2", 0644, true},
    {"a relative path", "[General]\nPath=books\n", 0644, true},
    {"a path over 255 characters", "[General]\nPath=/" + std::string(300, 'x') + "\n", 0644, true},
    {"unreadable", "[General]\nPath=/nowhere/lib/\n", 0000, false},
    {"a folder in place of the file", "", 0755, false},
};

TEST_F(SettingsFaultTest, CommandLineFilesIntoTheFallbackLibrary) {
  for (const auto& broken : kBroken) {
    stdfs::remove_all(config_);
    stdfs::remove_all(FallbackLibrary());
    if (broken.bytes.empty()) {
      stdfs::create_directories(SettingsFile());
    } else {
      WriteBytes(SettingsFile(), broken.bytes);
      ::chmod(SettingsFile().c_str(), broken.mode);
    }
    const std::string book = DropBook(broken.what);
    const std::string path = (RootPath() / "in" / "a.fb2").string();

    const ProgramRun run = Start({TOMESHIFT_FILE_EXE, path}, true);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << broken.what << ": status " << run.status << ", " << run.out;
    EXPECT_EQ(run.out.find(Utf8(u"не в библиотеке")), std::string::npos) << broken.what;
    EXPECT_EQ(ReadBytes(FallbackLibrary() / "Fenwood Anna" / " Fenwood Anna. Sea.fb2"), book)
        << broken.what;
    const std::string stored =
        broken.bytes.empty() ? "" : ReadBytes(SettingsFile()).value_or("<unreadable>");
    if (broken.repaired) {
      EXPECT_NE(stored.find("Path=" + FallbackLibrary().string() + "/"), std::string::npos)
          << broken.what << ": " << stored;
    } else if (!broken.bytes.empty()) {
      EXPECT_EQ(stored, broken.bytes) << broken.what;
    }
    stdfs::remove_all(RootPath() / "in");
  }
}

TEST_F(SettingsFaultTest, WindowStartsAndFilesADrop) {
  // The shell's own start-up and drop handling, driven by a scripted user.
  for (const auto& broken : {kBroken[0], kBroken[5]}) {
    stdfs::remove_all(config_);
    stdfs::remove_all(FallbackLibrary());
    WriteBytes(SettingsFile(), broken.bytes + "\nDelete%20Origin=yes\n");
    ::chmod(SettingsFile().c_str(), broken.mode);
    const std::string book = DropBook(broken.what);
    const std::string path = (RootPath() / "in" / "a.fb2").string();
    const std::string ready = (RootPath() / "ready").string();

    const ProgramRun run = Start({TOMESHIFT_DROP_DEMO_EXE, ready, path}, true, ready);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << broken.what << ": status " << run.status;
    EXPECT_EQ(ReadBytes(FallbackLibrary() / "Fenwood Anna" / " Fenwood Anna. Sea.fb2"), book)
        << broken.what;
    // "Delete Origin" read as garbage leaves the box clear: the book stays.
    EXPECT_EQ(ReadBytes(RootPath() / "in" / "Fenwood Anna. Sea.fb2"), book) << broken.what;
    stdfs::remove_all(RootPath() / "in");
  }
}

}  // namespace
}  // namespace tomeshift
