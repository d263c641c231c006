/*
 * Gives the program its arguments, line output, progress text and stop signal on Windows. Output
 * goes to a console as UTF-16 and to a pipe or file as UTF-8, chosen anew at each write. A console
 * control event and a failed write to standard output both raise one shared stop flag, which the
 * caller gets from CatchStopRequests and has to poll. The exit code and failure text are then
 * worked out from the atomics those two paths filled in.
 */
#include "platform/console.h"
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>

namespace tomeshift::console {

using win32::Wide;

namespace {

// GetConsoleMode fails on a pipe or file, so its success is the test; the mode itself is not used.
bool IsConsole(HANDLE h) {
  DWORD mode;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}

std::atomic<bool> stopRequested{false};
std::atomic<int> stopCode{0};
// GetLastError() of the first failed write of the standard output.
std::atomic<DWORD> outputError{0};

// Pipes and files get UTF-8, what scripts reading us expect. False when a
// write failed.
bool WriteBytes(HANDLE h, const std::u16string& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, Wide(text), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return true;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Wide(text), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  const char* data = bytes.data();
  DWORD left = static_cast<DWORD>(bytes.size());
  // WriteFile may take fewer bytes than asked, so the rest is offered again.
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, data, left, &written, nullptr)) return false;
    // A write that succeeds with nothing taken would loop forever; the error set here is what
    // WriteLine reads back.
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    left -= written;
  }
  return true;
}

void WriteLine(DWORD which, std::FILE* stream, const std::u16string& line) {
  // Whatever went through the C library first stays first.
  std::fflush(stream);
  const HANDLE h = ::GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  const std::u16string text = line + u"\n";
  bool written = true;
  if (IsConsole(h)) {
    // The console takes UTF-16 whatever its code page.
    DWORD count;
    written = ::WriteConsoleW(h, Wide(text), static_cast<DWORD>(text.size()), &count, nullptr);
  } else {
    written = WriteBytes(h, text);
  }
  // A lost error line stops nothing; only standard output failures are recorded.
  if (written || which != STD_OUTPUT_HANDLE) return;
  const DWORD error = ::GetLastError();
  DWORD none = 0;
  // Only the first failure is kept. Zero means no failure, so a missing error code is stored as
  // ERROR_WRITE_FAULT.
  outputError.compare_exchange_strong(none, error == 0 ? ERROR_WRITE_FAULT : error);
  stopRequested.store(true);
}

}  // namespace

std::vector<std::u16string> Arguments(int /*argc*/, char** /*argv*/) {
  // argv went through the ANSI code page; the wide command line did not.
  std::vector<std::u16string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < count; ++i) args.push_back(win32::FromWide(wide[i], ::wcslen(wide[i])));
  ::LocalFree(wide);
  return args;
}

void WriteOut(const std::u16string& line) { WriteLine(STD_OUTPUT_HANDLE, stdout, line); }
void WriteError(const std::u16string& line) { WriteLine(STD_ERROR_HANDLE, stderr, line); }
bool ErrorIsTerminal() { return IsConsole(::GetStdHandle(STD_ERROR_HANDLE)); }

void WriteProgress(const std::u16string& text) {
  std::fflush(stderr);
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  const std::u16string line = u"\r" + text;
  if (!IsConsole(h)) {
    WriteBytes(h, line);
    return;
  }
  DWORD written;
  ::WriteConsoleW(h, Wide(line), static_cast<DWORD>(line.size()), &written, nullptr);
  // Blank the rest of a longer earlier text; the cursor stays after ours.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(h, &info) && info.dwSize.X > info.dwCursorPosition.X) {
    // With a width of 80 and the cursor at column 20, 60 cells are blanked.
    const auto rest = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
    ::FillConsoleOutputCharacterW(h, L' ', rest, info.dwCursorPosition, &written);
  }
}

namespace {

// The system calls this on its own thread, hence the atomics. The first event decides the code,
// stored before the flag so that whoever sees the flag raised here finds it set. Returning TRUE
// keeps Ctrl+C from ending the process at once.
BOOL WINAPI RequestStop(DWORD event) {
  int expected = 0;
  stopCode.compare_exchange_strong(expected,
                                   event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143);
  stopRequested.store(true);
  return TRUE;
}

}  // namespace

const std::atomic<bool>& CatchStopRequests() {
  ::SetConsoleCtrlHandler(RequestStop, TRUE);
  return stopRequested;
}

// A control event outranks a failed write; 0 means neither happened.
int StopExitCode() {
  if (const int code = stopCode.load(); code != 0) return code;
  return outputError.load() != 0 ? 1 : 0;
}

std::u16string OutputFailure() {
  const DWORD error = outputError.load();
  if (error == 0) return {};
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string said = size > 0 ? win32::FromWide(text, size) : std::u16string();
  if (text) ::LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" loses all three
  // characters.
  while (!said.empty() && (said.back() == u'\n' || said.back() == u'\r' || said.back() == u'.'))
    said.pop_back();
  if (said.empty()) {
    // Digits come out last first, so each goes in front: 112 gives "2", "12", "112".
    for (DWORD n = error; n > 0; n /= 10) said.insert(said.begin(), u'0' + n % 10);
    said = u"error " + said;
  }
  return said;
}

}  // namespace tomeshift::console
