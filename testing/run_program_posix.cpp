/*
 * Runs a program with posix_spawn, sends its standard output and error to two temporary files,
 * waits without a time limit and reads both back. The child gets this process's environment, so
 * PointStateFolderAt affects only programs started after it.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/linux/utf8_path.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

extern char** environ;

namespace tomeshift::testing {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SelfFolder() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // When readlink fails, self is empty, rfind gives npos, and npos + 1 wraps to 0, so the folder
  // comes out empty.
  return self.substr(0, self.rfind('/') + 1);
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::u16string>& args) {
  const std::string path =
      program.find('/') == std::string::npos ? SelfFolder() + program : program;
  std::vector<std::string> bytes{path};
  for (const auto& a : args) bytes.push_back(posix::PathToBytes(a));
  std::vector<char*> argv;
  // Taken only once bytes is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (auto& b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);

  char outName[] = "/tmp/tomeshift-out-XXXXXX";
  char errName[] = "/tmp/tomeshift-err-XXXXXX";
  // Files rather than pipes, so a child with much output cannot block on a full pipe while the
  // parent sits in waitpid.
  const int outFd = ::mkstemp(outName), errFd = ::mkstemp(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid;
  ProgramRun run;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An end by signal maps as in a shell: signal 9 gives 137. When the spawn fails, exitCode
    // keeps its -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  ::close(errFd);
  run.out = Slurp(outName);
  run.err = Slurp(errName);
  ::unlink(outName);
  ::unlink(errName);
  return run;
}

void PointStateFolderAt(const std::u16string& folder) {
  ::setenv("XDG_STATE_HOME", posix::PathToBytes(folder).c_str(), 1);
}

}  // namespace tomeshift::testing
