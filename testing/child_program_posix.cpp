/*
 * Runs a program as a child whose standard output comes back through a non-blocking pipe, so that
 * a test can poll it, time it or kill it. Start forks and keeps the read end, Exited drains the
 * pipe and reaps the child once it has ended, and Wait polls Exited until then. Start has to come
 * first: without a pid Exited answers true and Wait returns the result as it stands.
 */
#include "testing/child_program_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tomeshift::testing {

ChildProgram::ChildProgram(std::string program, std::vector<std::string> args,
                           std::function<void()> prepare)
    : program_(std::move(program)), args_(std::move(args)), prepare_(std::move(prepare)) {}

ChildProgram::~ChildProgram() {
  if (pid_ > 0 && !ended_) {
    Kill();
    Wait();
  }
}

void ChildProgram::Start() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (prepare_) prepare_();
    std::vector<std::string> words{program_};
    words.insert(words.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(99);
  }
  ::close(fds[1]);
  out_ = fds[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

void ChildProgram::Collect() {
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
    run_.out.append(buffer, static_cast<std::size_t>(n));
}

bool ChildProgram::Exited() {
  if (ended_ || pid_ <= 0) return true;
  Collect();
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // The child may have written between the read above and its end, so the rest is taken before the
  // pipe closes.
  Collect();
  ::close(out_);
  run_.exitCode = killed_ ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended_ = true;
  return true;
}

void ChildProgram::Kill() {
  if (pid_ > 0 && !ended_ && ::kill(pid_, SIGKILL) == 0) killed_ = true;
}

ProgramRun ChildProgram::Wait(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!Exited()) {
    // Kill does not leave the loop: Exited still has to reap the child and set the exit code.
    if (std::chrono::steady_clock::now() > end) Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return run_;
}

}  // namespace tomeshift::testing
