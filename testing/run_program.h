// Runs a program of the build as a child process and collects its output.
#pragma once

#include <string>
#include <vector>

namespace tomeshift::testing {

struct ProgramRun {
  int exitCode = -1;
  std::string out;  // standard output, as bytes (UTF-8)
  std::string err;
};

// program: a file name next to the test executable, or a full path.
ProgramRun RunProgram(const std::string& program, const std::vector<std::u16string>& args);

// Points the per-user state folder of this process and the programs it runs
// at folder (XDG_STATE_HOME on Linux, LOCALAPPDATA on Windows).
void PointStateFolderAt(const std::u16string& folder);

}  // namespace tomeshift::testing
