// Window service: the main window, its controls and its events.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

enum class Control : int {
  ResultList = 1,
  CopyToMiscCheckBox = 3,
  DeleteOriginalCheckBox = 4,
  PathLabel = 5,
  StatusText = 6,
  SetPathButton = 7,
  // Shown only while a drop or an undo runs.
  StopButton = 8,
};

// "v 2.2 sum" as the program has always titled itself: not a typo to mend.
inline constexpr char16_t kWindowTitle[] = u"Tomeshift v 2.2 sum";
// "блиотеке" (sic), unlike the picker's "Путь к библиотеке": the label's own text.
inline constexpr char16_t kPathLabelPrefix[] = u"Путь к блиотеке: ";
// The status text until the first census replaces it, exactly so.
inline constexpr char16_t kStatusPlaceholder[] = u"some text";
// In 96-DPI units; a window on a denser screen scales all of it together.
inline constexpr int kClientWidth = 600;
inline constexpr int kClientHeight = 400;

struct ControlPlace {
  Control id;
  int x, y, width, height;
  const char16_t* text;
};

// Creation order, which is the Tab order too.
inline constexpr ControlPlace kControlLayout[] = {
    {Control::ResultList, 10, 30, 580, 340, u""},
    {Control::CopyToMiscCheckBox, 10, 375, 142, 20, u" Копировать в '_Разное'"},
    {Control::DeleteOriginalCheckBox, 180, 375, 142, 20, u" Удалить оригинал"},
    {Control::PathLabel, 10, 10, 400, 20, kPathLabelPrefix},
    {Control::StatusText, 420, 10, 170, 20, kStatusPlaceholder},
    {Control::SetPathButton, 500, 375, 90, 20, u"Set Path"},
};
// In the bottom row's free room, left of "Set Path"; hidden while nothing runs.
inline constexpr ControlPlace kStopButtonPlace{Control::StopButton, 410, 375, 80, 20,
                                               u"Остановить"};

struct ControlRect {
  int x, y, width, height;
};
// Where a control stands in a client area extraWidth and extraHeight larger
// than the first size, `first` being its place there (in any one unit): the
// list takes the room, the bottom row keeps to the bottom edge, the status
// text and the buttons to the right-hand one.
constexpr ControlRect GrownPlace(Control id, ControlRect first, int extraWidth, int extraHeight) {
  switch (id) {
    case Control::ResultList: first.width += extraWidth, first.height += extraHeight; break;
    case Control::PathLabel: first.width += extraWidth; break;
    case Control::StatusText: first.x += extraWidth; break;
    case Control::CopyToMiscCheckBox:
    case Control::DeleteOriginalCheckBox: first.y += extraHeight; break;
    case Control::SetPathButton:
    case Control::StopButton: first.x += extraWidth, first.y += extraHeight; break;
  }
  return first;
}

// Where the window stood when it was last closed: its size in 96-DPI units,
// its top-left corner in the screen's own.
struct WindowPlacement {
  bool known = false;
  int x = 0, y = 0, width = kClientWidth, height = kClientHeight;
  bool maximized = false;
};

// The list keeps at most this many lines; past it, the oldest lines go, so
// many at a time.
inline constexpr int kListLineLimit = 10000;
inline constexpr int kListLinesTrimmed = 1000;

// Drawn in the empty result list.
inline constexpr char16_t kListHint[] = u"Перетащите сюда книги FB2 или папки с ними";
// The menu of a line of the result list, in its order.
inline constexpr char16_t kMenuShowInFolder[] = u"Показать в папке";
inline constexpr char16_t kMenuCopyLine[] = u"Копировать строку";
inline constexpr char16_t kMenuUndoDrop[] = u"Отменить последнее перетаскивание";
inline constexpr char16_t kMenuClearList[] = u"Очистить список";
// Said in the status when no file manager answered a line's Enter.
inline constexpr char16_t kNoFileManager[] = u"Файловый менеджер не ответил";

enum class EventKind {
  Other,
  CloseRequested,
  FilesDropped,
  ControlEvent,
  // A line of the result list was double-clicked, Enter pressed on it or
  // "Показать в папке" chosen from its menu: its target is to be shown.
  LineOpened,
  // Ctrl+Z in the window, or "Отменить последнее перетаскивание" from a
  // line's menu.
  UndoRequested,
  // WakeWindow was called: work on another thread has a result waiting.
  Woken,
  // Esc, or the Stop button: the drop or undo that runs is to stop.
  StopRequested,
  // "Очистить список" from a line's menu.
  ClearRequested,
};

struct WindowEvent {
  EventKind kind = EventKind::Other;
  // ControlEvent: the control that reported the action.
  Control source = Control::ResultList;
  // FilesDropped: the items' full paths in drop order; the system's drop is
  // already released.
  std::vector<std::u16string> droppedPaths{};
  // LineOpened: the line's index, counted from 0 in the order of adding.
  int line = -1;
};

// Process-wide preparation before the window exists (COM and common controls
// on Windows, the application object for Qt).
void PrepareWindowSystem(int argc, char** argv);
// The arguments after the program name once the window system has taken its
// own (Qt's -platform and the like), as console::Arguments gives them.
std::vector<std::u16string> ProgramArguments(int argc, char** argv);
// Creates the window with its six controls and shows it; also registers it as
// a drop target. At its first size, centred, unless a placement is known that
// still lies on a screen.
void OpenMainWindow(const WindowPlacement& remembered = {});
// Where the window stands now, its normal place when it is maximized.
WindowPlacement GetWindowPlacement();
// Blocks until the next event of the window.
WindowEvent WaitForEvent();
// Queues the paths as a drop on the window, behind the events waiting, and
// brings the window to the front: books named on the command line or handed
// over by a later start.
void QueueDroppedPaths(std::vector<std::u16string> paths);
// Whether a close request came in and waits in the queue; seen as soon as the
// window system has handed it over, which RepaintWithoutInput lets it do. On
// Linux SIGTERM and SIGHUP to the program are close requests too.
bool CloseRequestWaiting();
// Whether an undo request waits in the queue.
bool UndoRequestWaiting();
// Whether Esc or the Stop button asked to stop what runs.
bool StopRequestWaiting();
// While a drop or an undo runs: the Stop button shows, and the controls that
// cannot act meanwhile (the check boxes, "Set Path", the menu's "Очистить
// список") are disabled; input reaches the window at once, none is held.
void SetBusy(bool busy);

// From any thread: WaitForEvent hands out a Woken event, behind the events
// waiting. After CloseMainWindow it does nothing.
void WakeWindow();

bool GetControlState(Control checkBox);
void SetControlState(Control checkBox, bool checked);
void SetControlText(Control staticText, const std::u16string& text);
// Adds a line to the result list and keeps the newest line in view, at the
// same cost for the first line and the ten-thousandth. A failed line is drawn
// in a warning colour; on hover a line shows its tooltip. One line is selected
// at a time; Ctrl+C and the line's menu copy its text. An empty list shows a
// hint that books are dropped on it.
void AppendListLine(const std::u16string& text, bool failed, const std::u16string& tooltip);
// A line that sums up what came before it, drawn as a heading.
void AppendHeadingLine(const std::u16string& text, const std::u16string& tooltip);
// Greys a line whose book a later undo took back, with a tooltip that says so.
void MarkLineUndone(int line, const std::u16string& tooltip);
// Empties the result list.
void ClearList();
// The text of the line menu's undo item; kMenuUndoDrop when empty.
void SetUndoMenuText(const std::u16string& text);
// Lets the window system in during a long drop: the window repaints, and
// input reaches the controls that can act (SetBusy); drops and the line
// events stay queued, in order. Cheap when called for every book: it paints
// at most a few dozen times a second.
void RepaintWithoutInput();

// The folder picker. Empty on cancel; otherwise a full path ending with the
// separator.
std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder);

// Shows the file in the system's file manager, selected where the system can
// select it, or opens the folder when `file` is a folder. When no file
// manager answers, the status text says kNoFileManager for a few seconds.
void ShowInFileManager(const std::u16string& file);
// Tests without a file manager: while set, ShowInFileManager hands the path
// here instead of to the system.
using FileManagerSeam = void (*)(const std::u16string& file);
void SetFileManagerSeam(FileManagerSeam seam);

// Destroys the window and releases what the window system holds.
void CloseMainWindow();

}  // namespace tomeshift
