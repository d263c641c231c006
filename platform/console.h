// Console service for the command-line front end.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tomeshift::console {

// Arguments after the program name, exactly as the OS gives them (on Linux
// bytes that are not UTF-8 survive the round trip to a path).
std::vector<std::u16string> Arguments(int argc, char** argv);
void WriteOut(const std::u16string& line);
void WriteError(const std::u16string& line);
bool ErrorIsTerminal();
// Replaces the progress line on the standard error terminal; an empty text
// clears it.
void WriteProgress(const std::u16string& text);

// From now on Ctrl+C, a termination request, a hangup and a reader that
// closed our output (where the host has them) request a stop instead of
// ending the process; the flag tells whether one came.
const std::atomic<bool>& CatchStopRequests();
// The exit code that tells which request stopped the run (130 Ctrl+C, 141 a
// closed pipe, 143 termination or hangup, 1 a failed write of the standard
// output); 0 while none came.
int StopExitCode();
// Why a write or flush of the standard output failed, empty while none has.
// A reader gone from our pipe is no failure but a stop request (SIGPIPE).
// A failure requests a stop too: nobody sees what follows.
std::u16string OutputFailure();

}  // namespace tomeshift::console
