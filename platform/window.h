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

// Drawn in the empty result list.
inline constexpr char16_t kListHint[] = u"Перетащите сюда книги FB2 или папки с ними";
// The menu of a line of the result list, in its order.
inline constexpr char16_t kMenuShowInFolder[] = u"Показать в папке";
inline constexpr char16_t kMenuCopyLine[] = u"Копировать строку";
inline constexpr char16_t kMenuUndoDrop[] = u"Отменить последнее перетаскивание";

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
// a drop target.
void OpenMainWindow();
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
// Whether an undo request waits: queued, or a Ctrl+Z among the input held
// back while a drop runs, which the loop gets as a request once it is over.
bool UndoRequestWaiting();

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
// Repaints the window during a long drop without taking input meant for the
// controls: clicks and drops stay queued, in order; only a close request goes
// through. Cheap when called for every book: it paints at most a few dozen
// times a second.
void RepaintWithoutInput();

// The folder picker. Empty on cancel; otherwise a full path ending with the
// separator.
std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder);

// Shows the file in the system's file manager, selected where the system can
// select it, or opens the folder when `file` is a folder.
void ShowInFileManager(const std::u16string& file);
// Tests without a file manager: while set, ShowInFileManager hands the path
// here instead of to the system.
using FileManagerSeam = void (*)(const std::u16string& file);
void SetFileManagerSeam(FileManagerSeam seam);

// Destroys the window and releases what the window system holds.
void CloseMainWindow();

}  // namespace tomeshift
