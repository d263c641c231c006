// The program with a user at its window, for the screenshot and the window's
// drop benchmark: drops the given items on the window, and once the drop is
// done writes the window's screen rectangle (WIDTHxHEIGHT+X+Y) and the drop's
// time in milliseconds into READY, one a line; closes the window when READY is
// deleted. A drop's HDROP belongs to the receiving process, so the drop is
// made from a thread of the program's own.
//   tomeshift_drop_demo.exe [--only-drop | --close-after MS] READY PATH...
// With --only-drop the user just drops: READY appears at the drop, holding
// its wall-clock time in milliseconds since the epoch, and the window is left
// to a close from outside. --close-after posts WM_CLOSE MS milliseconds after
// that drop and adds the close's wall-clock time as a second line, and the
// milliseconds from the close to the window's end as a third.
#include "platform/win32/win32.h"

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "shell/app.h"

namespace {

// A census of a million files under wine takes minutes.
constexpr DWORD kPatienceMilliseconds = 600000;
constexpr DWORD kStep = 10;

bool WaitUntil(bool (*condition)(void*), void* context) {
  for (DWORD waited = 0; !condition(context); waited += kStep) {
    if (waited >= kPatienceMilliseconds) return false;
    Sleep(kStep);
  }
  return true;
}

std::wstring FullPath(const wchar_t* path) {
  const DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  full.resize(GetFullPathNameW(path, length, full.data(), nullptr));
  return full;
}

HGLOBAL MakeDrop(const std::vector<std::wstring>& paths) {
  // The closing empty string and one spare NUL, as the shell leaves.
  std::size_t units = 2;
  for (const auto& path : paths) units += path.size() + 1;
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + units * sizeof(wchar_t));
  if (memory == nullptr) return nullptr;
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES));
  for (const auto& path : paths) {
    path.copy(text, path.size());
    text += path.size() + 1;
  }
  GlobalUnlock(memory);
  return memory;
}

LRESULT Ask(HWND window, UINT message) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, 0, 0, SMTO_NORMAL, kPatienceMilliseconds, &result))
    return -1;
  return static_cast<LRESULT>(result);
}

struct Demo {
  DWORD programThread = 0;
  std::wstring ready;
  std::vector<std::wstring> paths;
  HWND window = nullptr;
  ULONGLONG dropped = 0;
  ULONGLONG done = 0;
  bool onlyDrop = false;
  int closeAfter = -1;
  ULONGLONG closed = 0;
};

// Milliseconds since 1970, as the benchmark's clock counts.
unsigned long long WallClockMs() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / 10000 - 11644473600000ULL;
}

bool WriteLine(const Demo& demo, const wchar_t* mode, unsigned long long value) {
  FILE* out = _wfopen(demo.ready.c_str(), mode);
  if (out == nullptr) return false;
  std::fprintf(out, "%llu\n", value);
  return std::fclose(out) == 0;
}

bool FindWindowOf(void* context) {
  auto* demo = static_cast<Demo*>(context);
  EnumThreadWindows(
      demo->programThread,
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        if (std::wcscmp(title, L"Tomeshift v 2.2 sum") != 0 || !IsWindowVisible(window))
          return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&demo->window));
  // WM_NULL is answered once the loop runs; start-up is over once the first
  // census replaced the initial text.
  if (demo->window == nullptr || Ask(demo->window, WM_NULL) != 0) return false;
  wchar_t text[16] = {};
  GetWindowTextW(GetDlgItem(demo->window, static_cast<int>(tomeshift::Control::StatusText)), text,
                 16);
  return text[0] != L'\0' && std::wcscmp(text, L"some text") != 0;
}

bool AllListed(void* context) {
  auto* demo = static_cast<Demo*>(context);
  HWND status = GetDlgItem(demo->window, static_cast<int>(tomeshift::Control::StatusText));
  wchar_t text[8] = {};
  // The census line comes back once the last book is listed.
  const LRESULT lines =
      Ask(GetDlgItem(demo->window, static_cast<int>(tomeshift::Control::ResultList)), LB_GETCOUNT);
  GetWindowTextW(status, text, 8);
  if (lines <= 0 || std::wcsncmp(text, L"Книг", 4) != 0) return false;
  demo->done = GetTickCount64();
  return true;
}

bool ReadyTaken(void* context) {
  return GetFileAttributesW(static_cast<Demo*>(context)->ready.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool WriteReady(const Demo& demo) {
  RECT rect{};
  GetWindowRect(demo.window, &rect);
  FILE* out = _wfopen(demo.ready.c_str(), L"w");
  if (out == nullptr) return false;
  std::fprintf(out, "%ldx%ld+%ld+%ld\n%llu\n", rect.right - rect.left, rect.bottom - rect.top,
               rect.left, rect.top, demo.done - demo.dropped);
  return std::fclose(out) == 0;
}

void ActAsUser(Demo& demo) {
  if (!WaitUntil(FindWindowOf, &demo)) {
    std::fputs("the window did not start\n", stderr);
    PostThreadMessageW(demo.programThread, WM_QUIT, 0, 0);
    return;
  }
  HGLOBAL drop = MakeDrop(demo.paths);
  demo.dropped = GetTickCount64();
  const unsigned long long droppedAt = WallClockMs();
  const bool posted =
      drop != nullptr && PostMessageW(demo.window, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
  if (posted && demo.onlyDrop) {
    if (!WriteLine(demo, L"w", droppedAt)) std::fputs("cannot write the ready file\n", stderr);
    if (demo.closeAfter >= 0) {
      Sleep(static_cast<DWORD>(demo.closeAfter));
      WriteLine(demo, L"a", WallClockMs());
      demo.closed = GetTickCount64();
      PostMessageW(demo.window, WM_CLOSE, 0, 0);
    }
    return;
  }
  if (posted) {
    if (!WaitUntil(AllListed, &demo))
      std::fputs("the files were not listed\n", stderr);
    else if (!WriteReady(demo))
      std::fputs("cannot write the ready file\n", stderr);
    else
      WaitUntil(ReadyTaken, &demo);
  }
  PostMessageW(demo.window, WM_CLOSE, 0, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Demo demo;
  int first = 1;
  if (argc > first && std::wcscmp(argv[first], L"--only-drop") == 0) {
    demo.onlyDrop = true;
    ++first;
  } else if (argc > first + 1 && std::wcscmp(argv[first], L"--close-after") == 0) {
    demo.onlyDrop = true;
    demo.closeAfter = _wtoi(argv[first + 1]);
    first += 2;
  }
  if (argc < first + 1) {
    std::fputs("usage: tomeshift_drop_demo [--only-drop | --close-after MS] READY PATH...\n",
               stderr);
    return 2;
  }
  demo.programThread = GetCurrentThreadId();
  demo.ready = FullPath(argv[first]);
  for (int i = first + 1; i < argc; ++i) demo.paths.push_back(FullPath(argv[i]));
  std::thread user(ActAsUser, std::ref(demo));
  tomeshift::PrepareWindowSystem(0, nullptr);
  const int exitCode = tomeshift::RunApplication();
  const ULONGLONG ended = GetTickCount64();
  user.join();
  if (demo.closed != 0) WriteLine(demo, L"a", ended - demo.closed);
  return exitCode;
}
