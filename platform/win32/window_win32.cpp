// The main window on Win32: standard controls, and a message loop that turns
// the window's messages into the loop's events.
#include "platform/win32/win32.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <deque>

#include "platform/window.h"

namespace tomeshift {

namespace {

using win32::FromWide;
using win32::Wide;

constexpr wchar_t kClassName[] = L"TomeshiftMainWindow";
constexpr wchar_t kTitle[] = L"Tomeshift v 2.2 sum";
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 400;
// Fixed size: no maximize button, no sizing border.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = 0;
// The icon's id in tomeshift.rc.
constexpr int kIconResource = 1;
// Enough for any path the shell can hand back, long paths included.
constexpr std::size_t kLongPathUnits = 32768;

struct ControlLayout {
  int id;
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
  int x, y, width, height;
  const char16_t* text;
};

// Creation order is the Tab order.
constexpr ControlLayout kControls[] = {
    // No integral height, so the list keeps its 340 pixels whatever the font.
    {ResultList, WC_LISTBOXW,
     WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_MULTIPLESEL | LBS_NOINTEGRALHEIGHT,
     WS_EX_CLIENTEDGE, 10, 30, 580, 340, u""},
    {CopyToMiscCheckBox, WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, 0, 10, 375, 142, 20,
     u" Копировать в '_Разное'"},
    {DeleteOriginalCheckBox, WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, 0, 180, 375, 142, 20,
     u" Удалить оригинал"},
    // No prefix: an ampersand in a library path is shown, not underlined away.
    {PathLabel, WC_STATICW, SS_LEFT | SS_NOPREFIX, 0, 10, 10, 400, 20, u"Путь к блиотеке: "},
    {StatusText, WC_STATICW, SS_RIGHT | SS_NOPREFIX, 0, 420, 10, 170, 20, u"some text"},
    {SetPathButton, WC_BUTTONW, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 500, 375, 90, 20, u"Set Path"},
};

struct Event {
  EventKind kind = EventKind::Other;
  int control = 0;
  DropHandle drop = 0;
};

struct WindowState {
  HWND window = nullptr;
  // Given back the focus when the window is activated again.
  HWND focus = nullptr;
  // Events in the order their messages arrived, also those that came in
  // while a modal loop (the folder picker) ran.
  std::deque<Event> events;
  int controlNumber = 0;
  DropHandle drop = 0;
};

WindowState state;

HWND ControlWindow(int control) { return GetDlgItem(state.window, control); }

HDROP AsDrop(DropHandle drop) { return reinterpret_cast<HDROP>(drop); }

bool IsOwnControl(HWND window) {
  return window != nullptr && GetParent(window) == state.window &&
         std::any_of(std::begin(kControls), std::end(kControls),
                     [&](const ControlLayout& c) { return c.id == GetDlgCtrlID(window); });
}

// The dialog manager strips the default style from the button when the
// focus moves to another control; it stays the default here.
void KeepDefaultButton() {
  HWND button = ControlWindow(SetPathButton);
  if (button == nullptr) return;
  const LONG_PTR style = GetWindowLongPtrW(button, GWL_STYLE);
  if ((style & BS_TYPEMASK) != BS_DEFPUSHBUTTON)
    SendMessageW(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DROPFILES:
      state.events.push_back({EventKind::FilesDropped, 0, static_cast<DropHandle>(wParam)});
      return 0;
    case WM_CLOSE:
      // The loop decides; the window stays until shutdown.
      state.events.push_back({EventKind::CloseRequested});
      return 0;
    case WM_COMMAND:
      // Enter and Escape make the dialog manager send IDOK and IDCANCEL with
      // no control behind them; only real control notifications count.
      if (IsOwnControl(reinterpret_cast<HWND>(lParam)))
        state.events.push_back({EventKind::ControlEvent, LOWORD(wParam)});
      return 0;
    case DM_GETDEFID:
      // Enter anywhere in the window presses "Set Path".
      return MAKELRESULT(SetPathButton, DC_HASDEFID);
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(window, focus)) state.focus = focus;
      } else if (HIWORD(wParam) == 0 && state.focus != nullptr && IsWindow(state.focus)) {
        SetFocus(state.focus);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HICON LoadProgramIcon(HINSTANCE instance, int widthMetric, int heightMetric) {
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                       GetSystemMetrics(widthMetric),
                                       GetSystemMetrics(heightMetric), LR_SHARED));
}

void RegisterMainWindowClass(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadProgramIcon(instance, SM_CXICON, SM_CYICON);
  windowClass.hIconSm = LoadProgramIcon(instance, SM_CXSMICON, SM_CYSMICON);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = kClassName;
  // A second window in one process finds the class registered already.
  RegisterClassExW(&windowClass);
}

int CALLBACK SelectInitialFolder(HWND dialog, UINT message, LPARAM, LPARAM data) {
  if (message == BFFM_INITIALIZED) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
  return 0;
}

}  // namespace

void PrepareWindowSystem(int, char**) {
  // The folder picker's new style needs an apartment-threaded COM.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&controls);
}

void OpenMainWindow() {
  state = WindowState{};
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterMainWindowClass(instance);

  RECT frame{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  const int width = std::min<int>(frame.right - frame.left, screenWidth);
  const int height = std::min<int>(frame.bottom - frame.top, screenHeight);
  state.window = CreateWindowExW(kWindowExStyle, kClassName, kTitle, kWindowStyle,
                                 (screenWidth - width) / 2, (screenHeight - height) / 2, width,
                                 height, nullptr, nullptr, instance, nullptr);

  auto* font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  for (const ControlLayout& c : kControls) {
    HWND control = CreateWindowExW(
        c.exStyle, c.className, reinterpret_cast<const wchar_t*>(c.text),
        WS_CHILD | WS_VISIBLE | c.style, c.x, c.y, c.width, c.height, state.window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  // Activation hands the focus to the first control, as in a dialog.
  state.focus = ControlWindow(ResultList);

  ShowWindow(state.window, SW_SHOWNORMAL);
  UpdateWindow(state.window);
  DragAcceptFiles(state.window, TRUE);
}

EventKind WaitForEvent() {
  while (state.events.empty()) {
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      // WM_QUIT (the session ends) closes like the close button, so the
      // settings are still stored.
      state.events.push_back({EventKind::CloseRequested});
      break;
    }
    if (state.window != nullptr && IsDialogMessageW(state.window, &message)) {
      KeepDefaultButton();
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  const Event event = state.events.front();
  state.events.pop_front();
  if (event.kind == EventKind::ControlEvent) state.controlNumber = event.control;
  if (event.kind == EventKind::FilesDropped) state.drop = event.drop;
  return event.kind;
}

int EventControlNumber() { return state.controlNumber; }

DropHandle EventDrop() { return state.drop; }

int DropItemCount(DropHandle drop) {
  const UINT count = DragQueryFileW(AsDrop(drop), 0xFFFFFFFF, nullptr, 0);
  // Wine counts an empty list as one empty path; no drop holds one.
  if (count == 1 && DragQueryFileW(AsDrop(drop), 0, nullptr, 0) == 0) return 0;
  return static_cast<int>(count);
}

std::u16string DroppedFilePath(DropHandle drop, int index) {
  const UINT item = static_cast<UINT>(index);
  // Sized by a first query: paths of any length come through whole.
  const UINT length = DragQueryFileW(AsDrop(drop), item, nullptr, 0);
  if (length == 0) return {};
  std::wstring path(length + 1, L'\0');
  const UINT copied = DragQueryFileW(AsDrop(drop), item, path.data(), length + 1);
  return FromWide(path.data(), std::min(copied, length));
}

void FinishDrop(DropHandle drop) { DragFinish(AsDrop(drop)); }

int GetControlState(int control) {
  return SendMessageW(ControlWindow(control), BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

void SetControlState(int control, int checked) {
  SendMessageW(ControlWindow(control), BM_SETCHECK, checked == 1 ? BST_CHECKED : BST_UNCHECKED,
               0);
}

void SetControlText(int control, const std::u16string& text) {
  SetWindowTextW(ControlWindow(control), Wide(text));
}

void AppendListLine(int control, const std::u16string& text) {
  HWND list = ControlWindow(control);
  const LRESULT index = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text)));
  // The list box stops at its last page, so the newest line ends up at the bottom.
  if (index >= 0) SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(index), 0);
}

void RepaintWithoutInput() {
  if (state.window == nullptr) return;
  // Only paint messages leave the queue; input waits there in order. Peeking
  // also keeps the system from taking the window for hung.
  MSG message;
  for (int i = 0; i < 64 && PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++i)
    DispatchMessageW(&message);
  RedrawWindow(state.window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder) {
  // The picker fills in the chosen item's name; the API takes MAX_PATH units.
  std::array<wchar_t, MAX_PATH> displayName{};
  BROWSEINFOW browse{};
  browse.hwndOwner = GetForegroundWindow() == state.window ? state.window : nullptr;
  browse.pszDisplayName = displayName.data();
  browse.lpszTitle = Wide(prompt);
  browse.ulFlags = BIF_NEWDIALOGSTYLE | BIF_EDITBOX | BIF_RETURNONLYFSDIRS;
  if (!initialFolder.empty()) {
    browse.lpfn = SelectInitialFolder;
    browse.lParam = reinterpret_cast<LPARAM>(Wide(initialFolder));
  }
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&browse);
  if (chosen == nullptr) return {};

  std::wstring path(kLongPathUnits, L'\0');
  const BOOL isFolder = SHGetPathFromIDListEx(chosen, path.data(), static_cast<DWORD>(path.size()),
                                              GPFIDL_DEFAULT);
  CoTaskMemFree(chosen);
  // A virtual folder (the network, the control panel) has no path to file into.
  if (!isFolder) return {};
  path.resize(std::wcslen(path.c_str()));
  if (path.empty()) return {};
  if (path.back() != L'\\') path += L'\\';
  return FromWide(path);
}

void CloseMainWindow() {
  // Drops that came after the close request are released unread.
  for (const Event& event : state.events)
    if (event.kind == EventKind::FilesDropped) DragFinish(AsDrop(event.drop));
  if (state.window != nullptr) DestroyWindow(state.window);
  state = WindowState{};
  CoUninitialize();
}

}  // namespace tomeshift
