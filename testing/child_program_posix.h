// A program of the build run as a child process that a test can watch,
// time and kill while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace tomeshift::testing {

class ChildProgram {
 public:
  // prepare runs in the child before the program starts (limits, rights).
  ChildProgram(std::string program, std::vector<std::string> args,
               std::function<void()> prepare = {});
  ~ChildProgram();  // kills it when it still runs
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  void Start();
  pid_t Pid() const { return pid_; }
  bool Exited();
  void Kill();
  // Waits for the end, at most limit; exitCode -1 when it had to be killed.
  ProgramRun Wait(std::chrono::seconds limit = std::chrono::seconds(600));

 private:
  void Collect();
  std::string program_;
  std::vector<std::string> args_;
  std::function<void()> prepare_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false, killed_ = false;
  ProgramRun run_;
};

}  // namespace tomeshift::testing
