// The window at 96, 120, 144 and 192 DPI: the system's DPI is set in the
// registry, and a child process of this test runs the program at it, since
// the system reads its DPI once, when a process starts. In the child, a second
// thread checks every control against the layout scaled to the DPI, and each
// control's text against its client rectangle.
//   window_dpi_test.exe                 the tests
//   window_dpi_test.exe --child DPI     one program run at that DPI
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/settings_store.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/app.h"

namespace tomeshift {
namespace {

using win32::Wide;

constexpr wchar_t kDesktopKey[] = L"Control Panel\\Desktop";
constexpr wchar_t kLogPixels[] = L"LogPixels";

int Scaled(int units, int dpi) { return MulDiv(units, dpi, 96); }

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(20);
  }
  return true;
}

std::wstring TextOf(HWND window) {
  std::wstring text(1024, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), 1024)));
  return text;
}

// Width and height of the control's text in the control's own font.
SIZE TextExtent(HWND control) {
  const std::wstring text = TextOf(control);
  HDC dc = GetDC(control);
  auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  size.cy = metrics.tmHeight;
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size;
}

// Room a check box or a button leaves its text: the box and its gap, or the
// button's edges.
int Decoration(Control control, int dpi) {
  if (control == Control::CopyToMiscCheckBox || control == Control::DeleteOriginalCheckBox)
    return Scaled(13 + 4, dpi);
  if (control == Control::SetPathButton) return Scaled(2 * 4, dpi);
  return 0;
}

// One run of the program at the system's DPI; the failures go to stderr and
// the exit code.
int RunChild(int dpi) {
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "at %d DPI: %s\n", dpi, what.c_str());
    ++failures;
  };
  const DWORD programThread = GetCurrentThreadId();
  std::thread user([&] {
    HWND window = nullptr;
    const bool started = WaitUntil([&] {
      window = FindWindowW(L"TomeshiftMainWindow", Wide(kWindowTitle));
      if (window == nullptr) return false;
      // The census has replaced the initial text; the library is not there,
      // and its status says so.
      return TextOf(GetDlgItem(window, static_cast<int>(Control::StatusText))) ==
             L"Нет папки библиотеки";
    });
    if (!started) {
      fail("the window did not start");
      PostThreadMessageW(programThread, WM_QUIT, 0, 0);
      return;
    }
    RECT client{};
    GetClientRect(window, &client);
    if (client.right != Scaled(kClientWidth, dpi) || client.bottom != Scaled(kClientHeight, dpi))
      fail("client " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
    for (const ControlPlace& place : kControlLayout) {
      HWND control = GetDlgItem(window, static_cast<int>(place.id));
      const std::string name = "control " + std::to_string(static_cast<int>(place.id));
      RECT rect{};
      GetWindowRect(control, &rect);
      MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
      // A check box may be wider than drawn, short of its neighbour.
      const bool checkBox =
          place.id == Control::CopyToMiscCheckBox || place.id == Control::DeleteOriginalCheckBox;
      const int width = rect.right - rect.left;
      const int rightLimit = Scaled(place.id == Control::CopyToMiscCheckBox ? 180 : 500, dpi);
      if (rect.left != Scaled(place.x, dpi) || rect.top != Scaled(place.y, dpi) ||
          (checkBox ? width < Scaled(place.width, dpi) || rect.right >= rightLimit
                    : width != Scaled(place.width, dpi)) ||
          rect.bottom - rect.top != Scaled(place.height, dpi))
        fail(name + " not at its scaled place");
      if (place.id == Control::ResultList) continue;
      RECT room{};
      GetClientRect(control, &room);
      const SIZE text = TextExtent(control);
      if (text.cx + Decoration(place.id, dpi) > room.right)
        fail(name + " text " + std::to_string(text.cx) + " wide in " + std::to_string(room.right));
      if (text.cy > room.bottom)
        fail(name + " text " + std::to_string(text.cy) + " high in " + std::to_string(room.bottom));
    }
    // Left open for a look when asked (scripts take screenshots with it).
    if (GetEnvironmentVariableW(L"TOMESHIFT_DPI_HOLD", nullptr, 0) > 0) Sleep(3000);
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  PrepareWindowSystem(0, nullptr);
  RunApplication();
  user.join();
  return failures == 0 ? 0 : 1;
}

std::optional<DWORD> ReadLogPixels() {
  DWORD value = 0, size = sizeof(value), type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  const LSTATUS status =
      RegQueryValueExW(key, kLogPixels, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return value;
}

void WriteLogPixels(std::optional<DWORD> value) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, kDesktopKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  if (value)
    RegSetValueExW(key, kLogPixels, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value),
                   sizeof(DWORD));
  else
    RegDeleteValueW(key, kLogPixels);
  RegCloseKey(key);
}

DWORD RunSelf(int dpi) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  std::wstring command = L"\"" + self + L"\" --child " + std::to_wstring(dpi);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return 100;
  WaitForSingleObject(process.hProcess, 120000);
  DWORD exitCode = 101;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return exitCode;
}

TEST(WindowAtDpi, EveryControlScalesAndNoTextIsClipped) {
  // The program's own key and the system's DPI come back as they were.
  const std::optional<DWORD> savedDpi = ReadLogPixels();
  const std::u16string savedPath = ReadSettingString(kSettingsKey, kPathValue);
  // A library that does not exist: its census is quick at every start.
  std::wstring temp(MAX_PATH, L'\0');
  temp.resize(GetTempPathW(MAX_PATH, temp.data()));
  WriteSettingString(kSettingsKey, kPathValue,
                     win32::FromWide(temp + L"tomeshift-dpi-test-library\\"));
  for (int dpi : {96, 120, 144, 192}) {
    SCOPED_TRACE(dpi);
    WriteLogPixels(static_cast<DWORD>(dpi));
    EXPECT_EQ(RunSelf(dpi), 0u) << "see the child's lines above";
  }
  WriteLogPixels(savedDpi);
  if (savedPath.empty())
    RegDeleteKeyValueW(HKEY_CURRENT_USER, Wide(kSettingsKey), Wide(kPathValue));
  else
    WriteSettingString(kSettingsKey, kPathValue, savedPath);
}

}  // namespace
}  // namespace tomeshift

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--child") == 0)
    return tomeshift::RunChild(std::stoi(argv[2]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
