// The main window on Win32: standard controls, and a message loop that turns
// the window's messages into the loop's events.
#include "platform/win32/win32.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <deque>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/held_texts.h"
#include "platform/win32/handover_win32.h"
#include "platform/window.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace tomeshift {

namespace {

using win32::FromWide;
using win32::Wide;

constexpr const wchar_t* kClassName = win32::kMainWindowClass;
// Its first size is its smallest; it grows and maximizes.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME;
constexpr DWORD kWindowExStyle = 0;
constexpr int kBaseDpi = 96;
// The icon's id in tomeshift.rc.
constexpr int kIconResource = 1;
// How long the status says that no file manager answered.
constexpr UINT_PTR kNoticeTimer = 1;
constexpr UINT kNoticeMs = 5000;
// A long drop repaints this often, whatever the number of books; a paint
// costs more than filing a small book.
constexpr ULONGLONG kPaintIntervalMs = 200;
// Lines of books that were not filed.
constexpr COLORREF kWarningColour = RGB(176, 0, 32);
// Item data of a line: how it is drawn.
constexpr LPARAM kFailedLine = 1;
constexpr LPARAM kHeadingLine = 2;
constexpr LPARAM kUndoneLine = 3;
// Room left of a line's text, in 96-DPI units.
constexpr int kLinePadding = 2;
// A check box's box and the gap before its text, with a little to spare; and
// the gap a growing check box keeps to its neighbour; in 96-DPI units.
constexpr int kCheckBoxDecoration = 13 + 4 + 2;
constexpr int kGap = 8;

struct ControlKind {
  Control id;
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

// The window system's side of each control of the shared layout.
constexpr ControlKind kKinds[] = {
    // Owner-drawn for the warning colour; no integral height, so the list
    // keeps its height whatever the font.
    {Control::ResultList, WC_LISTBOXW,
     WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | LBS_OWNERDRAWFIXED |
         LBS_HASSTRINGS,
     WS_EX_CLIENTEDGE},
    {Control::CopyToMiscCheckBox, WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    {Control::DeleteOriginalCheckBox, WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    // No prefix: an ampersand in a library path is shown, not underlined away.
    // A path too long for the label loses its middle, not its end.
    {Control::PathLabel, WC_STATICW, SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS, 0},
    {Control::StatusText, WC_STATICW, SS_RIGHT | SS_NOPREFIX, 0},
    {Control::SetPathButton, WC_BUTTONW, WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {Control::StopButton, WC_BUTTONW, WS_TABSTOP | BS_PUSHBUTTON, 0},
};

// The six controls, then the Stop button; creation and Tab order.
constexpr std::array<ControlPlace, std::size(kControlLayout) + 1> AllPlaces() {
  std::array<ControlPlace, std::size(kControlLayout) + 1> places{};
  std::size_t i = 0;
  for (const ControlPlace& place : kControlLayout) {
    // Stop stands before "Set Path" in the Tab order, as on the screen.
    if (place.id == Control::SetPathButton) places[i++] = kStopButtonPlace;
    places[i++] = place;
  }
  return places;
}
constexpr auto kAllPlaces = AllPlaces();

const ControlKind& KindOf(Control id) {
  for (const ControlKind& kind : kKinds)
    if (kind.id == id) return kind;
  return kKinds[0];
}

int IdOf(Control control) { return static_cast<int>(control); }

struct WindowState {
  HWND window = nullptr;
  HWND tooltip = nullptr;
  // Given back the focus when the window is activated again.
  HWND focus = nullptr;
  // The message font at the window's DPI; the controls draw with it; the
  // heading lines with its bold face.
  HFONT font = nullptr;
  HFONT boldFont = nullptr;
  // The keyboard's tooltip: the fate of the line the arrow keys reached.
  HWND keyTip = nullptr;
  std::wstring keyTipText;
  bool busy = false;
  std::wstring undoMenuText;
  // The status text that the notice of no file manager stands in for.
  std::wstring statusBeforeNotice;
  UINT dpi = kBaseDpi;
  // Events in the order their messages arrived, also those that came in
  // while a modal loop (the folder picker) ran.
  std::deque<WindowEvent> events;
  // The widest line so far, in pixels, for the horizontal scroll extent.
  int widestLine = 0;
  // The line under the mouse, whose tooltip shows.
  int hoveredLine = -1;
  std::wstring tooltipText;
  // Each line's tooltip, in the order of the lines.
  std::vector<std::wstring> lineTips;
  ULONGLONG lastPaint = 0;
  // Texts set between two paints of a drop, shown at the next paint.
  HeldTexts heldTexts;
  // Measures lines in the window's font without asking the screen.
  HDC measuring = nullptr;
  bool painting = false;
  bool topPending = false;
  FileManagerSeam fileManagerSeam = nullptr;
};

WindowState state;

// Posted by WakeWindow, from any thread.
constexpr UINT kWakeMessage = WM_APP + 1;
// The window WakeWindow posts to; read off the window's thread.
std::atomic<HWND> wakeTarget{nullptr};

HWND ControlWindow(Control control) { return GetDlgItem(state.window, IdOf(control)); }

bool IsOwnControl(HWND window) {
  return window != nullptr && GetParent(window) == state.window &&
         std::any_of(std::begin(kKinds), std::end(kKinds),
                     [&](const ControlKind& c) { return IdOf(c.id) == GetDlgCtrlID(window); });
}

// Functions of newer Windows versions, looked up so that older ones still
// run the program at the system DPI.
template <class Function>
Function UserFunction(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT DpiOf(HWND window) {
  static const auto getDpiForWindow = UserFunction<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  if (getDpiForWindow != nullptr && window != nullptr) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

int Scale(int units, UINT dpi) { return MulDiv(units, static_cast<int>(dpi), kBaseDpi); }

// The outer size of a window whose client area is width × height 96-DPI
// units at `dpi`; the layout's first size unless told.
SIZE FrameSize(UINT dpi, int width = kClientWidth, int height = kClientHeight) {
  static const auto adjustForDpi =
      UserFunction<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
  RECT frame{0, 0, Scale(width, dpi), Scale(height, dpi)};
  if (adjustForDpi == nullptr || !adjustForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi))
    AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// Makes the client area exactly width × height 96-DPI units at the window's
// DPI, whatever frame the system gives the window.
void FitClientArea(HWND window, int width = kClientWidth, int height = kClientHeight) {
  RECT client{}, outer{};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  const int dx = Scale(width, state.dpi) - client.right;
  const int dy = Scale(height, state.dpi) - client.bottom;
  if (dx != 0 || dy != 0)
    SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left + dx,
                 outer.bottom - outer.top + dy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The user's message font, sized for `dpi`.
HFONT MessageFont(UINT dpi) {
  static const auto parametersForDpi =
      UserFunction<BOOL(WINAPI*)(UINT, UINT, void*, UINT, UINT)>("SystemParametersInfoForDpi");
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (parametersForDpi == nullptr ||
      !parametersForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi)) {
    metrics.cbSize = sizeof(metrics);
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0))
      return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    const UINT systemDpi = DpiOf(nullptr);
    metrics.lfMessageFont.lfHeight =
        MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(systemDpi));
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

int LineHeight() {
  HDC dc = GetDC(state.window);
  HGDIOBJ old = SelectObject(dc, state.font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(state.window, dc);
  return metrics.tmHeight + Scale(2, state.dpi);
}

int TextWidth(const wchar_t* text, std::size_t length) {
  if (state.measuring == nullptr) state.measuring = CreateCompatibleDC(nullptr);
  // Left selected between measurements; taken out before the font is freed.
  SelectObject(state.measuring, state.font);
  SIZE size{};
  GetTextExtentPoint32W(state.measuring, text, static_cast<int>(length), &size);
  return size.cx;
}

int TextWidth(const std::wstring& text) { return TextWidth(text.c_str(), text.size()); }

std::wstring LineText(HWND list, int index) {
  const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(index),
                                      reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(std::max<LRESULT>(copied, 0)));
  return text;
}

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Shown in the status for a while, unless something else is shown there first.
void SayNoFileManager() {
  HWND status = ControlWindow(Control::StatusText);
  if (status == nullptr) return;
  const std::wstring current = WindowText(status);
  if (current != Wide(kNoFileManager)) state.statusBeforeNotice = current;
  SetWindowTextW(status, Wide(kNoFileManager));
  SetTimer(state.window, kNoticeTimer, kNoticeMs, nullptr);
}

// A check box whose text needs more room grows to the right, short of the
// next control in its row.
int CheckBoxWidth(const ControlPlace& place) {
  const int drawn = Scale(place.width, state.dpi);
  if (place.id != Control::CopyToMiscCheckBox && place.id != Control::DeleteOriginalCheckBox)
    return drawn;
  const std::u16string text = place.text;
  const int needed = TextWidth(Wide(text), text.size()) + Scale(kCheckBoxDecoration, state.dpi);
  int limit = Scale(kClientWidth - kGap - place.x, state.dpi);
  for (const ControlPlace& next : kAllPlaces)
    if (next.y == place.y && next.x > place.x)
      limit = std::min(limit, Scale(next.x - kGap - place.x, state.dpi));
  return std::max(drawn, std::min(needed, limit));
}

// Frees a font the window made, once no DC holds it any more.
void FreeFont(HFONT font) {
  if (font == nullptr || font == GetStockObject(DEFAULT_GUI_FONT)) return;
  if (state.measuring != nullptr) SelectObject(state.measuring, GetStockObject(DEFAULT_GUI_FONT));
  DeleteObject(font);
}

HFONT BoldFont(HFONT font) {
  LOGFONTW face{};
  if (GetObjectW(font, sizeof(face), &face) == 0) return nullptr;
  face.lfWeight = FW_BOLD;
  return CreateFontIndirectW(&face);
}

// Every control where the client area's size puts it: the list takes what
// the first size lacks.
void PlaceControls() {
  RECT client{};
  GetClientRect(state.window, &client);
  const int extraWidth =
      std::max(0, static_cast<int>(client.right) - Scale(kClientWidth, state.dpi));
  const int extraHeight =
      std::max(0, static_cast<int>(client.bottom) - Scale(kClientHeight, state.dpi));
  HDWP moves = BeginDeferWindowPos(static_cast<int>(kAllPlaces.size()));
  for (const ControlPlace& place : kAllPlaces) {
    const ControlRect r = GrownPlace(place.id,
                                     {Scale(place.x, state.dpi), Scale(place.y, state.dpi),
                                      CheckBoxWidth(place), Scale(place.height, state.dpi)},
                                     extraWidth, extraHeight);
    if (moves != nullptr)
      moves = DeferWindowPos(moves, ControlWindow(place.id), nullptr, r.x, r.y, r.width, r.height,
                             SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (moves != nullptr) EndDeferWindowPos(moves);
  // The static texts are drawn anew where they moved to.
  InvalidateRect(state.window, nullptr, TRUE);
}

// Places every control of the layout, and the font, for the window's DPI.
void LayOut() {
  HFONT old = state.font, oldBold = state.boldFont;
  state.font = MessageFont(state.dpi);
  state.boldFont = BoldFont(state.font);
  for (const ControlPlace& place : kAllPlaces)
    SendMessageW(ControlWindow(place.id), WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
  PlaceControls();
  HWND list = ControlWindow(Control::ResultList);
  SendMessageW(list, LB_SETITEMHEIGHT, 0, LineHeight());
  // The extent follows the font: every line is measured again.
  state.widestLine = 0;
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i)
    state.widestLine = std::max(state.widestLine, TextWidth(LineText(list, static_cast<int>(i))));
  SendMessageW(list, LB_SETHORIZONTALEXTENT,
               static_cast<WPARAM>(state.widestLine + 2 * Scale(kLinePadding, state.dpi)), 0);
  for (HWND tip : {state.tooltip, state.keyTip})
    if (tip != nullptr) SendMessageW(tip, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), FALSE);
  FreeFont(old);
  FreeFont(oldBold);
}

// The dialog manager strips the default style from the button when the
// focus moves to another control; it stays the default here.
void KeepDefaultButton() {
  HWND button = ControlWindow(Control::SetPathButton);
  if (button == nullptr) return;
  const LONG_PTR style = GetWindowLongPtrW(button, GWL_STYLE);
  if ((style & BS_TYPEMASK) != BS_DEFPUSHBUTTON)
    SendMessageW(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

// The dropped items' paths, read whole: each path's length is asked first.
std::vector<std::u16string> DroppedPaths(HDROP drop) {
  std::vector<std::u16string> paths;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT item = 0; item < count; ++item) {
    const UINT length = DragQueryFileW(drop, item, nullptr, 0);
    // Wine counts an empty list as one empty path; no drop holds one.
    if (length == 0) continue;
    std::wstring path(length + 1, L'\0');
    const UINT copied = DragQueryFileW(drop, item, path.data(), length + 1);
    paths.push_back(FromWide(path.data(), std::min(copied, length)));
  }
  return paths;
}

void QueueControlEvent(Control source) {
  WindowEvent event;
  event.kind = EventKind::ControlEvent;
  event.source = source;
  state.events.push_back(std::move(event));
}

void DrawLine(const DRAWITEMSTRUCT& item) {
  if (item.itemID == static_cast<UINT>(-1)) {
    // The empty list's focus changed: its hint is drawn again, with the
    // focus frame when it has the focus.
    InvalidateRect(item.hwndItem, nullptr, TRUE);
    return;
  }
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  const auto kind = static_cast<LPARAM>(item.itemData);
  FillRect(item.hDC, &item.rcItem,
           GetSysColorBrush(selected               ? COLOR_HIGHLIGHT
                            : kind == kHeadingLine ? COLOR_BTNFACE
                                                   : COLOR_WINDOW));
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, selected              ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                         : kind == kFailedLine ? kWarningColour
                         : kind == kUndoneLine ? GetSysColor(COLOR_GRAYTEXT)
                                               : GetSysColor(COLOR_WINDOWTEXT));
  const std::wstring text = LineText(item.hwndItem, static_cast<int>(item.itemID));
  RECT room = item.rcItem;
  room.left += Scale(kLinePadding, state.dpi);
  const HGDIOBJ old = kind == kHeadingLine && state.boldFont != nullptr
                          ? SelectObject(item.hDC, state.boldFont)
                          : nullptr;
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &room,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_NOCLIP);
  if (old != nullptr) SelectObject(item.hDC, old);
  if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
}

// The line whose text Ctrl+C and the menu copy: the selected one.
int SelectedLine(HWND list) {
  const LRESULT selected = SendMessageW(list, LB_GETCURSEL, 0, 0);
  return selected == LB_ERR ? -1 : static_cast<int>(selected);
}

void CopyToClipboard(const std::wstring& text) {
  if (!OpenClipboard(state.window)) return;
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
  }
  CloseClipboard();
}

void QueueLineEvent(EventKind kind, int line) {
  WindowEvent event;
  event.kind = kind;
  event.line = line;
  state.events.push_back(std::move(event));
}

// Ids of the line menu's items.
enum MenuItem : UINT { kShowInFolder = 1, kCopyLine, kUndoDrop, kClearList };

// A menu item with the key that does the same, right-aligned after a tab.
void AppendMenuItem(HMENU menu, UINT id, const std::wstring& text, const wchar_t* keys,
                    bool enabled = true) {
  std::wstring item = text;
  if (keys != nullptr) item += std::wstring(L"\t") + keys;
  AppendMenuW(menu, MF_STRING | (enabled ? 0 : MF_GRAYED), id, item.c_str());
}

// The menu of a line: on the line under the point, or the selected line
// when the keyboard asked (the point is -1, -1).
void ShowLineMenu(HWND list, LPARAM screenPoint) {
  POINT at{static_cast<short>(LOWORD(screenPoint)), static_cast<short>(HIWORD(screenPoint))};
  int line = -1;
  if (screenPoint == -1) {
    line = SelectedLine(list);
    RECT rect{};
    if (line < 0 || SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(line),
                                 reinterpret_cast<LPARAM>(&rect)) == LB_ERR)
      return;
    at = {rect.left + Scale(20, state.dpi), (rect.top + rect.bottom) / 2};
    ClientToScreen(list, &at);
  } else {
    POINT client = at;
    ScreenToClient(list, &client);
    const LRESULT hit = SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(client.x, client.y));
    if (HIWORD(hit) == 0) line = static_cast<int>(LOWORD(hit));
  }
  if (line < 0) return;
  SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(line), 0);
  HMENU menu = CreatePopupMenu();
  AppendMenuItem(menu, kShowInFolder, Wide(kMenuShowInFolder), L"Enter");
  AppendMenuItem(menu, kCopyLine, Wide(kMenuCopyLine), L"Ctrl+C");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuItem(
      menu, kUndoDrop,
      state.undoMenuText.empty() ? std::wstring(Wide(kMenuUndoDrop)) : state.undoMenuText,
      L"Ctrl+Z");
  // Lines of a drop that runs stay until it is over.
  AppendMenuItem(menu, kClearList, Wide(kMenuClearList), nullptr, !state.busy);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, state.window, nullptr));
  DestroyMenu(menu);
  switch (chosen) {
    case kShowInFolder: QueueLineEvent(EventKind::LineOpened, line); break;
    case kCopyLine: CopyToClipboard(LineText(list, line)); break;
    case kUndoDrop: QueueLineEvent(EventKind::UndoRequested, -1); break;
    case kClearList: QueueLineEvent(EventKind::ClearRequested, -1); break;
    default: break;
  }
}

// The empty list shows where books go, in the colour of disabled text.
void PaintHint(HWND list) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(list, &paint);
  RECT room{};
  GetClientRect(list, &room);
  FillRect(dc, &room, GetSysColorBrush(COLOR_WINDOW));
  HGDIOBJ old = SelectObject(dc, state.font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  InflateRect(&room, -Scale(8, state.dpi), -Scale(8, state.dpi));
  std::wstring hint = Wide(kListHint);
  // Measured first, so that a wrapped hint stays in the middle too.
  RECT measured = room;
  DrawTextW(dc, hint.c_str(), static_cast<int>(hint.size()), &measured,
            DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  const int height = measured.bottom - measured.top;
  room.top += (room.bottom - room.top - height) / 2;
  DrawTextW(dc, hint.c_str(), static_cast<int>(hint.size()), &room,
            DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
  if (GetFocus() == list) {
    RECT frame{};
    GetClientRect(list, &frame);
    DrawFocusRect(dc, &frame);
  }
  SelectObject(dc, old);
  EndPaint(list, &paint);
}

// The fate of the line the keys reached, shown beside it as the mouse's
// tooltip would show it.
void ShowKeyTip(HWND list, int line) {
  RECT rect{};
  if (state.keyTip == nullptr || line < 0 ||
      static_cast<std::size_t>(line) >= state.lineTips.size() ||
      SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(line),
                   reinterpret_cast<LPARAM>(&rect)) == LB_ERR)
    return;
  state.keyTipText = state.lineTips[static_cast<std::size_t>(line)];
  TOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.hwnd = state.window;
  tool.uId = 1;
  tool.lpszText = state.keyTipText.data();
  SendMessageW(state.keyTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  POINT at{rect.left + Scale(16, state.dpi), rect.bottom + Scale(2, state.dpi)};
  ClientToScreen(list, &at);
  SendMessageW(state.keyTip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
  SendMessageW(state.keyTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

void HideKeyTip() {
  if (state.keyTip == nullptr) return;
  TOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.hwnd = state.window;
  tool.uId = 1;
  SendMessageW(state.keyTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
}

bool MovesTheCaret(WPARAM key) {
  return key == VK_UP || key == VK_DOWN || key == VK_PRIOR || key == VK_NEXT || key == VK_HOME ||
         key == VK_END;
}

// The list's lines under the mouse show their tooltip, and the line the keys
// reach shows it too; the empty list its hint; Ctrl+C and the menu act on
// the selected line, Enter on the focused one.
LRESULT CALLBACK ListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR) {
  switch (message) {
    case WM_PAINT:
      if (SendMessageW(list, LB_GETCOUNT, 0, 0) == 0) {
        PaintHint(list);
        return 0;
      }
      break;
    case WM_CHAR:
      // Ctrl+C, as the keyboard's translation gives it.
      if (wParam == 0x03) {
        if (const int line = SelectedLine(list); line >= 0) CopyToClipboard(LineText(list, line));
        return 0;
      }
      break;
    case WM_KEYDOWN:
      // The line with the focus frame, selected or not yet.
      if (wParam == VK_RETURN) {
        if (SendMessageW(list, LB_GETCOUNT, 0, 0) > 0)
          QueueLineEvent(EventKind::LineOpened,
                         static_cast<int>(SendMessageW(list, LB_GETCARETINDEX, 0, 0)));
        return 0;
      }
      break;
    case WM_CONTEXTMENU:
      HideKeyTip();
      ShowLineMenu(list, lParam);
      return 0;
    case WM_KILLFOCUS:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MOUSEWHEEL: HideKeyTip(); break;
    default: break;
  }
  if (message == WM_KEYDOWN && MovesTheCaret(wParam)) {
    const LRESULT before = SendMessageW(list, LB_GETCARETINDEX, 0, 0);
    const LRESULT result = DefSubclassProc(list, message, wParam, lParam);
    const LRESULT after = SendMessageW(list, LB_GETCARETINDEX, 0, 0);
    if (after != before) ShowKeyTip(list, static_cast<int>(after));
    return result;
  }
  if (message == WM_MOUSEMOVE && state.tooltip != nullptr) {
    const LRESULT hit = SendMessageW(list, LB_ITEMFROMPOINT, 0, lParam);
    const int line = HIWORD(hit) == 0 ? static_cast<int>(LOWORD(hit)) : -1;
    if (line != state.hoveredLine) {
      state.hoveredLine = line;
      // A new line under the mouse: the tooltip shows its text afresh.
      SendMessageW(state.tooltip, TTM_POP, 0, 0);
      state.tooltipText = line >= 0 && static_cast<std::size_t>(line) < state.lineTips.size()
                              ? state.lineTips[static_cast<std::size_t>(line)]
                              : std::wstring();
      TOOLINFOW tool{};
      tool.cbSize = sizeof(tool);
      tool.hwnd = state.window;
      tool.uId = reinterpret_cast<UINT_PTR>(list);
      tool.lpszText = state.tooltipText.data();
      SendMessageW(state.tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
  }
  return DefSubclassProc(list, message, wParam, lParam);
}

// A tooltip window of the main window holding one tool; long paths wrap
// instead of running off the screen.
HWND CreateTooltip(HINSTANCE instance, UINT flags, UINT_PTR id, wchar_t* text) {
  const HWND tip =
      CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                      WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, state.window, nullptr, instance, nullptr);
  TOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = flags;
  tool.hwnd = state.window;
  tool.uId = id;
  tool.lpszText = text;
  SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, GetSystemMetrics(SM_CXSCREEN) / 2);
  return tip;
}

void CreateListTooltip(HINSTANCE instance) {
  HWND list = ControlWindow(Control::ResultList);
  state.tooltip = CreateTooltip(instance, TTF_IDISHWND | TTF_SUBCLASS,
                                reinterpret_cast<UINT_PTR>(list), state.tooltipText.data());
  state.keyTip = CreateTooltip(instance, TTF_TRACK | TTF_ABSOLUTE, 1, state.keyTipText.data());
  SetWindowSubclass(list, ListProc, 1, 0);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kWakeMessage: state.events.push_back({EventKind::Woken}); return 0;
    case WM_DROPFILES: {
      // Read and released right here: the event carries paths, not the drop.
      auto drop = reinterpret_cast<HDROP>(wParam);
      WindowEvent event;
      event.kind = EventKind::FilesDropped;
      event.droppedPaths = DroppedPaths(drop);
      DragFinish(drop);
      state.events.push_back(std::move(event));
      return 0;
    }
    case WM_COPYDATA:
      // Paths from a later start of the program.
      return win32::ReceiveHandedPaths(*reinterpret_cast<const COPYDATASTRUCT*>(lParam),
                                       reinterpret_cast<HWND>(wParam))
                 ? TRUE
                 : FALSE;
    case WM_CLOSE:
      // The loop decides; the window stays until shutdown.
      state.events.push_back({EventKind::CloseRequested});
      return 0;
    case WM_COMMAND: {
      // Enter and Escape make the dialog manager send IDOK and IDCANCEL with
      // no control behind them; only real control notifications count.
      auto control = reinterpret_cast<HWND>(lParam);
      if (!IsOwnControl(control)) return 0;
      if (LOWORD(wParam) == IdOf(Control::StopButton)) {
        state.events.push_back({EventKind::StopRequested});
        return 0;
      }
      if (LOWORD(wParam) == IdOf(Control::ResultList) && HIWORD(wParam) == LBN_DBLCLK) {
        WindowEvent event;
        event.kind = EventKind::LineOpened;
        event.line = static_cast<int>(SendMessageW(control, LB_GETCARETINDEX, 0, 0));
        state.events.push_back(std::move(event));
        return 0;
      }
      QueueControlEvent(static_cast<Control>(LOWORD(wParam)));
      return 0;
    }
    case WM_MEASUREITEM: {
      auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      measure->itemHeight = static_cast<UINT>(state.font != nullptr ? LineHeight() : 16);
      return TRUE;
    }
    case WM_DRAWITEM: DrawLine(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case WM_DPICHANGED: {
      // Moved to a screen of another density: the client area keeps its size
      // in 96-DPI units at the new density; every control and the font follow.
      RECT client{};
      GetClientRect(window, &client);
      const int width =
          std::max(kClientWidth, MulDiv(client.right, kBaseDpi, static_cast<int>(state.dpi)));
      const int height =
          std::max(kClientHeight, MulDiv(client.bottom, kBaseDpi, static_cast<int>(state.dpi)));
      state.dpi = HIWORD(wParam);
      const auto* proposed = reinterpret_cast<const RECT*>(lParam);
      const SIZE frame = FrameSize(state.dpi, width, height);
      SetWindowPos(window, nullptr, proposed->left, proposed->top, frame.cx, frame.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      FitClientArea(window, width, height);
      LayOut();
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    }
    case WM_TIMER:
      if (wParam != kNoticeTimer) break;
      KillTimer(window, kNoticeTimer);
      if (HWND status = ControlWindow(Control::StatusText);
          WindowText(status) == Wide(kNoFileManager))
        SetWindowTextW(status, state.statusBeforeNotice.c_str());
      return 0;
    case WM_GETMINMAXINFO: {
      // The first size is the smallest, with the frame the window has.
      SIZE smallest = FrameSize(state.dpi);
      RECT outer{}, client{};
      if (!IsIconic(window) && !IsZoomed(window) && GetWindowRect(window, &outer) &&
          GetClientRect(window, &client) && client.right > 0)
        smallest = {Scale(kClientWidth, state.dpi) + (outer.right - outer.left) - client.right,
                    Scale(kClientHeight, state.dpi) + (outer.bottom - outer.top) - client.bottom};
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize = {smallest.cx, smallest.cy};
      return 0;
    }
    case WM_SIZE:
      if (wParam != SIZE_MINIMIZED && ControlWindow(Control::ResultList) != nullptr)
        PlaceControls();
      break;
    case DM_GETDEFID:
      // Enter presses "Set Path" wherever the list has not the focus, and
      // nothing while it is disabled.
      if (state.busy) return 0;
      return MAKELRESULT(IdOf(Control::SetPathButton), DC_HASDEFID);
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(window, focus)) state.focus = focus;
      } else if (HIWORD(wParam) == 0 && state.focus != nullptr && IsWindow(state.focus)) {
        SetFocus(state.focus);
        return 0;
      }
      break;
    default: break;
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

void KeepNewestLineInView() {
  if (!state.topPending) return;
  HWND list = ControlWindow(Control::ResultList);
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  // The list box stops at its last page, so the newest line ends up at the bottom.
  if (count > 0) SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(count - 1), 0);
  state.topPending = false;
}

// Lines added and texts set between two paints of a drop are drawn once, at
// the next paint: a control that paints at once costs the screen a round trip
// for every book.
void HoldPainting(bool hold) {
  if (hold == state.painting) return;
  state.painting = hold;
  HWND list = ControlWindow(Control::ResultList);
  SendMessageW(list, WM_SETREDRAW, hold ? FALSE : TRUE, 0);
  if (hold) return;
  InvalidateRect(list, nullptr, TRUE);
  state.heldTexts.Release([](Control control, const std::u16string& text) {
    SetWindowTextW(ControlWindow(control), Wide(text));
  });
}

// Messages that mean "close" while a drop runs: the close button's click,
// Alt+F4, a posted WM_CLOSE or SC_CLOSE. Everything else waits its turn.
void TakeCloseRequests() {
  // One question to the system instead of five while nothing waits.
  if (HIWORD(GetQueueStatus(QS_POSTMESSAGE | QS_MOUSEBUTTON | QS_KEY)) == 0) return;
  MSG message;
  while (PeekMessageW(&message, state.window, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE))
    if (message.wParam == HTCLOSE) state.events.push_back({EventKind::CloseRequested});
  while (PeekMessageW(&message, state.window, WM_SYSKEYDOWN, WM_SYSKEYDOWN, PM_REMOVE))
    if (message.wParam == VK_F4) state.events.push_back({EventKind::CloseRequested});
  while (PeekMessageW(&message, state.window, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE))
    DispatchMessageW(&message);
  while (PeekMessageW(&message, state.window, WM_CLOSE, WM_CLOSE, PM_REMOVE))
    DispatchMessageW(&message);
  if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
    state.events.push_back({EventKind::CloseRequested});
}

void HandleMessage(MSG& message);

// While busy: input reaches the window at once, for the controls that can
// act; paint messages wait for the next paint.
void TakeInput() {
  if (HIWORD(GetQueueStatus(QS_INPUT | QS_POSTMESSAGE)) == 0) return;
  MSG message;
  // The close button's press is the close: the system's tracking of the
  // button would wait for its release.
  while (PeekMessageW(&message, state.window, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE)) {
    if (message.wParam == HTCLOSE) {
      state.events.push_back({EventKind::CloseRequested});
    } else {
      HandleMessage(message);
    }
  }
  // A bound, so that input never starves the drop.
  for (int i = 0; i < 256; ++i) {
    if (!PeekMessageW(&message, nullptr, 0, WM_PAINT - 1, PM_REMOVE) &&
        !PeekMessageW(&message, nullptr, WM_PAINT + 1, 0xFFFFFFFF, PM_REMOVE))
      return;
    if (message.message == WM_QUIT) {
      state.events.push_back({EventKind::CloseRequested});
      return;
    }
    HandleMessage(message);
  }
}

// Keys the dialog manager must not see first: Enter on the list opens its
// line instead of pressing the default button; Ctrl+Z anywhere in the window
// asks for undo.
bool TakeListKeys(const MSG& message) {
  const bool own = message.hwnd == state.window || IsChild(state.window, message.hwnd);
  if (!own) return false;
  if (message.message == WM_CHAR && message.wParam == 0x1A) {
    QueueLineEvent(EventKind::UndoRequested, -1);
    return true;
  }
  if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE) {
    state.events.push_back({EventKind::StopRequested});
    return true;
  }
  // Shift+F10 opens the line menu as the menu key does.
  if ((message.message == WM_SYSKEYDOWN || message.message == WM_KEYDOWN) &&
      message.wParam == VK_F10 && GetKeyState(VK_SHIFT) < 0) {
    ShowLineMenu(ControlWindow(Control::ResultList), -1);
    return true;
  }
  if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN &&
      message.hwnd == ControlWindow(Control::ResultList)) {
    DispatchMessageW(&message);
    return true;
  }
  return false;
}

}  // namespace

void PrepareWindowSystem(int, char**) {
  // The folder picker's new style needs an apartment-threaded COM.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_TAB_CLASSES;
  InitCommonControlsEx(&controls);
}

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  return console::Arguments(argc, argv);
}

namespace {
bool OnSomeScreen(const WindowPlacement& placement);
}  // namespace

void OpenMainWindow(const WindowPlacement& remembered) {
  const FileManagerSeam seam = state.fileManagerSeam;
  state = WindowState{};
  state.fileManagerSeam = seam;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterMainWindowClass(instance);

  // The primary screen's density first; the window's own once it exists.
  state.dpi = DpiOf(nullptr);
  const bool placed = remembered.known && OnSomeScreen(remembered);
  const int clientWidth = placed ? std::max(remembered.width, kClientWidth) : kClientWidth;
  const int clientHeight = placed ? std::max(remembered.height, kClientHeight) : kClientHeight;
  const SIZE frame = FrameSize(state.dpi, clientWidth, clientHeight);
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  const int width = placed ? frame.cx : std::min<int>(frame.cx, screenWidth);
  const int height = placed ? frame.cy : std::min<int>(frame.cy, screenHeight);
  const int x = placed ? remembered.x : (screenWidth - width) / 2;
  const int y = placed ? remembered.y : (screenHeight - height) / 2;
  state.window = CreateWindowExW(kWindowExStyle, kClassName, Wide(kWindowTitle), kWindowStyle, x, y,
                                 width, height, nullptr, nullptr, instance, nullptr);
  state.dpi = DpiOf(state.window);
  FitClientArea(state.window, clientWidth, clientHeight);
  wakeTarget.store(state.window);

  for (const ControlPlace& place : kAllPlaces) {
    const ControlKind& kind = KindOf(place.id);
    // Stop shows only while something runs.
    const DWORD visible = place.id == Control::StopButton ? 0 : WS_VISIBLE;
    CreateWindowExW(kind.exStyle, kind.className, reinterpret_cast<const wchar_t*>(place.text),
                    WS_CHILD | visible | kind.style, 0, 0, 0, 0, state.window,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdOf(place.id))), instance,
                    nullptr);
  }
  LayOut();
  CreateListTooltip(instance);
  // Activation hands the focus to the first control, as in a dialog.
  state.focus = ControlWindow(Control::ResultList);

  ShowWindow(state.window, placed && remembered.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(state.window);
  DragAcceptFiles(state.window, TRUE);
}

namespace {

void HandleMessage(MSG& message) {
  if (state.window != nullptr && TakeListKeys(message)) return;
  if (state.window != nullptr && IsDialogMessageW(state.window, &message)) {
    KeepDefaultButton();
    return;
  }
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

// A remembered place is taken only while a screen still shows the window's
// title bar there.
bool OnSomeScreen(const WindowPlacement& placement) {
  const POINT titleBar{placement.x + 40, placement.y + 10};
  return MonitorFromPoint(titleBar, MONITOR_DEFAULTTONULL) != nullptr;
}

}  // namespace

WindowPlacement GetWindowPlacement() {
  WindowPlacement placement;
  if (state.window == nullptr) return placement;
  WINDOWPLACEMENT system{};
  system.length = sizeof(system);
  RECT outer{};
  GetWindowRect(state.window, &outer);
  placement.maximized = IsZoomed(state.window) != FALSE;
  // The normal place while maximized or minimized (no task bar moves the
  // work area here).
  if ((placement.maximized || IsIconic(state.window)) &&
      ::GetWindowPlacement(state.window, &system))
    outer = system.rcNormalPosition;
  const SIZE frame = FrameSize(state.dpi, 0, 0);
  placement.known = true;
  placement.x = outer.left;
  placement.y = outer.top;
  placement.width =
      MulDiv(outer.right - outer.left - frame.cx, kBaseDpi, static_cast<int>(state.dpi));
  placement.height =
      MulDiv(outer.bottom - outer.top - frame.cy, kBaseDpi, static_cast<int>(state.dpi));
  return placement;
}

WindowEvent WaitForEvent() {
  HoldPainting(false);
  KeepNewestLineInView();
  state.lastPaint = 0;
  while (state.events.empty()) {
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      // WM_QUIT (the session ends) closes like the close button, so the
      // settings are still stored.
      state.events.push_back({EventKind::CloseRequested});
      break;
    }
    HandleMessage(message);
  }
  WindowEvent event = std::move(state.events.front());
  state.events.pop_front();
  return event;
}

void QueueDroppedPaths(std::vector<std::u16string> paths) {
  WindowEvent event;
  event.kind = EventKind::FilesDropped;
  event.droppedPaths = std::move(paths);
  state.events.push_back(std::move(event));
  if (state.window == nullptr) return;
  // GetMessageW handles a sent message inside and waits on: a posted one
  // wakes the loop to the queued drop.
  PostMessageW(state.window, WM_NULL, 0, 0);
  if (IsIconic(state.window)) ShowWindow(state.window, SW_RESTORE);
  SetForegroundWindow(state.window);
}

void WakeWindow() {
  if (HWND window = wakeTarget.load(); window != nullptr) PostMessageW(window, kWakeMessage, 0, 0);
}

bool CloseRequestWaiting() {
  return std::any_of(state.events.begin(), state.events.end(),
                     [](const WindowEvent& e) { return e.kind == EventKind::CloseRequested; });
}

namespace {

bool Waiting(EventKind kind) {
  return std::any_of(state.events.begin(), state.events.end(),
                     [kind](const WindowEvent& e) { return e.kind == kind; });
}

}  // namespace

bool UndoRequestWaiting() { return Waiting(EventKind::UndoRequested); }

bool StopRequestWaiting() { return Waiting(EventKind::StopRequested); }

void SetBusy(bool busy) {
  if (state.window == nullptr || state.busy == busy) return;
  state.busy = busy;
  HWND focus = GetFocus();
  for (Control control :
       {Control::CopyToMiscCheckBox, Control::DeleteOriginalCheckBox, Control::SetPathButton})
    EnableWindow(ControlWindow(control), busy ? FALSE : TRUE);
  HWND stop = ControlWindow(Control::StopButton);
  ShowWindow(stop, busy ? SW_SHOWNA : SW_HIDE);
  // A disabled or hidden control keeps no focus: it goes to the list.
  if (focus != nullptr && (!IsWindowEnabled(focus) || !IsWindowVisible(focus)))
    SetFocus(ControlWindow(Control::ResultList));
  if (!busy) KeepDefaultButton();
}

bool GetControlState(Control checkBox) {
  return SendMessageW(ControlWindow(checkBox), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void SetControlState(Control checkBox, bool checked) {
  SendMessageW(ControlWindow(checkBox), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void SetControlText(Control staticText, const std::u16string& text) {
  if (!state.painting) {
    SetWindowTextW(ControlWindow(staticText), Wide(text));
    return;
  }
  state.heldTexts.Hold(staticText, text);
}

void AppendListLine(const std::u16string& text, bool failed, const std::u16string& tooltip) {
  HWND list = ControlWindow(Control::ResultList);
  HoldPainting(true);
  const LRESULT index = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text)));
  if (index < 0) return;
  // The tooltip breaks its lines at CR LF.
  std::wstring tip;
  for (const char16_t unit : tooltip) {
    if (unit == u'\n') tip += L'\r';
    tip += static_cast<wchar_t>(unit);
  }
  state.lineTips.push_back(std::move(tip));
  if (failed) SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(index), kFailedLine);
  if (index >= kListLineLimit) {
    // The oldest lines go, many at once, while the list is not drawn.
    for (int i = 0; i < kListLinesTrimmed; ++i) SendMessageW(list, LB_DELETESTRING, 0, 0);
    state.lineTips.erase(state.lineTips.begin(), state.lineTips.begin() + kListLinesTrimmed);
    state.hoveredLine = -1;
  }
  // Every line can be scrolled to its end.
  const int width = TextWidth(Wide(text), text.size());
  if (width > state.widestLine) {
    state.widestLine = width;
    SendMessageW(list, LB_SETHORIZONTALEXTENT,
                 static_cast<WPARAM>(width + 2 * Scale(kLinePadding, state.dpi)), 0);
  }
  state.topPending = true;
}

void AppendHeadingLine(const std::u16string& text, const std::u16string& tooltip) {
  AppendListLine(text, false, tooltip);
  HWND list = ControlWindow(Control::ResultList);
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  if (count > 0) SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(count - 1), kHeadingLine);
}

void MarkLineUndone(int line, const std::u16string& tooltip) {
  HWND list = ControlWindow(Control::ResultList);
  if (line < 0 || static_cast<std::size_t>(line) >= state.lineTips.size()) return;
  SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(line), kUndoneLine);
  std::wstring tip;
  for (const char16_t unit : tooltip) {
    if (unit == u'\n') tip += L'\r';
    tip += static_cast<wchar_t>(unit);
  }
  state.lineTips[static_cast<std::size_t>(line)] = std::move(tip);
  state.hoveredLine = -1;
  RECT rect{};
  if (SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(line),
                   reinterpret_cast<LPARAM>(&rect)) != LB_ERR)
    InvalidateRect(list, &rect, TRUE);
}

void ClearList() {
  HWND list = ControlWindow(Control::ResultList);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  state.lineTips.clear();
  state.hoveredLine = -1;
  state.widestLine = 0;
  SendMessageW(list, LB_SETHORIZONTALEXTENT, 0, 0);
  state.topPending = false;
  InvalidateRect(list, nullptr, TRUE);
}

void SetUndoMenuText(const std::u16string& text) { state.undoMenuText = Wide(text); }

void RepaintWithoutInput() {
  if (state.window == nullptr) return;
  // Peeking keeps the system from taking the window for hung; while busy,
  // the input itself is handled.
  if (state.busy) {
    TakeInput();
  } else {
    TakeCloseRequests();
  }
  const ULONGLONG now = GetTickCount64();
  if (state.lastPaint != 0 && now - state.lastPaint < kPaintIntervalMs) return;
  state.lastPaint = now;
  HoldPainting(false);
  KeepNewestLineInView();
  // Only paint messages leave the queue; input waits there in order. Only
  // what changed is painted: under wine every paint waits for the screen.
  MSG message;
  for (int i = 0; i < 64 && PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++i)
    DispatchMessageW(&message);
}

namespace {

// The folder itself when it exists, else its nearest existing parent: the
// library folder is made only by the first filed book.
IShellItem* ExistingFolderItem(std::wstring folder) {
  while (!folder.empty()) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(&item))))
        return item;
      return nullptr;
    }
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    const std::size_t cut = folder.find_last_of(L'\\');
    if (cut == std::wstring::npos) return nullptr;
    folder.resize(cut + 1);
  }
  return nullptr;
}

// The chosen folder's file-system path; empty when it has none.
std::wstring ChosenPath(IFileOpenDialog* dialog) {
  IShellItem* chosen = nullptr;
  if (FAILED(dialog->GetResult(&chosen))) return {};
  std::wstring path;
  PWSTR name = nullptr;
  if (SUCCEEDED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
    path = name;
    CoTaskMemFree(name);
  }
  chosen->Release();
  return path;
}

}  // namespace

std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder) {
  // The system's folder picker: a typed or pasted path is taken as it is.
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog))))
    return {};
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // A virtual folder (the network, the control panel) has no path to file into.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                     FOS_NOCHANGEDIR);
  dialog->SetTitle(Wide(prompt));
  if (IShellItem* folder = ExistingFolderItem(Wide(initialFolder))) {
    dialog->SetFolder(folder);
    folder->Release();
  }
  const HWND owner = GetForegroundWindow() == state.window ? state.window : nullptr;
  std::wstring path;
  if (SUCCEEDED(dialog->Show(owner))) path = ChosenPath(dialog);
  dialog->Release();
  if (path.empty()) return {};
  if (path.back() != L'\\') path += L'\\';
  return FromWide(path);
}

void ShowInFileManager(const std::u16string& file) {
  if (state.fileManagerSeam != nullptr) {
    state.fileManagerSeam(file);
    return;
  }
  // Explorer opens the folder with the file selected.
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(Wide(file));
  const HRESULT shown = item == nullptr ? E_FAIL : SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  if (item != nullptr) ILFree(item);
  if (FAILED(shown)) SayNoFileManager();
}

void SetFileManagerSeam(FileManagerSeam seam) { state.fileManagerSeam = seam; }

void CloseMainWindow() {
  const FileManagerSeam seam = state.fileManagerSeam;
  wakeTarget.store(nullptr);
  if (state.window != nullptr) DestroyWindow(state.window);
  // The measuring DC holds the font: it goes first.
  if (state.measuring != nullptr) DeleteDC(state.measuring);
  state.measuring = nullptr;
  FreeFont(state.font);
  FreeFont(state.boldFont);
  state = WindowState{};
  state.fileManagerSeam = seam;
  CoUninitialize();
}

}  // namespace tomeshift
