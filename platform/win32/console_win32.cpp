/*
 * Reads the command line, writes lines and progress text to the standard streams, and records
 * requests to stop. Output takes one of two ways: UTF-16 straight to a real console, or UTF-8
 * bytes to anything else. The C stream is flushed before each write because these writes bypass
 * its buffer. Stop requests arrive through a handler that sets two shared atomics, which the
 * program polls after calling CatchStopRequests.
 */
#include "platform/console.h"
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>

namespace tomeshift::console {

using win32::Wide;

namespace {

bool IsConsole(HANDLE h) {
  DWORD mode;
  // GetConsoleMode fails for pipes and files, which is what tells them from a console.
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}

// Pipes and files get UTF-8, what scripts reading us expect.
void WriteBytes(HANDLE h, const std::u16string& text) {
  // The first call only measures. With the length passed explicitly, no terminating zero is
  // counted or written.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, Wide(text), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Wide(text), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  const char* data = bytes.data();
  DWORD left = static_cast<DWORD>(bytes.size());
  while (left > 0) {
    DWORD written = 0;
    // A write may take only part of the data, so the loop goes on from there; zero bytes written
    // ends it, or it could spin forever.
    if (!::WriteFile(h, data, left, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

void WriteLine(DWORD which, std::FILE* stream, const std::u16string& line) {
  // Whatever went through the C library first stays first.
  std::fflush(stream);
  const HANDLE h = ::GetStdHandle(which);
  // A process without a console can have no standard handle; the line is then dropped.
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  const std::u16string text = line + u"\n";
  if (IsConsole(h)) {
    // The console takes UTF-16 whatever its code page.
    DWORD written;
    ::WriteConsoleW(h, Wide(text), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  WriteBytes(h, text);
}

}  // namespace

std::vector<std::u16string> Arguments(int /*argc*/, char** /*argv*/) {
  // argv went through the ANSI code page; the wide command line did not.
  std::vector<std::u16string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return args;
  // Starts at 1 to skip the program's name.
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
  // The carriage return takes the cursor back to the line start, so each text overwrites the last;
  // no newline is added.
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
    // With a buffer 80 wide and the cursor at column 30, 50 cells are blanked.
    const auto rest = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
    ::FillConsoleOutputCharacterW(h, L' ', rest, info.dwCursorPosition, &written);
  }
}

namespace {

// Windows runs the handler on a thread of its own, hence the atomics.
std::atomic<bool> stopRequested{false};
std::atomic<int> stopCode{0};

BOOL WINAPI RequestStop(DWORD event) {
  int expected = 0;
  // Only the first event sets the code: a close after Ctrl+C leaves 130. It is set before the
  // flag, so whoever sees the flag finds a code.
  stopCode.compare_exchange_strong(expected,
                                   event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143);
  stopRequested.store(true);
  // TRUE stops the default handler from ending the process at once on Ctrl+C.
  return TRUE;
}

}  // namespace

const std::atomic<bool>& CatchStopRequests() {
  ::SetConsoleCtrlHandler(RequestStop, TRUE);
  return stopRequested;
}

// 0 until a stop request has come.
int StopExitCode() { return stopCode.load(); }

}  // namespace tomeshift::console
