// The whole program in this process, through its real window: the program
// runs on the main thread while a second thread acts as the user, with real
// messages, the real registry and real files.
#include "platform/win32/win32.h"

#include <commctrl.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "census/census_thread.h"
#include "platform/utf8.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/app.h"
#include "shell/drop_summary.h"
#include "testing/books.h"
#include "testing/filing_fixture.h"
#include "testing/registry_win32.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using enum Control;
using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;
using win32::FromWide;
using win32::Wide;

// FindMainWindow compares window titles with this text exactly, so a change of the program's title
// has to be made here too, or no run ever finds its window. The layout test spells the same title
// out once more.
constexpr wchar_t kTitle[] = L"Tomeshift v 2.2 sum";
// The same bound twice: this one for WaitUntil's polling, the next one in milliseconds for the
// Win32 calls that take a timeout.
constexpr auto kPatience = std::chrono::seconds(20);
constexpr UINT kReplyMilliseconds = 20000;

// Polls until the condition holds; false when it still does not after the
// bound, so a broken program fails the test instead of hanging it.
bool WaitUntil(const std::function<bool()>& condition) {
  // The steady clock keeps a change of the system time from stretching or cutting the bound. The
  // condition is tested before the deadline, so one that holds at once costs no sleep, and it runs
  // again every 20 ms after that. It must therefore be free of side effects that add up.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(20);
  }
  return true;
}

// A message to a window of the program's thread, answered within the bound;
// -1 when it is not.
LRESULT Ask(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  // SendMessageTimeoutW returns zero on a timeout or a bad window and leaves the reply in a
  // separate variable, so a reply of 0 stays distinct from no answer. A list box's own LB_ERR is
  // also -1, and callers treat the two alike.
  DWORD_PTR result = 0;
  if (window == nullptr || !SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL,
                                                kReplyMilliseconds, &result))
    return -1;
  return static_cast<LRESULT>(result);
}

// The length reply leaves out the NUL, hence the extra unit in the buffer. No answer and an empty
// text both come back as an empty string, which is why the waits below do not take an empty status
// line for a finished one.
std::u16string TextOf(HWND window) {
  const LRESULT length = Ask(window, WM_GETTEXTLENGTH);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied =
      Ask(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  return copied > 0 ? FromWide(text.data(), static_cast<std::size_t>(copied)) : std::u16string();
}

std::u16string ClassOf(HWND window) {
  wchar_t name[64] = {};
  // A class name can be read straight from another thread, with no message to the window, so this
  // works even while the program is busy. A failed call gives an empty name, which matches no
  // class looked for here.
  const int length = GetClassNameW(window, name, 64);
  return FromWide(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The user's message font at the screen's density, as the window uses it.
LOGFONTW MessageFont() {
  NONCLIENTMETRICSW metrics{};
  // The system reads the structure's size to tell which layout the caller knows, so it must be set
  // before the call.
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  return metrics.lfMessageFont;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  // A text shorter than the prefix compares as unequal and does not throw, because the start
  // position 0 is valid even in an empty string.
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::u16string LabelFor(const std::u16string& libraryRoot) {
  return u"Путь к блиотеке: " + libraryRoot.substr(0, libraryRoot.size() - 1);
}

// A drop as the shell makes it: DROPFILES and a double-NUL list of wide paths.
HGLOBAL MakeDrop(const std::vector<std::u16string>& paths) {
  // The list ends with an empty string; one spare NUL more, as the shell
  // leaves, since some readers look one unit past an empty list.
  std::size_t units = 2;
  // Each path takes its length plus one NUL on top of the two closing units. One path of 4 units
  // gives 2 + 4 + 1 = 7.
  for (const auto& path : paths) units += path.size() + 1;
  // GHND asks for movable, zero-filled memory. The zeros serve as the NULs after each path and at
  // the end of the list, so the loop below copies only the characters.
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + units * sizeof(wchar_t));
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  // The offset of the list from the start of the block, not a pointer: the paths begin right after
  // the structure.
  drop->pFiles = sizeof(DROPFILES);
  drop->pt = POINT{300, 200};
  drop->fWide = TRUE;
  auto* text = reinterpret_cast<char16_t*>(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES));
  for (const auto& path : paths) {
    path.copy(text, path.size());
    // Steps over the path and the zero unit behind it, which the allocation already cleared.
    text += path.size() + 1;
  }
  // The block passes to the caller unlocked. Once it is posted with WM_DROPFILES it belongs to the
  // receiver, so the sender frees it only when the post fails.
  GlobalUnlock(memory);
  return memory;
}

// The program's window by its title, among this run's windows only.
HWND FindMainWindow(DWORD thread) {
  HWND found = nullptr;
  // The callback has no captures, as the system calls it through a plain function pointer, so the
  // place for the result travels as the LPARAM. Returning FALSE ends the enumeration at the first
  // match.
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        // A window that exists but is not shown yet does not count, so callers that poll this get
        // the window only when a user could see it.
        if (std::wcscmp(title, kTitle) != 0 || !IsWindowVisible(window)) return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND FindPicker(DWORD thread) {
  // Looks for the first visible window of the system's dialog class on the thread. It does not
  // check which dialog that is, so any other dialog the program shows would be taken for the
  // picker as well.
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM result) -> BOOL {
        if (ClassOf(window) != u"#32770" || !IsWindowVisible(window)) return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The picker's box for a typed name or path: its first visible edit box.
HWND PathBox(HWND dialog) {
  HWND found = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM result) -> BOOL {
        if (ClassOf(child) != u"Edit" || !IsWindowVisible(child)) return TRUE;
        *reinterpret_cast<HWND*>(result) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The user at the window, on a thread of its own.
class User {
 public:
  // Holds only a window handle and a thread id and owns neither, so it may outlive the window; its
  // calls then fail in the ways Ask and the waits describe.
  User(HWND window, DWORD programThread) : window_(window), programThread_(programThread) {}

  HWND Window() const { return window_; }
  DWORD ProgramThread() const { return programThread_; }
  HWND Item(Control id) const { return GetDlgItem(window_, static_cast<int>(id)); }
  std::u16string Text(Control id) const { return TextOf(Item(id)); }
  // A number and not a bool, so that the tests can compare it with a table and compute the
  // opposite state as 1 minus it. No answer counts as not checked.
  int Checked(Control id) const { return Ask(Item(id), BM_GETCHECK) == BST_CHECKED ? 1 : 0; }
  // The button handles the whole press and release before this returns, so its own check state is
  // already changed. Work that the program starts in response may come later and needs a wait.
  void Click(Control id) const { Ask(Item(id), BM_CLICK); }

  // Item data of a line drawn as a drop's heading.
  static constexpr LRESULT kHeading = 2;
  bool IsHeading(int line) const {
    return Ask(Item(ResultList), LB_GETITEMDATA, static_cast<WPARAM>(line)) == kHeading;
  }

  // The lines of books and folders, without the drops' headings.
  std::vector<std::u16string> Lines() const { return AllLines(true); }
  std::vector<std::u16string> AllLines(bool withoutHeadings = false) const {
    HWND list = Item(ResultList);
    std::vector<std::u16string> lines;
    const LRESULT count = Ask(list, LB_GETCOUNT);
    for (LRESULT i = 0; i < count; ++i) {
      if (withoutHeadings && IsHeading(static_cast<int>(i))) continue;
      const LRESULT length = Ask(list, LB_GETTEXTLEN, static_cast<WPARAM>(i));
      std::wstring line(static_cast<std::size_t>(std::max<LRESULT>(length, 0)) + 1, L'\0');
      const LRESULT copied =
          Ask(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line.data()));
      lines.push_back(
          FromWide(line.data(), static_cast<std::size_t>(std::max<LRESULT>(copied, 0))));
    }
    return lines;
  }

  void Drop(const std::vector<std::u16string>& paths) const {
    // Only posts and returns: filing happens on the program's thread, and callers wait for its
    // result.
    HGLOBAL drop = MakeDrop(paths);
    if (!PostMessageW(window_, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0)) GlobalFree(drop);
  }

  bool WaitForText(Control id, const std::u16string& text) const {
    // The whole text must match, so on a status line this waits for an exact book count and size.
    return WaitUntil([&] { return Text(id) == text; });
  }

  // The drop is done once the list holds its lines of books, its heading
  // last, and the status line has replaced the progress text.
  bool WaitForDropEnd(std::size_t lines) const {
    return WaitUntil([&] {
      const std::u16string status = Text(StatusText);
      const LRESULT count = Ask(Item(ResultList), LB_GETCOUNT);
      return count > 0 && IsHeading(static_cast<int>(count - 1)) && Lines().size() == lines &&
             !status.empty() && !StartsWith(status, u"Файл ") && !StartsWith(status, u"Отмена: ");
    });
  }

  // The tooltip the line shows when the mouse is over it.
  std::u16string Tooltip(int line) const {
    HWND list = Item(ResultList);
    RECT rect{};
    Ask(list, LB_GETITEMRECT, static_cast<WPARAM>(line), reinterpret_cast<LPARAM>(&rect));
    Ask(list, WM_MOUSEMOVE, 0, MAKELPARAM(30, (rect.top + rect.bottom) / 2));
    return TooltipText(reinterpret_cast<UINT_PTR>(list));
  }

  // The text of the window's tool `id` in whichever tooltip holds it: the
  // list's under the mouse, 1 for the one the keys show.
  std::u16string TooltipText(UINT_PTR id) const {
    std::vector<HWND> tooltips;
    EnumThreadWindows(
        programThread_,
        [](HWND w, LPARAM found) -> BOOL {
          if (ClassOf(w) == u"tooltips_class32")
            reinterpret_cast<std::vector<HWND>*>(found)->push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&tooltips));
    for (HWND tooltip : tooltips) {
      std::wstring text(8192, L'\0');
      TOOLINFOW tool{};
      tool.cbSize = sizeof(tool);
      tool.hwnd = window_;
      tool.uId = id;
      if (Ask(tooltip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)) != TRUE) continue;
      tool.lpszText = text.data();
      Ask(tooltip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
      return FromWide(text.c_str(), std::wcslen(text.c_str()));
    }
    return u"(no tooltip)";
  }

  // A left click in the middle of a line.
  void ClickLine(int line) const {
    HWND list = Item(ResultList);
    RECT rect{};
    Ask(list, LB_GETITEMRECT, static_cast<WPARAM>(line), reinterpret_cast<LPARAM>(&rect));
    const LPARAM at = MAKELPARAM(30, (rect.top + rect.bottom) / 2);
    // Posted, so that press and release pass through the program's queue in this order like those
    // of a real mouse. The call returns before the list has handled them; callers wait for the
    // selection.
    PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(list, WM_LBUTTONUP, 0, at);
  }

  // Clicks "Set Path" and waits for the folder picker.
  HWND OpenPicker() const {
    Click(SetPathButton);
    HWND picker = nullptr;
    // The picker appears some time after the click. Null after the bound means it never did, which
    // callers check before using the handle.
    WaitUntil([&] { return (picker = FindPicker(programThread_)) != nullptr; });
    return picker;
  }

  // Types the folder's path into the picker, as pasted, and presses its
  // button; false when the picker stays open.
  bool ChooseInPicker(HWND picker, const std::u16string& folder) const {
    HWND box = nullptr;
    // The box is made while the picker starts.
    if (!WaitUntil([&] { return (box = PathBox(picker)) != nullptr; })) return false;
    Ask(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(folder)));
    return Press(picker, IDOK);
  }

  // Success is the dialog's window being gone, not the click being delivered, so the caller may go
  // on as soon as this returns true.
  bool Press(HWND picker, int button) const {
    Ask(GetDlgItem(picker, button), BM_CLICK);
    return WaitUntil([&] { return !IsWindow(picker); });
  }

 private:
  HWND window_;
  DWORD programThread_;
};

// One registry value as raw bytes with its type. Nothing is converted, so whatever was stored
// comes back unchanged, also a value of a type the program does not use.
struct SavedValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class ProgramTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The tests own the program's key while they run; what was there before
    // comes back afterwards.
    saved_ = SaveKey();
    // Removing the key after saving it makes each test begin as a first start, unless it stores
    // values itself.
    RegDeleteTreeW(HKEY_CURRENT_USER, Wide(kSettingsKey));
  }

  void TearDown() override {
    // Deleted once more before the restore, so that values a test or the program added do not stay
    // beside the old ones.
    RegDeleteTreeW(HKEY_CURRENT_USER, Wide(kSettingsKey));
    RestoreKey();
    TempFolderTest::TearDown();
  }

  // Runs the program here; `user` acts on its window meanwhile. Whatever the
  // user does, the window is closed at the end.
  int RunProgram(const std::function<void(const User&)>& user,
                 std::vector<std::u16string> startPaths = {}) {
    // Taken here, on the thread that will own the program's window. Inside the actor the same call
    // would give the actor's id, and no window would be found.
    const DWORD programThread = GetCurrentThreadId();
    // The actor has to exist before the program starts, because RunApplication does not return
    // until the window closes. It begins by polling for a window that is not there yet. The
    // references it captures stay valid because it is joined before this function returns.
    std::thread actor([&] {
      HWND window = nullptr;
      const bool started = WaitUntil([&] {
        window = FindMainWindow(programThread);
        if (window == nullptr) return false;
        // Start-up ends with the first census replacing the initial text.
        const std::u16string status = TextOf(GetDlgItem(window, static_cast<int>(StatusText)));
        return !status.empty() && status != u"some text";
      });
      if (!started) {
        ADD_FAILURE() << "the window did not finish starting";
        // Without a window there is nothing to close, so the program's message loop is ended
        // directly. Otherwise the main thread would stay in it and never reach the join.
        PostThreadMessageW(programThread, WM_QUIT, 0, 0);
        return;
      }
      User acting(window, programThread);
      // A failed ASSERT inside this function leaves only this function, so the clean-up and the
      // close below still happen.
      user(acting);
      // A test that stopped half-way may leave the picker open.
      if (HWND picker = FindPicker(programThread)) acting.Press(picker, IDCANCEL);
      // A test may have closed the window already; posting to a handle that is gone just fails.
      PostMessageW(window, WM_CLOSE, 0, 0);
    });
    PrepareWindowSystem(0, nullptr);
    const int exitCode = RunApplication(std::move(startPaths));
    // After this the user's thread has finished, so the caller may read what it wrote without a
    // lock.
    actor.join();
    return exitCode;
  }

  static void PutString(const std::u16string& name, const std::u16string& text) {
    // A non-NUL unit after the text keeps RegSetValueExW from storing a NUL.
    const std::u16string data = text + u'\xFFFF';
    // The size covers the text alone: a path of 7 units is 14 bytes, and the extra unit lies
    // behind it in memory without being stored.
    PutRaw(name, REG_SZ, data.data(), static_cast<DWORD>(text.size() * sizeof(char16_t)));
  }
  static void PutDword(const std::u16string& name, DWORD value) {
    PutRaw(name, REG_DWORD, &value, sizeof(value));
  }

  static std::optional<std::u16string> StoredString(const std::u16string& name) {
    const std::optional<SavedValue> value = Query(name);
    // A missing value and a value of another type look the same to the tests: neither is a stored
    // path.
    if (!value || value->type != REG_SZ) return std::nullopt;
    // The units are taken by size and no ending NUL is cut off, so the tests compare the exact
    // stored content and a value with an extra NUL would not match.
    return std::u16string(reinterpret_cast<const char16_t*>(value->data.data()),
                          value->data.size() / sizeof(char16_t));
  }
  static std::optional<DWORD> StoredDword(const std::u16string& name) {
    const std::optional<SavedValue> value = Query(name);
    // The registry does not tie the size to the type, so the size is checked before four bytes are
    // copied out.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD))
      return std::nullopt;
    DWORD result = 0;
    std::memcpy(&result, value->data.data(), sizeof(result));
    return result;
  }

  static void WriteBook(const std::u16string& path, const std::u16string& firstName,
                        const std::u16string& lastName, const std::u16string& title) {
    // These fields decide the names the tests expect: last name, first name, full stop, title.
    // Иван, Петров and "Первая книга" become "Петров Иван. Первая книга.fb2".
    WriteBytes(ToFsPath(path), testing::Fb2({.authors = {{.first = firstName, .last = lastName}},
                                             .title = title,
                                             .body = Utf8(u"Текст.")}));
  }

  // Small books 0.fb2 ... in the folder, all by one author.
  static std::vector<std::u16string> WriteManyBooks(const std::u16string& folder, int count) {
    std::vector<std::u16string> books;
    for (int i = 0; i < count; ++i) {
      books.push_back(folder + Decimal(i) + u".fb2");
      WriteBook(books.back(), u"Иван", u"Петров", u"Книга " + Decimal(i));
    }
    return books;
  }

  static bool Exists(const std::u16string& path) {
    // The form with an error code answers false where the other would throw. On the user's thread
    // an exception would end the whole test program, as the test framework catches them only on
    // its own.
    std::error_code ignored;
    return stdfs::exists(ToFsPath(path), ignored);
  }

 private:
  static void PutRaw(const std::u16string& name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // Opens the key or creates it, so a test may store a value right after SetUp has deleted it.
    // An ASSERT leaves only this helper; the test itself goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(kSettingsKey), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const LSTATUS status =
        RegSetValueExW(key, Wide(name), 0, type, static_cast<const BYTE*>(data), size);
    // Closed before the status is checked, because a failing ASSERT returns at once and would
    // leave the handle open.
    RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS);
  }

  static std::optional<SavedValue> Query(const std::u16string& name) {
    const auto value = testing::QueryRegistryValue(kSettingsKey, name);
    if (!value) return std::nullopt;
    return SavedValue{{}, value->type, value->data};
  }

  // No value means the key did not exist; an empty vector means it existed without values.
  // RestoreKey keeps the two apart: it creates nothing in the first case and an empty key in the
  // second.
  static std::optional<std::vector<SavedValue>> SaveKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(kSettingsKey), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    std::vector<SavedValue> values;
    for (DWORD index = 0;; ++index) {
      SavedValue value;
      // A registry value name has at most 16383 characters, so with its NUL it fits. The length is
      // both input and output of the call and is therefore set afresh for each value.
      std::wstring name(16384, L'\0');
      DWORD nameLength = static_cast<DWORD>(name.size());
      DWORD size = 0;
      // This call gets the name, the type and the size but no data, and fails past the last value,
      // which ends the loop. The data is read by name below, into a buffer of that size.
      if (RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &value.type, nullptr,
                        &size) != ERROR_SUCCESS)
        break;
      value.name = name.substr(0, nameLength);
      value.data.resize(size);
      RegQueryValueExW(key, value.name.c_str(), nullptr, nullptr, value.data.data(), &size);
      values.push_back(std::move(value));
    }
    RegCloseKey(key);
    return values;
  }

  void RestoreKey() const {
    if (!saved_) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, Wide(kSettingsKey), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    for (const SavedValue& value : *saved_)
      RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                     static_cast<DWORD>(value.data.size()));
    RegCloseKey(key);
  }

  std::optional<std::vector<SavedValue>> saved_;
};

TEST_F(ProgramTest, FirstStartStoresTheDefaultLibraryAndCreatesNothing) {
  const std::u16string defaultRoot = u"C:\\Shelvorn\\";
  // The default library lies on the real system drive, outside the test's folder, and may exist on
  // the machine. The test notes this first, checks the missing folder only where it was missing,
  // and does not remove anything.
  const bool hadDefaultFolder = Exists(defaultRoot);

  const int exitCode = RunProgram([&](const User& user) {
    EXPECT_EQ(user.Text(PathLabel), u"Путь к блиотеке: C:\\Shelvorn");
    // Created by the first book; until then it is not there.
    if (!hadDefaultFolder) {
      EXPECT_EQ(user.Text(StatusText), u"Нет папки библиотеки");
    }
    EXPECT_EQ(user.Checked(CopyToMiscCheckBox), 0);
    EXPECT_EQ(user.Checked(DeleteOriginalCheckBox), 0);
    EXPECT_EQ(StoredString(kPathValue), defaultRoot);
    // Written only at close.
    EXPECT_EQ(StoredDword(kDeleteOriginValue), std::nullopt);
  });

  EXPECT_EQ(exitCode, 0);
  // The box was never clicked, so close stores 0 where nothing was stored before.
  EXPECT_EQ(StoredDword(kDeleteOriginValue), 0u);
  EXPECT_EQ(StoredString(kPathValue), defaultRoot);
  if (!hadDefaultFolder) {
    EXPECT_FALSE(Exists(defaultRoot));
  }
}

TEST_F(ProgramTest, StoredDeleteOriginSetsTheBoxAndCloseStoresItsState) {
  // Only a stored 1 checks the box; 0, 2, 0xFFFFFFFF and a missing value all leave it clear. The
  // runs alternate between the two ways to close.
  const struct {
    std::optional<DWORD> stored;
    int checkedAtStart;
    // How the user closes the window: its close button or the system menu.
    bool fromSystemMenu;
  } cases[] = {
      {.stored = 1, .checkedAtStart = 1, .fromSystemMenu = false},
      {.stored = 0, .checkedAtStart = 0, .fromSystemMenu = true},
      {.stored = 2, .checkedAtStart = 0, .fromSystemMenu = false},
      {.stored = 0xFFFFFFFF, .checkedAtStart = 0, .fromSystemMenu = true},
      {.stored = std::nullopt, .checkedAtStart = 0, .fromSystemMenu = false},
  };
  PutString(kPathValue, PathOf(u"library\\"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "missing");
    // The cases share one key, and the run before has stored its state at close, so each case must
    // overwrite that value or remove it.
    if (c.stored)
      PutDword(kDeleteOriginValue, *c.stored);
    else
      RegDeleteKeyValueW(HKEY_CURRENT_USER, Wide(kSettingsKey), Wide(kDeleteOriginValue));

    const int exitCode = RunProgram([&](const User& user) {
      EXPECT_EQ(user.Checked(DeleteOriginalCheckBox), c.checkedAtStart);
      EXPECT_EQ(user.Checked(CopyToMiscCheckBox), 0);
      user.Click(DeleteOriginalCheckBox);
      user.Click(CopyToMiscCheckBox);
      EXPECT_EQ(user.Checked(DeleteOriginalCheckBox), 1 - c.checkedAtStart);
      EXPECT_EQ(user.Checked(CopyToMiscCheckBox), 1);
      // A click changes the box only, not the store.
      EXPECT_EQ(StoredDword(kDeleteOriginValue), c.stored);
      // Queued ahead of the close that RunProgram posts at the end, so this is the one that ends
      // the program.
      if (c.fromSystemMenu) PostMessageW(user.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    });

    EXPECT_EQ(exitCode, 0);
    // Follows the box and not the old value. With 2 stored the box starts clear, the click checks
    // it, and close writes 1.
    EXPECT_EQ(StoredDword(kDeleteOriginValue), static_cast<DWORD>(1 - c.checkedAtStart));
  }
}

TEST_F(ProgramTest, DroppedBooksAreFiledInOrderAndListed) {
  const std::u16string library = PathOf(u"Библиотека\\");
  PutString(kPathValue, library);
  const std::u16string incoming = PathOf(u"incoming\\");
  WriteBook(incoming + u"a.fb2", u"Иван", u"Петров", u"Первая книга");
  WriteBook(incoming + u"b.fb2", u"Анна", u"Смирнова", u"Вторая книга");
  WriteBook(incoming + u"c.fb2", u"Leo", u"Tolstoy", u"War and Peace");
  const std::vector<std::u16string> renamed = {
      incoming + u"Петров Иван. Первая книга.fb2",
      incoming + u"Смирнова Анна. Вторая книга.fb2",
      incoming + u"Tolstoy Leo. War and Peace.fb2",
  };
  const std::vector<std::u16string> copies = {
      library + u"Петров Иван\\ Петров Иван. Первая книга.fb2",
      library + u"Смирнова Анна\\ Смирнова Анна. Вторая книга.fb2",
      library + u"Tolstoy Leo\\ Tolstoy Leo. War and Peace.fb2",
  };
  const std::u16string fourth = incoming + u"Иванова Мария. Четвёртая.fb2";
  const std::u16string fourthCopy = library + u"_Разное\\Иванова Мария. Четвёртая.fb2";

  const int exitCode = RunProgram([&](const User& user) {
    EXPECT_EQ(user.Text(PathLabel), LabelFor(library));
    EXPECT_EQ(user.Text(StatusText), u"Нет папки библиотеки");

    user.Drop({incoming + u"a.fb2", incoming + u"b.fb2", incoming + u"c.fb2"});
    ASSERT_TRUE(user.WaitForDropEnd(3)) << Utf8(user.Text(StatusText));
    EXPECT_EQ(user.Lines(), renamed);
    EXPECT_EQ(user.Text(StatusText), u"Книг - 3    0.00 Mb");
    for (std::size_t i = 0; i < renamed.size(); ++i) {
      EXPECT_TRUE(Exists(renamed[i])) << Utf8(renamed[i]);
      EXPECT_TRUE(Exists(copies[i])) << Utf8(copies[i]);
    }
    EXPECT_FALSE(Exists(incoming + u"a.fb2"));

    // The boxes count from the next drop on: a shared-folder copy, the
    // renamed original deleted, the line added below the others.
    user.Click(CopyToMiscCheckBox);
    user.Click(DeleteOriginalCheckBox);
    WriteBook(incoming + u"d.fb2", u"Мария", u"Иванова", u"Четвёртая");
    user.Drop({incoming + u"d.fb2"});
    ASSERT_TRUE(user.WaitForDropEnd(4));
    const std::vector<std::u16string> lines = user.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // Its original asked to go, on the library's volume: moved in.
    EXPECT_EQ(lines.back(), fourth + u"  [перемещена в библиотеку]");
    EXPECT_FALSE(Exists(fourth));
    EXPECT_TRUE(Exists(fourthCopy));
    EXPECT_EQ(user.Text(StatusText), u"Книг - 4    0.00 Mb");

    // No items: nothing listed. The count moves by what each drop filed, at
    // once: the file that another program put into the library meanwhile
    // waits for the next census.
    WriteBytes(ToFsPath(library + u"notes.txt"), "x");
    user.Drop({});
    WriteBook(incoming + u"e.fb2", u"Анна", u"Смирнова", u"Пятая");
    user.Drop({incoming + u"e.fb2"});
    ASSERT_TRUE(user.WaitForDropEnd(5)) << Utf8(user.Lines().back());
    EXPECT_EQ(user.Text(StatusText), u"Книг - 5    0.00 Mb");
  });

  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(StoredDword(kDeleteOriginValue), 1u);
}

// Keys as the keyboard gives them, to the foreground window.
void PressKeys(std::initializer_list<WORD> held, WORD key) {
  // Collects the whole stroke first: the held keys go down, the key goes down and up, and the held
  // keys come up. Ctrl+Z is 4 events. Sent in one call, they cannot be mixed with input from
  // elsewhere, and no held key stays down.
  std::vector<INPUT> keys;
  const auto add = [&](WORD code, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = code;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    keys.push_back(input);
  };
  for (WORD h : held) add(h, false);
  add(key, false);
  add(key, true);
  for (WORD h : held) add(h, true);
  // The call returns before the program has seen the keys, and they go to whichever window is in
  // front. Callers therefore bring the window forward first and wait for the effect afterwards.
  SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT));
}

// Runs on the program's thread as the first line of a drop is listed.
struct AtFirstLine {
  static inline HWND list = nullptr;
  static inline std::function<void()> act;
  static inline bool done = false;
  static LRESULT CALLBACK Hook(int code, WPARAM w, LPARAM l) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(l);
    if (code == HC_ACTION && !done && sent->hwnd == list && sent->message == LB_ADDSTRING) {
      done = true;
      act();
    }
    return CallNextHookEx(nullptr, code, w, l);
  }
  // Sets the hook for the user's program; false when it cannot be set.
  static HHOOK Set(const User& user, std::function<void()> action) {
    list = user.Item(ResultList);
    act = std::move(action);
    done = false;
    return SetWindowsHookExW(WH_CALLWNDPROC, Hook, nullptr, user.ProgramThread());
  }
};

// A left click as the mouse gives it, near the control's left edge: on a
// check box's box, inside a button.
void ClickWithTheMouse(HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  SetCursorPos(rect.left + 8, (rect.top + rect.bottom) / 2);
  INPUT inputs[2]{};
  inputs[0].type = inputs[1].type = INPUT_MOUSE;
  inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, inputs, sizeof(INPUT));
}

constexpr int kManyBooks = 600;

TEST_F(ProgramTest, DropsDuringADropWaitTheirTurnClicksOnDisabledControlsAreNotKept) {
  const std::u16string library = PathOf(u"library\\");
  PutString(kPathValue, library);
  const std::u16string incoming = PathOf(u"incoming\\");
  const std::vector<std::u16string> books = WriteManyBooks(incoming, kManyBooks);
  WriteBook(incoming + u"later.fb2", u"Иван", u"Петров", u"Шесть");

  struct {
    bool copyEnabled = true, setPathEnabled = true, stopShown = false;
  } during;
  bool pickerOpened = true;
  const int exitCode = RunProgram([&](const User& user) {
    SetForegroundWindow(user.Window());
    HHOOK hook = AtFirstLine::Set(user, [&] {
      during = {IsWindowEnabled(user.Item(CopyToMiscCheckBox)) != FALSE,
                IsWindowEnabled(user.Item(SetPathButton)) != FALSE,
                IsWindowVisible(user.Item(StopButton)) != FALSE};
      ClickWithTheMouse(user.Item(CopyToMiscCheckBox));
      ClickWithTheMouse(user.Item(SetPathButton));
      user.Drop({incoming + u"later.fb2"});
    });
    ASSERT_NE(hook, nullptr);
    user.Drop(books);
    EXPECT_TRUE(user.WaitForDropEnd(kManyBooks + 1));
    UnhookWindowsHookEx(hook);
    // A click kept for later would have opened the picker by now.
    Sleep(500);
    pickerOpened = FindPicker(user.ProgramThread()) != nullptr;
    if (HWND picker = FindPicker(user.ProgramThread())) user.Press(picker, IDCANCEL);
    EXPECT_EQ(user.Checked(CopyToMiscCheckBox), 0);
    for (Control control : {CopyToMiscCheckBox, DeleteOriginalCheckBox, SetPathButton})
      EXPECT_TRUE(IsWindowEnabled(user.Item(control)));
    EXPECT_FALSE(IsWindowVisible(user.Item(StopButton)));
  });

  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(AtFirstLine::done);
  EXPECT_FALSE(during.copyEnabled);
  EXPECT_FALSE(during.setPathEnabled);
  EXPECT_TRUE(during.stopShown);
  EXPECT_FALSE(pickerOpened);
  EXPECT_FALSE(Exists(library + u"_Разное"));
  EXPECT_TRUE(Exists(library + u"Петров Иван\\ Петров Иван. Шесть.fb2"));
}

TEST_F(ProgramTest, EscOrStopEndsADropAndSaysHowFarItGot) {
  const struct {
    const char* what;
    bool stopButton;
  } cases[] = {{"Esc", false}, {"Stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string root =
        PathOf(FromWide(std::wstring(c.what, c.what + std::strlen(c.what))));
    PutString(kPathValue, root + u"\\library\\");
    const std::vector<std::u16string> books = WriteManyBooks(root + u"\\incoming\\", kManyBooks);
    std::vector<std::u16string> lines;
    const int exitCode = RunProgram([&](const User& user) {
      SetForegroundWindow(user.Window());
      HHOOK hook = AtFirstLine::Set(user, [&] {
        if (c.stopButton) {
          ClickWithTheMouse(user.Item(StopButton));
        } else {
          PressKeys({}, VK_ESCAPE);
        }
      });
      ASSERT_NE(hook, nullptr);
      user.Drop(books);
      EXPECT_TRUE(WaitUntil([&] {
        const LRESULT count = Ask(user.Item(ResultList), LB_GETCOUNT);
        return count > 0 && user.IsHeading(static_cast<int>(count - 1));
      }));
      UnhookWindowsHookEx(hook);
      lines = user.AllLines();
      EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(user.Item(StopButton)); }));
    });
    EXPECT_EQ(exitCode, 0);
    // The books' lines, the stop's line, the heading.
    ASSERT_GE(lines.size(), 2u);
    const int listed = static_cast<int>(lines.size()) - 2;
    EXPECT_LT(listed, kManyBooks) << "the drop was not stopped";
    EXPECT_EQ(lines[lines.size() - 2],
              u"Остановлено: " + Decimal(listed) + u" из " + Decimal(kManyBooks));
    // Every book not reached keeps its own name.
    const auto untouched = std::count_if(books.begin(), books.end(),
                                         [](const std::u16string& b) { return Exists(b); });
    EXPECT_EQ(untouched, kManyBooks - listed);
  }
}

// Posts the close, as the user's click would, while the program lists the
// first book of a drop: a hook on the program's thread sees the line coming.
struct CloseAtFirstLine {
  // A hook procedure gets no pointer of its own, so everything it needs is static. The test fills
  // these before it installs the hook; the hook then changes them on the program's thread, and the
  // test reads them after the run has joined both threads.
  static inline HWND list = nullptr;
  static inline HWND window = nullptr;
  static inline UINT message = 0;
  static inline WPARAM wParam = 0;
  static inline std::vector<std::u16string> laterDrop;
  static inline bool done = false;
  static inline std::vector<std::u16string> lines;
  static LRESULT CALLBACK Hook(int code, WPARAM w, LPARAM l) {
    // A WH_CALLWNDPROC hook sees a sent message before the window does, so at this point the line
    // is not in the list yet.
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(l);
    if (code == HC_ACTION && sent->hwnd == list && sent->message == LB_ADDSTRING) {
      const auto* text = reinterpret_cast<const wchar_t*>(sent->lParam);
      // The lines are collected here because the list itself is destroyed when the window closes
      // and cannot be asked afterwards. The text is copied, as the pointer is sure to be valid
      // only during the message.
      lines.push_back(FromWide(text, std::wcslen(text)));
    }
    if (code == HC_ACTION && !done && sent->hwnd == list && sent->message == LB_ADDSTRING) {
      // Set before anything is posted, so that the later lines of the same drop do not post a
      // second close.
      done = true;
      // A second drop comes first; the close overtakes it.
      HGLOBAL drop = MakeDrop(laterDrop);
      PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
      PostMessageW(window, message, wParam, 0);
    }
    // The hook only watches: each call is passed on, whether it matched or not.
    return CallNextHookEx(nullptr, code, w, l);
  }
};

TEST_F(ProgramTest, ClosingDuringADropStopsIt) {
  const struct {
    const char* what;
    UINT message;
    WPARAM wParam;
  } cases[] = {
      {.what = "close button", .message = WM_NCLBUTTONDOWN, .wParam = HTCLOSE},
      {.what = "system menu", .message = WM_SYSCOMMAND, .wParam = SC_CLOSE},
      {.what = "close message", .message = WM_CLOSE, .wParam = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string root =
        PathOf(FromWide(std::wstring(c.what, c.what + std::strlen(c.what))));
    const std::u16string library = root + u"\\library\\";
    const std::u16string incoming = root + u"\\incoming\\";
    PutString(kPathValue, library);
    // Enough books that the close comes while they are filed.
    constexpr int kBooks = 600;
    std::vector<std::u16string> books, filedNames;
    for (int i = 0; i < kBooks; ++i) {
      const std::u16string title = u"Книга " + Decimal(i);
      books.push_back(incoming + Decimal(i) + u".fb2");
      filedNames.push_back(u"Петров Иван. " + title + u".fb2");
      WriteBook(books.back(), u"Иван", u"Петров", title);
    }
    WriteBook(incoming + u"later.fb2", u"Иван", u"Петров", u"Шесть");
    CloseAtFirstLine::message = c.message;
    CloseAtFirstLine::wParam = c.wParam;
    CloseAtFirstLine::laterDrop = {incoming + u"later.fb2"};
    CloseAtFirstLine::done = false;
    CloseAtFirstLine::lines.clear();

    const DWORD programThread = GetCurrentThreadId();
    const int exitCode = RunProgram([&](const User& user) {
      Ask(user.Item(DeleteOriginalCheckBox), BM_SETCHECK, BST_CHECKED);
      CloseAtFirstLine::list = user.Item(ResultList);
      CloseAtFirstLine::window = user.Window();
      HHOOK hook =
          SetWindowsHookExW(WH_CALLWNDPROC, CloseAtFirstLine::Hook, nullptr, programThread);
      ASSERT_NE(hook, nullptr);
      user.Drop(books);
      // The window goes away after the close.
      EXPECT_TRUE(WaitUntil([&] { return !IsWindow(user.Window()); }));
      UnhookWindowsHookEx(hook);
    });
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(CloseAtFirstLine::done);
    const std::vector<std::u16string>& lines = CloseAtFirstLine::lines;
    EXPECT_GT(lines.size(), 0u);
    EXPECT_LT(lines.size(), books.size());
    // Each book listed is in the library, its original gone; every other one
    // is still there under the name it was dropped with.
    for (std::size_t i = 0; i < books.size(); ++i) {
      // Moved in: on the library's volume, their originals asked to go.
      const bool listed =
          std::find(lines.begin(), lines.end(),
                    incoming + filedNames[i] + u"  [перемещена в библиотеку]") != lines.end();
      EXPECT_EQ(Exists(library + u"Петров Иван\\ " + filedNames[i]), listed) << i;
      EXPECT_FALSE(Exists(incoming + filedNames[i])) << i;
      EXPECT_EQ(Exists(books[i]), !listed) << i;
    }
    EXPECT_TRUE(Exists(incoming + u"later.fb2"));
    EXPECT_EQ(StoredDword(kDeleteOriginValue), 1u);
  }
}

// What the program asked the file manager to show, through the window
// layer's seam; written on the program's thread.
struct ShownItems {
  // The program's thread adds items while the user's thread polls their number, hence the lock.
  // The tests touch the vector directly only before the run starts and after it has joined.
  static inline std::mutex lock;
  static inline std::vector<std::u16string> items;
  static void Record(const std::u16string& file) {
    std::lock_guard<std::mutex> hold(lock);
    items.push_back(file);
  }
  static std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return items.size();
  }
};

// Pixels of the line drawn in a strong red: the warning colour.
int RedPixels(HWND list, int line) {
  RECT rect{};
  // Sent without asking for the reply, since the answer that matters is the rectangle. With no
  // answer it stays empty and the count is 0.
  SendMessageTimeoutW(list, LB_GETITEMRECT, static_cast<WPARAM>(line),
                      reinterpret_cast<LPARAM>(&rect), SMTO_NORMAL, kReplyMilliseconds, nullptr);
  HDC dc = GetDC(list);
  int red = 0;
  for (int y = rect.top; y < rect.bottom; ++y)
    for (int x = rect.left; x < std::min<LONG>(rect.right, 400); ++x) {
      // A pixel outside the visible part of the window reads as CLR_INVALID and is skipped; taken
      // as a colour it would be white.
      const COLORREF pixel = GetPixel(dc, x, y);
      // Red must exceed both other parts by more than 60. A dark red of (200, 0, 0) counts, while
      // black, white and grey text do not, nor does a slight colour fringe from font smoothing.
      if (pixel != CLR_INVALID && GetRValue(pixel) > GetGValue(pixel) + 60 &&
          GetRValue(pixel) > GetBValue(pixel) + 60)
        ++red;
    }
  ReleaseDC(list, dc);
  return red;
}

TEST_F(ProgramTest, FailedLinesStandOutAndEveryLineOpensItsFolder) {
  const std::u16string library = PathOf(u"library\\");
  PutString(kPathValue, library);
  const std::u16string incoming = PathOf(u"incoming\\");
  WriteBook(incoming + u"a.fb2", u"Иван", u"Петров", u"Первая книга");
  const std::u16string empty = incoming + u"без книг";
  WriteBytes(ToFsPath(empty + u"\\notes.txt"), "x");
  // A file that does not exist, with a name of 180 letters: the line is to be wider than the list,
  // which the scrolling and tooltip checks below rely on.
  const std::u16string missing = incoming + std::u16string(180, u'м') + u".fb2";
  const std::u16string copy = library + u"Петров Иван\\ Петров Иван. Первая книга.fb2";
  ShownItems::items.clear();
  // Replaces the call to the file manager, so that no folder windows open. It is taken out again
  // after the run, since it would otherwise stay in place for later tests in this process.
  SetFileManagerSeam(ShownItems::Record);

  const int exitCode = RunProgram([&](const User& user) {
    SetForegroundWindow(user.Window());
    user.Drop({incoming + u"a.fb2", empty, missing});
    ASSERT_TRUE(user.WaitForDropEnd(3));
    const std::vector<std::u16string> lines = user.Lines();
    EXPECT_EQ(lines[0], incoming + u"Петров Иван. Первая книга.fb2");
    EXPECT_EQ(lines[1], empty + u"  [книг нет]");
    EXPECT_TRUE(StartsWith(lines[2], missing + u"  [")) << Utf8(lines[2]);

    HWND list = user.Item(ResultList);
    Ask(list, WM_PAINT);
    // The pixels are read next, so the list has to be painted before this returns and not at some
    // later time.
    RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_EQ(RedPixels(list, 0), 0);
    EXPECT_GT(RedPixels(list, 1), 0);
    EXPECT_GT(RedPixels(list, 2), 0);

    // The long line can be scrolled to its end.
    RECT client{};
    GetClientRect(list, &client);
    const LRESULT extent = Ask(list, LB_GETHORIZONTALEXTENT);
    EXPECT_GT(extent, client.right);
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof(scroll);
    scroll.fMask = SIF_RANGE | SIF_PAGE;
    ASSERT_TRUE(GetScrollInfo(list, SB_HORZ, &scroll));
    // The largest scroll position is inclusive: a range of 0 to 899 covers 900 pixels, so one is
    // added before it is compared with the extent.
    EXPECT_GE(scroll.nMax + 1, static_cast<int>(extent));
    EXPECT_LT(static_cast<int>(scroll.nPage), scroll.nMax);

    // Hovering the long line shows its path whole in the tooltip.
    const std::u16string tip = user.Tooltip(2);
    // Only the end of the tip is compared, because the reason stands before the path. The smaller
    // of the two lengths keeps the start position valid when the tip is shorter than the path; the
    // comparison then fails in the normal way.
    EXPECT_EQ(tip.substr(tip.size() - std::min(tip.size(), missing.size())), missing) << Utf8(tip);

    // A double-click on each line.
    RECT line{};
    for (int i = 0; i < 3; ++i) {
      Ask(list, LB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&line));
      const LPARAM at = MAKELPARAM(30, (line.top + line.bottom) / 2);
      // Windows delivers a double-click as down, up, double-click, up. The full sequence is posted
      // for each line so that the list sees what a real mouse would give it.
      PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
      PostMessageW(list, WM_LBUTTONUP, 0, at);
      PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
      PostMessageW(list, WM_LBUTTONUP, 0, at);
    }
    EXPECT_TRUE(WaitUntil([] { return ShownItems::Count() == 3; })) << ShownItems::Count();
  });
  SetFileManagerSeam(nullptr);
  EXPECT_EQ(exitCode, 0);
  // The filed book leads to its copy in the library and not to the original; the two that were not
  // filed lead to the dropped paths themselves.
  EXPECT_EQ(ShownItems::items, (std::vector<std::u16string>{copy, empty, missing}));
}

TEST_F(ProgramTest, LongDropKeepsTheNewestLineInView) {
  PutString(kPathValue, PathOf(u"library\\"));
  std::vector<std::u16string> missing;
  // None of these sixty paths is ever created, so each gives a failure line and the list fills
  // without any filing.
  for (int i = 0; i < 60; ++i) missing.push_back(PathOf(u"gone-" + FromWide(std::to_wstring(i))));

  const int exitCode = RunProgram([&](const User& user) {
    user.Drop(missing);
    ASSERT_TRUE(user.WaitForDropEnd(missing.size()));
    const std::vector<std::u16string> lines = user.Lines();
    ASSERT_EQ(lines.size(), missing.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Listed in drop order, and marked as not filed.
      EXPECT_TRUE(StartsWith(lines[i], missing[i])) << Utf8(lines[i]);
      // A line equal to the bare path would mean the book was filed; a failed one has more text
      // after it.
      EXPECT_NE(lines[i], missing[i]);
    }
    HWND list = user.Item(ResultList);
    RECT client{};
    GetClientRect(list, &client);
    const LRESULT itemHeight = Ask(list, LB_GETITEMHEIGHT);
    ASSERT_GT(itemHeight, 0);
    const LRESULT top = Ask(list, LB_GETTOPINDEX);
    const LRESULT visible = client.bottom / itemHeight;
    EXPECT_GT(top, 0);
    // The scroll bar shows once the lines exceed the height.
    EXPECT_NE(GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL, 0);
    EXPECT_GE(top + visible, static_cast<LRESULT>(lines.size()));
    // Nothing filed: the library is still not there.
    EXPECT_EQ(user.Text(StatusText), u"Нет папки библиотеки");
  });
  EXPECT_EQ(exitCode, 0);
}

TEST_F(ProgramTest, SetPathCancelledOrChosen) {
  const std::u16string library = PathOf(u"library\\");
  const std::u16string chosen = PathOf(u"Выбранная папка");
  WriteBytes(ToFsPath(library + u"one.fb2"), "1");
  WriteBytes(ToFsPath(chosen + u"\\a.fb2"), "a");
  WriteBytes(ToFsPath(chosen + u"\\b.fb2"), "b");
  WriteBytes(ToFsPath(chosen + u"\\c.fb2"), "c");
  PutString(kPathValue, library);

  const int exitCode = RunProgram([&](const User& user) {
    EXPECT_EQ(user.Text(StatusText), u"Книг - 1    0.00 Mb");
    // A user's click makes the window the foreground one, so it owns the picker.
    SetForegroundWindow(user.Window());

    // Cancel: nothing stored, but the label and the census are recomputed.
    WriteBytes(ToFsPath(library + u"two.fb2"), "2");
    HWND picker = user.OpenPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(GetWindow(picker, GW_OWNER), user.Window());
    EXPECT_FALSE(IsWindowEnabled(user.Window()));
    EXPECT_EQ(TextOf(picker), u"Путь к библиотеке");
    ASSERT_TRUE(user.Press(picker, IDCANCEL));
    EXPECT_TRUE(user.WaitForText(StatusText, u"Книг - 2    0.00 Mb"));
    EXPECT_EQ(user.Text(PathLabel), LabelFor(library));
    EXPECT_EQ(StoredString(kPathValue), library);
    EXPECT_TRUE(IsWindowEnabled(user.Window()));

    // A drive root gets the program's folder below it.
    picker = user.OpenPicker();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(user.ChooseInPicker(picker, u"C:\\"));
    EXPECT_TRUE(user.WaitForText(PathLabel, u"Путь к блиотеке: C:\\Shelvorn"))
        << Utf8(user.Text(PathLabel));
    EXPECT_EQ(StoredString(kPathValue), u"C:\\Shelvorn\\");

    // A folder typed or pasted whole is taken, with a backslash added.
    picker = user.OpenPicker();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(user.ChooseInPicker(picker, chosen));
    EXPECT_TRUE(user.WaitForText(PathLabel, LabelFor(chosen + u"\\")))
        << Utf8(user.Text(PathLabel));
    EXPECT_EQ(user.Text(StatusText), u"Книг - 3    0.00 Mb");
    EXPECT_EQ(StoredString(kPathValue), chosen + u"\\");
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(StoredString(kPathValue), chosen + u"\\");
}

// What the layout test expects of one control. A null text means it is checked elsewhere, because
// it depends on the library. The mask exists because the kind of a button or label is a number in
// the low style bits and not a set of flags, so it is compared as a whole, while styleSet and
// styleClear are tested bit by bit.
struct ExpectedControl {
  Control id;
  const char16_t* className;
  RECT rect;  // left, top, right, bottom in client coordinates
  const char16_t* text;
  LONG_PTR typeMask;
  LONG_PTR type;
  LONG_PTR styleSet;
  LONG_PTR styleClear;
  LONG_PTR exStyleSet;
};

TEST_F(ProgramTest, WindowAndControlsAreLaidOutAsDesigned) {
  PutString(kPathValue, PathOf(u"library\\"));
  const ExpectedControl controls[] = {
      {ResultList,
       u"ListBox",
       {10, 30, 590, 370},
       u"",
       0,
       0,
       WS_TABSTOP | LBS_NOTIFY | LBS_HASSTRINGS,
       // One selected line at a time.
       LBS_SORT | LBS_MULTIPLESEL | LBS_EXTENDEDSEL,
       WS_EX_CLIENTEDGE},
      {CopyToMiscCheckBox,
       u"Button",
       {10, 375, 152, 395},
       u" Копировать в '_Разное'",
       BS_TYPEMASK,
       BS_AUTOCHECKBOX,
       WS_TABSTOP,
       0,
       0},
      {DeleteOriginalCheckBox,
       u"Button",
       {180, 375, 322, 395},
       u" Удалить оригинал",
       BS_TYPEMASK,
       BS_AUTOCHECKBOX,
       WS_TABSTOP,
       0,
       0},
      {PathLabel, u"Static", {10, 10, 410, 30}, nullptr, SS_TYPEMASK, SS_LEFT, 0, WS_TABSTOP, 0},
      {StatusText, u"Static", {420, 10, 590, 30}, nullptr, SS_TYPEMASK, SS_RIGHT, 0, WS_TABSTOP, 0},
      {SetPathButton,
       u"Button",
       {500, 375, 590, 395},
       u"Set Path",
       BS_TYPEMASK,
       BS_DEFPUSHBUTTON,
       WS_TABSTOP,
       0,
       0},
  };

  const int exitCode = RunProgram([&](const User& user) {
    HWND window = user.Window();
    EXPECT_EQ(TextOf(window), u"Tomeshift v 2.2 sum");
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 600);
    EXPECT_EQ(client.bottom, 400);

    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    // The first size is the smallest: the window grows and maximizes.
    constexpr LONG_PTR kFrame =
        WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME;
    EXPECT_EQ(style & kFrame, kFrame);
    EXPECT_EQ(style & (WS_MINIMIZE | WS_MAXIMIZE), 0);
    // Shown only while a drop runs.
    EXPECT_FALSE(IsWindowVisible(user.Item(StopButton)));
    EXPECT_NE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
    EXPECT_EQ(GetClassLongPtrW(window, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);

    // Centred on the primary screen.
    RECT outer{};
    GetWindowRect(window, &outer);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);

    EXPECT_EQ(GetDlgItem(window, 2), nullptr);
    const LOGFONTW messageFont = MessageFont();
    for (const ExpectedControl& c : controls) {
      SCOPED_TRACE(static_cast<int>(c.id));
      HWND control = user.Item(c.id);
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(ClassOf(control), c.className);
      RECT rect{};
      GetWindowRect(control, &rect);
      MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
      EXPECT_EQ(rect.left, c.rect.left);
      EXPECT_EQ(rect.top, c.rect.top);
      EXPECT_EQ(rect.bottom, c.rect.bottom);
      if (c.id == CopyToMiscCheckBox || c.id == DeleteOriginalCheckBox) {
        // A check box may be wider than drawn, for its text, never into its
        // neighbour.
        EXPECT_GE(rect.right, c.rect.right);
        EXPECT_LT(rect.right, c.id == CopyToMiscCheckBox ? 180 : 500);
      } else {
        EXPECT_EQ(rect.right, c.rect.right);
      }
      if (c.text != nullptr) {
        EXPECT_EQ(TextOf(control), c.text);
      }
      const LONG_PTR controlStyle = GetWindowLongPtrW(control, GWL_STYLE);
      EXPECT_EQ(controlStyle & c.typeMask, c.type);
      EXPECT_EQ(controlStyle & c.styleSet, c.styleSet);
      EXPECT_EQ(controlStyle & c.styleClear, 0);
      EXPECT_EQ(controlStyle & (WS_VISIBLE | WS_DISABLED), WS_VISIBLE);
      EXPECT_EQ(GetWindowLongPtrW(control, GWL_EXSTYLE) & c.exStyleSet, c.exStyleSet);
      LOGFONTW font{};
      ASSERT_NE(GetObjectW(reinterpret_cast<HFONT>(Ask(control, WM_GETFONT)), sizeof(font), &font),
                0);
      EXPECT_EQ(font.lfHeight, messageFont.lfHeight);
      EXPECT_EQ(std::wstring(font.lfFaceName), std::wstring(messageFont.lfFaceName));
    }
    // The census has replaced the initial texts.
    EXPECT_EQ(user.Text(PathLabel), LabelFor(PathOf(u"library\\")));
    EXPECT_EQ(user.Text(StatusText), u"Нет папки библиотеки");

    // The class carries the program's icon in both sizes.
    for (const auto& [which, metric] :
         {std::pair{GCLP_HICON, SM_CXICON}, std::pair{GCLP_HICONSM, SM_CXSMICON}}) {
      auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, which));
      ASSERT_NE(icon, nullptr);
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(icon, &info));
      BITMAP bitmap{};
      GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
      EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(metric));
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    }
  });
  EXPECT_EQ(exitCode, 0);
}

// A control's rectangle in its window's client area.
RECT PlaceOf(HWND window, HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(ProgramTest, TheWindowGrowsMaximizesAndIsRememberedWhereItWasLeft) {
  PutString(kPathValue, PathOf(u"library\\"));
  SIZE frame{};
  int exitCode = RunProgram([&](const User& user) {
    HWND window = user.Window();
    RECT outer{}, client{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    frame = {outer.right - outer.left - client.right, outer.bottom - outer.top - client.bottom};
    // The first size is the smallest the frame lets the user make.
    MINMAXINFO limits{};
    Ask(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(limits.ptMinTrackSize.x, outer.right - outer.left);
    EXPECT_EQ(limits.ptMinTrackSize.y, outer.bottom - outer.top);

    // 300 wider and 300 taller: the list takes it all.
    SetWindowPos(window, nullptr, 50, 60, 900 + frame.cx, 700 + frame.cy, SWP_NOZORDER);
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 900);
    EXPECT_EQ(client.bottom, 700);
    const std::pair<Control, RECT> grown[] = {
        {ResultList, {10, 30, 890, 670}},   {PathLabel, {10, 10, 710, 30}},
        {StatusText, {720, 10, 890, 30}},   {SetPathButton, {800, 675, 890, 695}},
        {StopButton, {710, 675, 790, 695}},
    };
    for (const auto& [id, rect] : grown)
      EXPECT_TRUE(PlaceOf(window, user.Item(id)) == rect) << static_cast<int>(id);
    EXPECT_EQ(PlaceOf(window, user.Item(DeleteOriginalCheckBox)).top, 675);

    ShowWindow(window, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(window));
    GetClientRect(window, &client);
    EXPECT_GT(client.right, 900);
    EXPECT_EQ(PlaceOf(window, user.Item(ResultList)).right, client.right - 10);
    EXPECT_EQ(PlaceOf(window, user.Item(SetPathButton)).bottom, client.bottom - 5);
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(StoredDword(kWindowMaximizedValue), 1u);
  // The normal place, to come back to from the maximized one.
  EXPECT_EQ(StoredDword(kWindowXValue), 50u);
  EXPECT_EQ(StoredDword(kWindowYValue), 60u);
  EXPECT_EQ(StoredDword(kWindowWidthValue), 900u);
  EXPECT_EQ(StoredDword(kWindowHeightValue), 700u);
  // The two settings of old are as they were.
  EXPECT_EQ(StoredDword(kDeleteOriginValue), 0u);

  exitCode = RunProgram([&](const User& user) {
    HWND window = user.Window();
    EXPECT_TRUE(IsZoomed(window));
    ShowWindow(window, SW_RESTORE);
    RECT outer{};
    GetWindowRect(window, &outer);
    EXPECT_EQ(outer.left, 50);
    EXPECT_EQ(outer.top, 60);
    EXPECT_EQ(outer.right - outer.left, 900 + frame.cx);
    EXPECT_EQ(outer.bottom - outer.top, 700 + frame.cy);
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(StoredDword(kWindowMaximizedValue), 0u);
}

TEST_F(ProgramTest, MovingToAScreenOfOtherDensityScalesTheWholeWindow) {
  PutString(kPathValue, PathOf(u"library\\"));
  const int exitCode = RunProgram([&](const User& user) {
    HWND window = user.Window();
    HWND list = user.Item(ResultList);
    const auto fontHeight = [&](HWND control) {
      LOGFONTW font{};
      GetObjectW(reinterpret_cast<HFONT>(Ask(control, WM_GETFONT)), sizeof(font), &font);
      // A font height is usually negative, which means the height of the characters; the sign is
      // dropped so that scaled heights can be compared.
      return std::abs(font.lfHeight);
    };
    // Measured before the first change, as the base for the checks in every round.
    const LONG height96 = fontHeight(list);
    // Ends at 96 again, so the way back down is tested too and errors that add up from one change
    // to the next would show.
    for (const UINT dpi : {144u, 192u, 96u}) {
      SCOPED_TRACE(dpi);
      RECT outer{};
      GetWindowRect(window, &outer);
      // The system proposes the frame on the new screen; its size is the
      // window's own business.
      Ask(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&outer));
      RECT client{};
      GetClientRect(window, &client);
      // For 144 the expected client area is 600 * 144 / 96 = 900 by 600.
      EXPECT_EQ(client.right, MulDiv(600, static_cast<int>(dpi), 96));
      EXPECT_EQ(client.bottom, MulDiv(400, static_cast<int>(dpi), 96));
      for (const auto& [id, x, y, width, height] :
           {std::tuple{ResultList, 10, 30, 580, 340}, std::tuple{SetPathButton, 500, 375, 90, 20},
            std::tuple{StatusText, 420, 10, 170, 20}}) {
        RECT rect{};
        GetWindowRect(user.Item(id), &rect);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
        EXPECT_EQ(rect.left, MulDiv(x, static_cast<int>(dpi), 96)) << static_cast<int>(id);
        // MulDiv rounds to the nearest number: the button's top at 144 is 375 * 1.5 = 562.5 and
        // becomes 563. The program has to round the same way, as a plain integer division would
        // give 562.
        EXPECT_EQ(rect.top, MulDiv(y, static_cast<int>(dpi), 96)) << static_cast<int>(id);
        EXPECT_EQ(rect.right - rect.left, MulDiv(width, static_cast<int>(dpi), 96));
        EXPECT_EQ(rect.bottom - rect.top, MulDiv(height, static_cast<int>(dpi), 96));
      }
      EXPECT_EQ(fontHeight(list), MulDiv(height96, static_cast<int>(dpi), 96));
      EXPECT_EQ(fontHeight(user.Item(SetPathButton)), fontHeight(list));
    }
  });
  EXPECT_EQ(exitCode, 0);
}

// Runs no window: it reads the resources of the test's own executable, which must therefore carry
// the program's icon and manifest.
TEST(ProgramResources, IconHasBothSizesInTrueColourAndManifestAsksForThemedControls) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC group = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
#pragma pack(push, 2)
  // Packed to 2 bytes, as the resource stores it: 14 bytes an entry. With normal alignment it
  // would be padded to 16, and every entry after the first would be read from the wrong place.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(self, group)));
  ASSERT_NE(data, nullptr);
  // Three 16-bit words come before the entries, and the number of images is the third, at offset
  // 4.
  const WORD count = *reinterpret_cast<const WORD*>(data + 4);
  std::vector<std::pair<int, int>> images;
  for (WORD i = 0; i < count; ++i) {
    // Entries follow the six-byte header without gaps: the first at 6, the second at 20.
    const auto* entry = reinterpret_cast<const GroupEntry*>(data + 6 + i * sizeof(GroupEntry));
    images.emplace_back(entry->width, entry->bitCount);
  }
  EXPECT_EQ(images, (std::vector<std::pair<int, int>>{{32, 32}, {16, 32}}));

  // The manifest makes the loader take version 6 of the common controls,
  // the side-by-side assembly, instead of the system folder's copy.
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  std::wstring file(MAX_PATH, L'\0');
  file.resize(GetModuleFileNameW(controls, file.data(), MAX_PATH));
  // Windows paths keep the case they were created with, so the path is lowered before a lower-case
  // name is searched in it.
  std::transform(file.begin(), file.end(), file.begin(), towlower);
  EXPECT_NE(file.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6."), std::wstring::npos)
      << Utf8(FromWide(file));
  FreeLibrary(controls);

  // Aware of each monitor's DPI: the system leaves the scaling to the window.
  HRSRC manifest = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(manifest, nullptr);
  // The resource is not closed by a NUL, so the string takes its length from the resource's size.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(self, manifest))),
                         SizeofResource(self, manifest));
  EXPECT_NE(text.find(">PerMonitorV2"), std::string::npos);
  EXPECT_NE(text.find(">true/pm<"), std::string::npos);
  HMODULE user = GetModuleHandleW(L"user32.dll");
  using Context = HANDLE;
  // Looked up at run time, so that the test executable still loads on a system without these
  // functions; there the checks below fail and the test program itself still runs.
  const auto threadContext = reinterpret_cast<Context(WINAPI*)()>(
      reinterpret_cast<void*>(GetProcAddress(user, "GetThreadDpiAwarenessContext")));
  const auto awarenessOf = reinterpret_cast<int(WINAPI*)(Context)>(
      reinterpret_cast<void*>(GetProcAddress(user, "GetAwarenessFromDpiAwarenessContext")));
  ASSERT_NE(threadContext, nullptr);
  ASSERT_NE(awarenessOf, nullptr);
  EXPECT_EQ(awarenessOf(threadContext()), 2);  // DPI_AWARENESS_PER_MONITOR_AWARE
}

HWND FocusOf(DWORD thread) {
  // GetFocus knows only the calling thread's focus. This call reads that of another thread, and
  // leaves null when no window of that thread has it.
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  GetGUIThreadInfo(thread, &info);
  return info.hwndFocus;
}

TEST_F(ProgramTest, TabMovesTheFocusAmongTheFourControls) {
  PutString(kPathValue, PathOf(u"library\\"));
  const int exitCode = RunProgram([&](const User& user) {
    SetForegroundWindow(user.Window());
    const auto focused = [&] { return FocusOf(user.ProgramThread()); };
    const auto press = [](bool shift) {
      if (shift)
        PressKeys({VK_SHIFT}, VK_TAB);
      else
        PressKeys({}, VK_TAB);
    };
    // The order of the controls from the list onwards; the last step returns to the list, so the
    // round closes.
    const Control forward[] = {CopyToMiscCheckBox, DeleteOriginalCheckBox, SetPathButton,
                               ResultList};
    // The start must be certain before the first key, because every later expectation counts from
    // the list.
    ASSERT_TRUE(WaitUntil([&] { return focused() == user.Item(ResultList); }));
    for (Control id : forward) {
      press(false);
      // Each step waits for its focus before the next key is pressed, so a failure names the
      // control where the order broke.
      EXPECT_TRUE(WaitUntil([&] { return focused() == user.Item(id); })) << static_cast<int>(id);
    }
    const Control backward[] = {SetPathButton, DeleteOriginalCheckBox, CopyToMiscCheckBox,
                                ResultList};
    for (Control id : backward) {
      press(true);
      EXPECT_TRUE(WaitUntil([&] { return focused() == user.Item(id); })) << static_cast<int>(id);
    }
    // The button keeps its default look whichever control has the focus.
    EXPECT_EQ(GetWindowLongPtrW(user.Item(SetPathButton), GWL_STYLE) & BS_TYPEMASK,
              BS_DEFPUSHBUTTON);
  });
  EXPECT_EQ(exitCode, 0);
}

// The built program started as Explorer starts it for "Open with" or
// "Send to": its own process, the paths on its command line.
class Started {
 public:
  // folder: its current folder; this one's when empty.
  explicit Started(const std::vector<std::u16string>& args, const std::u16string& folder = {}) {
    std::wstring exe(32768, L'\0');
    // The program is expected in the same folder as the test executable: the file name is cut off
    // after the last separator and the program's name put in its place.
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"tomeshift.exe";
    // No argument here ends with a backslash, which would escape the quote.
    std::wstring commandLine = L"\"" + exe + L"\"";
    // Each argument is quoted, so a path with a space stays one argument.
    for (const auto& arg : args) commandLine += L" \"" + std::wstring(Wide(arg)) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // The wide form of this call may write into the command line, which is why it gets the
    // string's own buffer and not a constant. If it fails, the process handle stays null, and the
    // methods below check for that.
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : Wide(folder), &startup, &process_))
      ADD_FAILURE() << "tomeshift.exe did not start: " << GetLastError();
  }
  ~Started() {
    if (process_.hProcess == nullptr) return;
    // A test that failed half-way leaves no program behind.
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
      TerminateProcess(process_.hProcess, 99);
    // Both handles come from the start and are owned here. Closing them does not end the process,
    // so it is ended before.
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }

  // Its exit code once it ended within the bound; -1 when it still runs.
  int ExitCode() const {
    // The wait comes first: asked too early, the system gives a placeholder code for a process
    // that still runs.
    DWORD code = 0;
    if (process_.hProcess == nullptr ||
        WaitForSingleObject(process_.hProcess, kReplyMilliseconds) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.hProcess, &code))
      return -1;
    return static_cast<int>(code);
  }

  // Its own main window, once it shows one.
  HWND Window() const {
    HWND found = nullptr;
    // The window is sought on the new process's first thread, the one its start reported, so the
    // program must open its window there.
    WaitUntil([&] { return (found = FindMainWindow(process_.dwThreadId)) != nullptr; });
    return found;
  }

 private:
  PROCESS_INFORMATION process_{};
};

TEST_F(ProgramTest, BooksAndFoldersItStartsWithAreFiledAsADrop) {
  const std::u16string library = PathOf(u"library\\");
  PutString(kPathValue, library);
  const std::u16string incoming = PathOf(u"incoming\\");
  WriteBook(incoming + u"a.fb2", u"Иван", u"Петров", u"Первая книга");
  // This book lies inside a folder, and only the folder is passed below: the program has to look
  // into it.
  WriteBook(incoming + u"folder\\b.fb2", u"Leo", u"Tolstoy", u"War");
  const std::vector<std::u16string> lines = {
      incoming + u"Петров Иван. Первая книга.fb2",
      incoming + u"folder\\Tolstoy Leo. War.fb2",
  };

  // In this process, as main() hands them over when no window is open.
  const int exitCode = RunProgram(
      [&](const User& user) {
        ASSERT_TRUE(user.WaitForDropEnd(2)) << Utf8(user.Text(StatusText));
        EXPECT_EQ(user.Lines(), lines);
      },
      {incoming + u"a.fb2", incoming + u"folder"});
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(Exists(library + u"Петров Иван\\ Петров Иван. Первая книга.fb2"));
  EXPECT_TRUE(Exists(library + u"Tolstoy Leo\\ Tolstoy Leo. War.fb2"));

  // The program itself, from its command line.
  WriteBook(incoming + u"с пробелом.fb2", u"Анна", u"Смирнова", u"Вторая");
  Started program({incoming + u"с пробелом.fb2"});
  HWND window = program.Window();
  ASSERT_NE(window, nullptr);
  // This window belongs to another process. Reading its texts and lines still works, because the
  // system copies the buffers of these standard messages across. Drop and Tooltip pass memory of
  // this process and are not used on it.
  const User user(window, GetWindowThreadProcessId(window, nullptr));
  EXPECT_TRUE(user.WaitForDropEnd(1)) << Utf8(user.Text(StatusText));
  EXPECT_EQ(user.Lines(), std::vector<std::u16string>{incoming + u"Смирнова Анна. Вторая.fb2"});
  // There is no RunProgram around this window to close it, and the exit code is available only
  // after the close.
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(program.ExitCode(), 0);
  EXPECT_TRUE(Exists(library + u"Смирнова Анна\\ Смирнова Анна. Вторая.fb2"));
}

TEST_F(ProgramTest, ALaterStartHandsItsBooksToTheOpenWindow) {
  const std::u16string library = PathOf(u"library\\");
  PutString(kPathValue, library);
  const std::u16string incoming = PathOf(u"incoming\\");
  WriteBook(incoming + u"a.fb2", u"Иван", u"Петров", u"Первая");
  WriteBook(incoming + u"b c.fb2", u"Leo", u"Tolstoy", u"War");
  WriteBook(incoming + u"other.fb2", u"Анна", u"Смирнова", u"Чужая");

  const int exitCode = RunProgram([&](const User& user) {
    // Data of another kind is no handover: taken by nobody, nothing filed.
    std::u16string units = incoming + u"other.fb2" + u'\0';
    COPYDATASTRUCT foreign{0x1234, static_cast<DWORD>(units.size() * sizeof(char16_t)),
                           units.data()};
    EXPECT_EQ(Ask(user.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&foreign)), FALSE);
    // A handover is taken only from a start's own window: none named, or
    // a window of any other kind (this one's, the desktop), takes nothing.
    COPYDATASTRUCT unsent = foreign;
    unsent.dwData = 0x54534850;
    for (const HWND sender : {HWND{}, user.Window(), GetDesktopWindow()})
      EXPECT_EQ(Ask(user.Window(), WM_COPYDATA, reinterpret_cast<WPARAM>(sender),
                    reinterpret_cast<LPARAM>(&unsent)),
                FALSE)
          << sender;

    // A relative path means the later start's folder, not the window's.
    Started later({incoming + u"a.fb2", u"b c.fb2"}, incoming);
    // It ends at once, with no window of its own.
    EXPECT_EQ(later.ExitCode(), 0);
    ASSERT_TRUE(user.WaitForDropEnd(2)) << Utf8(user.Text(StatusText));
    EXPECT_EQ(user.Lines(), (std::vector<std::u16string>{incoming + u"Петров Иван. Первая.fb2",
                                                         incoming + u"Tolstoy Leo. War.fb2"}));
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(Exists(library + u"Петров Иван\\ Петров Иван. Первая.fb2"));
  EXPECT_TRUE(Exists(library + u"Tolstoy Leo\\ Tolstoy Leo. War.fb2"));
  EXPECT_TRUE(Exists(incoming + u"other.fb2"));
  EXPECT_FALSE(Exists(library + u"Смирнова Анна"));
}

std::u16string ClipboardText() {
  std::u16string text;
  // Only one program at a time can hold the clipboard. The text returned here matches no line, so
  // a caller that polls simply tries again.
  if (!OpenClipboard(nullptr)) return u"(clipboard busy)";
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    // The block belongs to the clipboard, so its text is copied before the clipboard is closed.
    if (units != nullptr) text = FromWide(units, std::wcslen(units));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return text;
}

void ClearClipboard() {
  if (!OpenClipboard(nullptr)) return;
  // Emptied before a copy is tested, so that a text left from earlier cannot pass for the result.
  EmptyClipboard();
  CloseClipboard();
}

// The line's menu, opened as a right click opens it; its item texts.
HWND OpenLineMenu(const User& user, int line) {
  HWND list = user.Item(ResultList);
  RECT rect{};
  Ask(list, LB_GETITEMRECT, static_cast<WPARAM>(line), reinterpret_cast<LPARAM>(&rect));
  POINT at{30, (rect.top + rect.bottom) / 2};
  // This message carries screen coordinates, unlike the mouse messages above, which count from the
  // list's corner.
  ClientToScreen(list, &at);
  // Posted and not sent, because the program stays in the menu's own loop until the menu closes,
  // and a sent message would get no answer until then.
  PostMessageW(list, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(at.x, at.y));
  HWND menu = nullptr;
  WaitUntil([&] {
    // The class Windows gives to the windows of open menus. The search covers the whole desktop
    // and is not limited to the program's thread.
    menu = FindWindowW(L"#32768", nullptr);
    return menu != nullptr && IsWindowVisible(menu);
  });
  return menu;
}

std::vector<std::u16string> MenuTexts(HWND menuWindow) {
  constexpr UINT kGetMenu = 0x01E1;  // MN_GETHMENU
  auto menu = reinterpret_cast<HMENU>(Ask(menuWindow, kGetMenu));
  std::vector<std::u16string> texts;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = {};
    // An item without text, such as a separator, gives length 0 and is left out, so positions in
    // the result can differ from positions in the menu.
    if (GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION) > 0)
      texts.push_back(FromWide(text, std::wcslen(text)));
  }
  return texts;
}

// Picks the menu's item by the keyboard: `downs` steps down, then Enter.
bool ChooseInMenu(HWND menu, int downs) {
  // No item is selected when the menu opens, so the first step selects the first item: 1 is the
  // folder, 2 the copying, 3 the undo, in the order that the menu test checks.
  for (int i = 0; i < downs; ++i) PressKeys({}, VK_DOWN);
  PressKeys({}, VK_RETURN);
  return WaitUntil([&] { return !IsWindow(menu) || !IsWindowVisible(menu); });
}

TEST_F(ProgramTest, EachLineTellsItsBooksFateInItsTooltip) {
  const std::u16string library = PathOf(u"library\\");
  PutString(kPathValue, library);
  const std::u16string in = PathOf(u"incoming\\");
  const std::u16string titles[] = {u"Первая", u"Вторая", u"Третья", u"Четвёртая"};
  for (int i = 0; i < 4; ++i)
    WriteBook(in + u"book" + FromWide(std::to_wstring(i)) + u".fb2", u"Иван", u"Петров", titles[i]);
  const auto renamed = [&](int i) { return in + u"Петров Иван. " + titles[i] + u".fb2"; };
  const auto copy = [&](int i, const std::u16string& number = u"") {
    return library + u"Петров Иван\\ Петров Иван. " + titles[i] + number + u".fb2";
  };
  // The same book is in the library already; another book holds the name of
  // the third.
  WriteBook(copy(1), u"Иван", u"Петров", titles[1]);
  WriteBytes(ToFsPath(copy(2)), "another book");
  const std::u16string missing = in + u"gone.fb2";
  const std::u16string empty = in + u"без книг";
  stdfs::create_directories(ToFsPath(empty));

  std::vector<std::u16string> tips, headings;
  const int exitCode = RunProgram([&](const User& user) {
    user.Drop({in + u"book0.fb2", in + u"book1.fb2", in + u"book2.fb2", missing, empty});
    ASSERT_TRUE(user.WaitForDropEnd(5));
    user.Click(DeleteOriginalCheckBox);
    user.Drop({in + u"book3.fb2"});
    ASSERT_TRUE(user.WaitForDropEnd(6));
    ASSERT_TRUE(user.WaitForText(StatusText, u"Книг - 5    0.00 Mb"));
    // Each drop's heading follows its lines.
    for (int line : {0, 1, 2, 3, 4, 6}) tips.push_back(user.Tooltip(line));
    const std::vector<std::u16string> all = user.AllLines();
    ASSERT_EQ(all.size(), 8u);
    headings = {all[5], all[7]};
    // The line the Down key reaches tells its fate as the mouse's does.
    SetForegroundWindow(user.Window());
    user.ClickLine(0);
    EXPECT_TRUE(WaitUntil([&] { return Ask(user.Item(ResultList), LB_GETCURSEL) == 0; }));
    PressKeys({}, VK_DOWN);
    EXPECT_TRUE(WaitUntil([&] { return user.TooltipText(1) == tips[1]; }))
        << Utf8(user.TooltipText(1));
  });
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(headings.size(), 2u);
  for (const std::u16string& heading : headings)
    EXPECT_TRUE(StartsWith(heading, u"Сброс ")) << Utf8(heading);
  const std::u16string firstCounts =
      u", 4 книги: скопировано 1, под номером 1, уже в библиотеке 1, не скопировано 1";
  EXPECT_EQ(
      headings[0].substr(headings[0].size() - std::min(headings[0].size(), firstCounts.size())),
      firstCounts);
  const std::vector<std::u16string> expected = {
      u"Скопирована в библиотеку: " + copy(0) + u"\r\nОригинал: " + renamed(0),
      u"Такая же копия уже была в библиотеке: " + copy(1) + u"\r\nОригинал: " + renamed(1),
      u"Имя было занято другой книгой, скопирована под номером: " + copy(2, u" (2)") +
          u"\r\nОригинал: " + renamed(2),
      u"Не в библиотеке: файл не найден\r\nФайл: " + missing,
      u"В папке нет книг FB2, ничего не скопировано: " + empty,
      // Its original asked to go, on the library's volume: moved in.
      u"Перемещена в библиотеку: " + copy(3),
  };
  ASSERT_EQ(tips.size(), expected.size());
  for (std::size_t i = 0; i < tips.size(); ++i)
    EXPECT_EQ(tips[i], expected[i]) << i << ": " << Utf8(tips[i]);
  EXPECT_FALSE(Exists(renamed(3)));
}

// Pixels of the list's rows [top, bottom) that are not its background; the
// middle third when not told.
int InkOfRows(HWND list, int top = -1, int bottom = -1) {
  // Painted at once, so that the pixels show the present state and not one from before the last
  // change.
  RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  RECT client{};
  GetClientRect(list, &client);
  if (top < 0) {
    // The middle third is where the hint is expected; the focus frame along the edges of the list
    // stays out of it at the top and bottom.
    top = client.bottom / 3;
    bottom = 2 * client.bottom / 3;
  }
  const COLORREF background = GetSysColor(COLOR_WINDOW);
  HDC dc = GetDC(list);
  int ink = 0;
  // Every other pixel of a band; every pixel of a dotted frame.
  const int step = bottom - top > 4 ? 2 : 1;
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < client.right; x += step) {
      const COLORREF pixel = GetPixel(dc, x, y);
      if (pixel != CLR_INVALID && pixel != background) ++ink;
    }
  ReleaseDC(list, dc);
  return ink;
}

TEST_F(ProgramTest, AnEmptyListShowsAHintAndAMissingLibrarySaysSo) {
  // The card pulled out shows at the next census, which comes by itself.
  SetRecountInterval(std::chrono::milliseconds(50));
  const std::u16string library = PathOf(u"card\\library\\");
  WriteBytes(ToFsPath(library + u"one.fb2"), "1");
  PutString(kPathValue, library);
  const std::u16string book = PathOf(u"incoming\\a.fb2");
  WriteBook(book, u"Иван", u"Петров", u"Книга");
  const int exitCode = RunProgram([&](const User& user) {
    EXPECT_EQ(user.Text(StatusText), u"Книг - 1    0.00 Mb");
    HWND list = user.Item(ResultList);
    EXPECT_GT(InkOfRows(list), 0);
    // The empty list still shows its focus frame, and only while focused.
    SetForegroundWindow(user.Window());
    ASSERT_TRUE(WaitUntil([&] { return FocusOf(user.ProgramThread()) == list; }));
    EXPECT_GT(InkOfRows(list, 0, 1), 0);
    PressKeys({}, VK_TAB);
    ASSERT_TRUE(WaitUntil([&] { return FocusOf(user.ProgramThread()) != list; }));
    EXPECT_EQ(InkOfRows(list, 0, 1), 0);
    // The card is pulled: a drop of a file that is no book files nothing.
    // A census that lists the folder just then keeps it a moment longer.
    EXPECT_TRUE(WaitUntil([&] {
      std::error_code inUse;
      stdfs::remove_all(ToFsPath(PathOf(u"card")), inUse);
      return !inUse;
    }));
    WriteBytes(ToFsPath(PathOf(u"notes.txt")), "not a book");
    user.Drop({PathOf(u"notes.txt")});
    EXPECT_TRUE(user.WaitForText(StatusText, u"Нет папки библиотеки"))
        << Utf8(user.Text(StatusText));
    // With a line the hint is gone.
    EXPECT_EQ(InkOfRows(user.Item(ResultList)), 0);
  });
  SetRecountInterval(CensusThread::kRecountEvery);
  EXPECT_EQ(exitCode, 0);
}

TEST_F(ProgramTest, TheStatusFollowsALibraryThatGoesAwayAndComesBack) {
  const std::u16string card = PathOf(u"card");
  const std::u16string library = card + u"\\library\\";
  WriteBytes(ToFsPath(library + u"one.fb2"), "1");
  PutString(kPathValue, library);
  const int exitCode = RunProgram([&](const User& user) {
    EXPECT_EQ(user.Text(StatusText), u"Книг - 1    0.00 Mb");
    // No drop and no click: the window looks by itself.
    stdfs::rename(ToFsPath(card), ToFsPath(card + u" away"));
    EXPECT_TRUE(user.WaitForText(StatusText, u"Нет папки библиотеки"))
        << Utf8(user.Text(StatusText));
    stdfs::rename(ToFsPath(card + u" away"), ToFsPath(card));
    EXPECT_TRUE(user.WaitForText(StatusText, u"Книг - 1    0.00 Mb"))
        << Utf8(user.Text(StatusText));
  });
  EXPECT_EQ(exitCode, 0);
}

TEST_F(ProgramTest, EnterCtrlCAndTheLineMenuActOnTheSelectedLine) {
  const std::u16string library = PathOf(u"library\\");
  PutString(kPathValue, library);
  const std::u16string in = PathOf(u"incoming\\");
  const std::u16string titles[] = {u"Первая", u"Вторая", u"Третья"};
  std::vector<std::u16string> books;
  for (const auto& title : titles) {
    books.push_back(in + title + u".fb2");
    WriteBook(books.back(), u"Иван", u"Петров", title);
  }
  const auto copy = [&](int i) {
    return library + u"Петров Иван\\ Петров Иван. " + titles[i] + u".fb2";
  };
  ShownItems::items.clear();
  SetFileManagerSeam(ShownItems::Record);
  std::vector<std::u16string> menuTexts;
  const int exitCode = RunProgram([&](const User& user) {
    user.Drop(books);
    ASSERT_TRUE(user.WaitForDropEnd(3));
    HWND list = user.Item(ResultList);
    SetForegroundWindow(user.Window());
    const std::vector<std::u16string> lines = user.Lines();
    // One line at a time: the second click moves the selection.
    user.ClickLine(0);
    user.ClickLine(1);
    EXPECT_TRUE(WaitUntil([&] { return Ask(list, LB_GETCURSEL) == 1; }));
    // The click gave the list the focus: the keys go to it.
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(user.ProgramThread()) == list; }));
    PressKeys({}, VK_DOWN);
    EXPECT_TRUE(WaitUntil([&] { return Ask(list, LB_GETCURSEL) == 2; })) << Ask(list, LB_GETCURSEL);
    ClearClipboard();
    PressKeys({VK_CONTROL}, 'C');
    EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == lines[2]; })) << Utf8(ClipboardText());
    // Enter opens the line; the folder picker stays shut.
    PressKeys({}, VK_RETURN);
    EXPECT_TRUE(WaitUntil([] { return ShownItems::Count() == 1; }));
    EXPECT_EQ(FindPicker(user.ProgramThread()), nullptr);

    // Shift+F10 opens the selected line's menu, as the menu key does.
    PressKeys({VK_SHIFT}, VK_F10);
    EXPECT_TRUE(WaitUntil([&] {
      HWND shown = FindWindowW(L"#32768", nullptr);
      return shown != nullptr && IsWindowVisible(shown);
    }));
    PressKeys({}, VK_ESCAPE);
    EXPECT_TRUE(WaitUntil([&] {
      HWND shown = FindWindowW(L"#32768", nullptr);
      return shown == nullptr || !IsWindowVisible(shown);
    }));

    HWND menu = OpenLineMenu(user, 0);
    ASSERT_NE(menu, nullptr);
    menuTexts = MenuTexts(menu);
    ASSERT_TRUE(ChooseInMenu(menu, 2));
    EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == lines[0]; })) << Utf8(ClipboardText());
    EXPECT_EQ(Ask(list, LB_GETCURSEL), 0);
    menu = OpenLineMenu(user, 1);
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(ChooseInMenu(menu, 1));
    EXPECT_TRUE(WaitUntil([] { return ShownItems::Count() == 2; }));
  });
  SetFileManagerSeam(nullptr);
  EXPECT_EQ(exitCode, 0);
  // Each item shows the key that does the same; the undo names the drop.
  ASSERT_EQ(menuTexts.size(), 4u);
  EXPECT_EQ(menuTexts[0], kMenuShowInFolder + std::u16string(u"\tEnter"));
  EXPECT_EQ(menuTexts[1], kMenuCopyLine + std::u16string(u"\tCtrl+C"));
  EXPECT_TRUE(StartsWith(menuTexts[2], u"Отменить сброс ")) << Utf8(menuTexts[2]);
  const std::u16string undoEnd = u", 3 книги\tCtrl+Z";
  EXPECT_EQ(
      menuTexts[2].substr(menuTexts[2].size() - std::min(menuTexts[2].size(), undoEnd.size())),
      undoEnd);
  EXPECT_EQ(menuTexts[3], kMenuClearList);
  EXPECT_EQ(ShownItems::items, (std::vector<std::u16string>{copy(2), copy(1)}));
}

// The window layer alone: what Ctrl+Z and the menu's undo hand the loop.
TEST_F(ProgramTest, CtrlZAndTheMenuAskForUndo) {
  const DWORD programThread = GetCurrentThreadId();
  // Counted on the program's thread and polled on the user's thread, hence atomic.
  std::atomic<int> undos = 0;
  std::thread actor([&] {
    HWND window = nullptr;
    if (!WaitUntil([&] { return (window = FindMainWindow(programThread)) != nullptr; })) {
      // Ends the event loop below when no window appeared, so that the join can be reached.
      PostThreadMessageW(programThread, WM_QUIT, 0, 0);
      return;
    }
    const User user(window, programThread);
    SetForegroundWindow(window);
    HWND list = user.Item(ResultList);
    HWND box = user.Item(CopyToMiscCheckBox);
    // Each step once the one before has reached the loop: a posted close
    // would overtake the keys.
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(programThread) == list; }));
    PressKeys({VK_CONTROL}, 'Z');
    EXPECT_TRUE(WaitUntil([&] { return undos == 1; })) << "Ctrl+Z on the list";
    PressKeys({}, VK_TAB);
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(programThread) == box; }));
    PressKeys({VK_CONTROL}, 'Z');
    EXPECT_TRUE(WaitUntil([&] { return undos == 2; })) << "Ctrl+Z on a check box";
    // Needs a line to open the menu on; the main thread adds one right after the window. Three
    // steps down reach the undo.
    if (HWND menu = OpenLineMenu(user, 0)) ChooseInMenu(menu, 3);
    EXPECT_TRUE(WaitUntil([&] { return undos == 3; })) << "the menu's undo";
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  PrepareWindowSystem(0, nullptr);
  OpenMainWindow();
  AppendListLine(u"C:\\a line", false, u"tip");
  std::vector<int> kinds;
  // The loop stands in for the application: it takes events until the close and files nothing.
  // Control events are passed over, as focus changes and clicks may cause them; any other kind is
  // recorded and would fail the comparison at the end.
  for (WindowEvent event = WaitForEvent(); event.kind != EventKind::CloseRequested;
       event = WaitForEvent()) {
    if (event.kind == EventKind::ControlEvent) continue;
    kinds.push_back(static_cast<int>(event.kind));
    if (event.kind == EventKind::UndoRequested) ++undos;
  }
  CloseMainWindow();
  actor.join();
  // Exactly three undo requests and nothing else: one for each key stroke and one for the menu.
  EXPECT_EQ(kinds, std::vector<int>(3, static_cast<int>(EventKind::UndoRequested)));
}

// Drops journal into a state folder of the test's own, so that an undo takes
// back this test's drop and no other.
class UndoProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the state folder is placed inside the test's temporary
    // folder.
    ProgramTest::SetUp();
    wchar_t saved[MAX_PATH + 1] = {};
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH + 1);
    // On success the call returns the length without the NUL. A larger number is the size it would
    // need, with nothing usable in the buffer, and 0 means the variable is not set or empty.
    if (n > 0 && n <= MAX_PATH) savedState_ = std::wstring(saved, n);
    testing::PointStateFolderAt(PathOf(u"state"));
  }
  void TearDown() override {
    // A null value removes the variable, which is right when there was none to save. This comes
    // before the base class's clean-up, so that nothing points into a folder that is about to go.
    SetEnvironmentVariableW(L"LOCALAPPDATA", savedState_ ? savedState_->c_str() : nullptr);
    ProgramTest::TearDown();
  }

 private:
  std::optional<std::wstring> savedState_;
};

TEST_F(UndoProgramTest, CtrlZOrTheMenuTakesBackTheLastDrop) {
  struct Case {
    const char* what;
    bool deleteOriginal;
    bool fromMenu;
  };
  const Case cases[] = {
      {"ctrl-z-kept", false, false},
      {"ctrl-z-deleted", true, false},
      {"menu-deleted", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string root =
        PathOf(FromWide(std::wstring(c.what, c.what + std::strlen(c.what))));
    const std::u16string library = root + u"\\library\\";
    const std::u16string in = root + u"\\incoming\\";
    PutString(kPathValue, library);
    PutDword(kDeleteOriginValue, c.deleteOriginal ? 1 : 0);
    const std::u16string titles[] = {u"Первая", u"Вторая", u"Третья"};
    std::vector<std::u16string> books;
    for (const auto& title : titles) {
      books.push_back(in + title + u".fb2");
      WriteBook(books.back(), u"Иван", u"Петров", title);
    }
    // A copy the library held before, whose name the drop numbers past.
    WriteBytes(ToFsPath(library + u"Петров Иван\\ Петров Иван. Вторая.fb2"), "another book");
    const testing::Tree inBefore = testing::ReadTree(ToFsPath(in));
    const testing::Tree libBefore = testing::ReadTree(ToFsPath(library));
    std::vector<std::u16string> lines;
    std::u16string heading;
    const int exitCode = RunProgram([&](const User& user) {
      user.Drop(books);
      ASSERT_TRUE(user.WaitForDropEnd(3));
      EXPECT_NE(testing::ReadTree(ToFsPath(in)), inBefore) << "nothing filed";
      SetForegroundWindow(user.Window());
      if (c.fromMenu) {
        HWND menu = OpenLineMenu(user, 0);
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(ChooseInMenu(menu, 3));
      } else {
        EXPECT_TRUE(WaitUntil([&] { return FocusOf(user.ProgramThread()) != nullptr; }));
        PressKeys({VK_CONTROL}, 'Z');
      }
      EXPECT_TRUE(user.WaitForDropEnd(6));
      lines = user.Lines();
      heading = user.AllLines().back();
      // The drop's lines are drawn as undone (item data 3), their tooltips say so.
      for (int line = 0; line < 3; ++line) {
        EXPECT_EQ(Ask(user.Item(ResultList), LB_GETITEMDATA, static_cast<WPARAM>(line)), 3);
        EXPECT_EQ(user.Tooltip(line), kUndoneLineTip);
      }
    });
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(StartsWith(heading, u"Отменён сброс ")) << Utf8(heading);
    const std::u16string counted = u", 3 книги: возвращено 3";
    EXPECT_EQ(heading.substr(heading.size() - std::min(heading.size(), counted.size())), counted);
    // The undo's lines after the drop's, its last book first.
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[3 + i], books[2 - i]) << Utf8(lines[3 + i]);
    EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(ToFsPath(in))), "");
    EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(ToFsPath(library))), "");
  }
}

// Presses Ctrl+Z, as the user would, while the program lists the first book
// of a drop.
struct UndoAtFirstLine {
  static inline HWND list = nullptr;
  static inline bool done = false;
  // Runs on the program's thread before the list takes the line. The keys are only put into the
  // input queue here, so the program meets them while the rest of the drop is still ahead.
  static LRESULT CALLBACK Hook(int code, WPARAM w, LPARAM l) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(l);
    if (code == HC_ACTION && !done && sent->hwnd == list && sent->message == LB_ADDSTRING) {
      // Set before the keys are pressed, so that one drop causes one undo and not one for each
      // line.
      done = true;
      PressKeys({VK_CONTROL}, 'Z');
    }
    return CallNextHookEx(nullptr, code, w, l);
  }
};

TEST_F(UndoProgramTest, CtrlZDuringADropStopsItAndTakesItBack) {
  const std::u16string library = PathOf(u"library\\");
  const std::u16string in = PathOf(u"incoming\\");
  PutString(kPathValue, library);
  PutDword(kDeleteOriginValue, 1);
  constexpr int kBooks = 600;
  std::vector<std::u16string> books, filed;
  for (int i = 0; i < kBooks; ++i) {
    const std::u16string title = u"Книга " + Decimal(i);
    books.push_back(in + Decimal(i) + u".fb2");
    // Moved in: on the library's volume, their originals asked to go.
    filed.push_back(in + u"Петров Иван. " + title + u".fb2" + u"  [перемещена в библиотеку]");
    WriteBook(books.back(), u"Иван", u"Петров", title);
  }
  WriteBytes(ToFsPath(library + u"kept.fb2"), "a book the library held before");
  const testing::Tree inBefore = testing::ReadTree(ToFsPath(in));
  const testing::Tree libBefore = testing::ReadTree(ToFsPath(library));
  const auto among = [](const std::vector<std::u16string>& lines,
                        const std::vector<std::u16string>& paths) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::u16string& line) {
      return std::find(paths.begin(), paths.end(), line) != paths.end();
    });
  };
  UndoAtFirstLine::done = false;
  std::vector<std::u16string> lines;
  const DWORD programThread = GetCurrentThreadId();
  const int exitCode = RunProgram([&](const User& user) {
    UndoAtFirstLine::list = user.Item(ResultList);
    SetForegroundWindow(user.Window());
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, UndoAtFirstLine::Hook, nullptr, programThread);
    ASSERT_NE(hook, nullptr);
    user.Drop(books);
    // The undo runs beside the window, which answers meanwhile: it is over
    // once its heading ends the list and every book is back.
    EXPECT_TRUE(WaitUntil([&] {
      lines = user.Lines();
      const LRESULT count = Ask(user.Item(ResultList), LB_GETCOUNT);
      return among(lines, books) > 0 && count > 0 && user.IsHeading(static_cast<int>(count - 1)) &&
             testing::Differences(inBefore, testing::ReadTree(ToFsPath(in))).empty() &&
             testing::Differences(libBefore, testing::ReadTree(ToFsPath(library))).empty();
    }));
    lines = user.Lines();
    UnhookWindowsHookEx(hook);
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(UndoAtFirstLine::done);
  const auto listedFiled = among(lines, filed), listedBack = among(lines, books);
  EXPECT_GT(listedFiled, 0);
  EXPECT_LT(listedFiled, kBooks) << "the drop was not stopped";
  // Books the copy had taken when it stopped are taken back too, listed or not.
  EXPECT_GE(listedBack, listedFiled);
  EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(ToFsPath(in))), "");
  EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(ToFsPath(library))), "");
}

TEST_F(UndoProgramTest, AnUndoShowsHowFarItGotAndALaterStartWaitsForIt) {
  const std::u16string library = PathOf(u"library\\");
  const std::u16string in = PathOf(u"incoming\\");
  PutString(kPathValue, library);
  // Each book is copied back out of the library: an undo that lasts.
  PutDword(kDeleteOriginValue, 1);
  constexpr int kBooks = 1500;
  std::vector<std::u16string> books;
  for (int i = 0; i < kBooks; ++i) {
    books.push_back(in + Decimal(i) + u".fb2");
    WriteBook(books.back(), u"Иван", u"Петров", u"Книга " + Decimal(i));
  }
  const testing::Tree inBefore = testing::ReadTree(ToFsPath(in));
  const std::u16string late = PathOf(u"late\\a.fb2");
  WriteBook(late, u"Анна", u"Смирнова", u"Поздняя");
  // Moved in: on the library's volume, its original asked to go.
  const std::u16string lateLine =
      PathOf(u"late\\Смирнова Анна. Поздняя.fb2") + u"  [перемещена в библиотеку]";
  std::u16string progress, statusWhenTaken;
  std::vector<std::u16string> lines;
  const int exitCode = RunProgram([&](const User& user) {
    user.Drop(books);
    ASSERT_TRUE(user.WaitForDropEnd(kBooks));
    SetForegroundWindow(user.Window());
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(user.ProgramThread()) != nullptr; }));
    PressKeys({VK_CONTROL}, 'Z');
    ASSERT_TRUE(WaitUntil([&] {
      progress = user.Text(StatusText);
      return StartsWith(progress, u"Отмена: ");
    })) << Utf8(progress);
    // "Open with" meanwhile: the window takes the book at once and files it
    // once the undo is over; no second window opens.
    Started later({late});
    EXPECT_EQ(later.ExitCode(), 0);
    statusWhenTaken = user.Text(StatusText);
    EXPECT_TRUE(WaitUntil([&] {
      lines = user.Lines();
      return !lines.empty() && lines.back() == lateLine;
    }));
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(StartsWith(progress, u"Отмена: ") && progress.ends_with(u" из " + Decimal(kBooks)))
      << Utf8(progress);
  EXPECT_TRUE(StartsWith(statusWhenTaken, u"Отмена: ")) << Utf8(statusWhenTaken);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lateLine), 1);
  EXPECT_GE(lines.size(), 2u * kBooks + 1);
  EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(ToFsPath(in))), "");
  EXPECT_TRUE(Exists(library + u"Смирнова Анна\\ Смирнова Анна. Поздняя.fb2"));
}

}  // namespace
}  // namespace tomeshift
