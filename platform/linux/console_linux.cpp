#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/linux/utf8_path.h"

namespace tomeshift::console {

namespace {

std::atomic<bool> stopRequested{false};
volatile sig_atomic_t stopSignal = 0;
// errno of the first failed write of the standard output.
std::atomic<int> outputError{0};

void WriteLine(std::FILE* stream, const std::u16string& line) {
  const std::string bytes = posix::PathToBytes(line) + "\n";
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  const bool flushed = std::fflush(stream) == 0;
  if (stream != stdout || (written && flushed)) return;
  const int error = errno == 0 ? EIO : errno;
  std::clearerr(stream);
  // A reader gone from the pipe: SIGPIPE asked for the stop already.
  if (error == EPIPE) return;
  int none = 0;
  outputError.compare_exchange_strong(none, error);
  stopRequested.store(true);
}

void RequestStop(int signal) {
  if (stopSignal == 0) stopSignal = signal;
  stopRequested.store(true);
}

}  // namespace

const std::atomic<bool>& CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  // A line being written when the request comes is written whole.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signal, &action, nullptr);
  return stopRequested;
}

int StopExitCode() {
  switch (stopSignal) {
    case 0: return outputError.load() != 0 ? 1 : 0;
    case SIGINT: return 130;
    case SIGPIPE: return 141;
    default: return 143;
  }
}

std::u16string OutputFailure() {
  const int error = outputError.load();
  return error == 0 ? std::u16string() : posix::PathFromBytes(std::strerror(error));
}

std::vector<std::u16string> Arguments(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(posix::PathFromBytes(argv[i]));
  return args;
}

void WriteOut(const std::u16string& line) { WriteLine(stdout, line); }
void WriteError(const std::u16string& line) { WriteLine(stderr, line); }
bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void WriteProgress(const std::u16string& text) {
  // Back to the line start, the text, and the rest of the old line erased.
  const std::string bytes = "\r" + posix::PathToBytes(text) + "\x1b[K";
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tomeshift::console
