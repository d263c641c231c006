// tomeshift-file on SIGINT or SIGTERM: it stops after the book being filed and
// leaves the books not reached exactly as they are.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/books.h"
#include "testing/test_support.h"

extern char** environ;

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;

class TomeshiftFileSignalTest : public testing::TempFolderTest {};

TEST_F(TomeshiftFileSignalTest, StopsAfterTheCurrentBook) {
  constexpr int kBooks = 3000;
  const stdfs::path in = RootPath() / "in";
  const stdfs::path library = RootPath() / "lib";
  for (int i = 0; i < kBooks; ++i)
    testing::WriteBytes(
        in / ("b" + std::to_string(i) + ".fb2"),
        testing::Fb2({.authors = {{.last = u"Author"}},
                      .title = u"Title " + testing::FromFsPath(std::to_string(i))}));
  const std::string exe = (stdfs::path(TOMESHIFT_FILE_DIR) / "tomeshift-file").string();
  const struct {
    int signal;  // sent, or 0: the reader of the lines goes away
    int exitCode;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 143}, {0, 141}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    std::error_code ignored;
    stdfs::remove_all(library, ignored);
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const std::string libraryArg = library.string() + "/";
    const std::string inArg = in.string();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--library"),
                               const_cast<char*>(libraryArg.c_str()),
                               const_cast<char*>(inArg.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Unread, the pipe fills and the program waits in the middle of the
    // books; the first line tells that filing has begun.
    char first = 0;
    ASSERT_EQ(::read(out[0], &first, 1), 1);
    std::string output(1, first);
    if (c.signal != 0) {
      ::usleep(200 * 1000);
      ::kill(child, c.signal);
      char buffer[65536];
      for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    std::string told;
    char buffer[4096];
    for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;)
      told.append(buffer, static_cast<std::size_t>(got));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);

    // Every book filed is in the library under its name; every other one is
    // untouched.
    std::size_t copies = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(library))
      copies += entry.is_regular_file();
    EXPECT_GT(copies, 0u);
    EXPECT_LT(copies, static_cast<std::size_t>(kBooks));
    std::size_t untouched = 0;
    for (const auto& entry : stdfs::directory_iterator(in))
      untouched += entry.path().filename().string().starts_with("b");
    EXPECT_EQ(untouched, kBooks - copies);
    // What it says it filed, whether or not anyone reads the lines.
    EXPECT_NE(told.find("stopped after " + std::to_string(copies) + " of " +
                        std::to_string(kBooks) + " books"),
              std::string::npos)
        << told;
    if (c.signal != 0) {
      std::size_t lines = 0;
      for (char ch : output) lines += ch == '\n';
      EXPECT_EQ(copies, lines);
    }
    // Renamed back for the next round.
    for (const auto& entry : stdfs::directory_iterator(in)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("Author _. Title ")) {
        const std::string number = name.substr(16, name.size() - 16 - 4);
        stdfs::rename(entry.path(), in / ("b" + number + ".fb2"));
      }
    }
  }
}

}  // namespace
}  // namespace tomeshift
