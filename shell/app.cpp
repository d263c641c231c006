#include "shell/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "census/census.h"
#include "census/census_thread.h"
#include "filing/drop/drop.h"
#include "filing/journal/drop_journal.h"
#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/settings_store.h"
#include "platform/state_files.h"
#include "platform/utf8.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/drop_lines.h"
#include "shell/drop_summary.h"
#include "shell/undo_command.h"

namespace tomeshift {

namespace {

std::chrono::milliseconds recountInterval = CensusThread::kRecountEvery;

// What lives as long as the window.
struct AppState {
  // The library folder, ending with the host's separator.
  std::u16string libraryRoot;
  // For each line of the list, what a double-click shows: the library copy,
  // or where the item lies when it was not filed. The window drops its
  // oldest lines as this drops their targets.
  std::deque<std::u16string> lineTargets;
  // Lines of this run before the oldest the list still shows.
  int linesGone = 0;
  // The drops this window made and has not undone, the newest last: what
  // its Ctrl+Z takes back. Lines count from the first of the run.
  struct OwnDrop {
    std::u16string id, name;
    std::vector<int> filedLines;
  };
  std::vector<OwnDrop> ownDrops;
  // What the status shows: the last census of this library, with what each
  // drop and undo since did to it; none until a first census ends.
  std::optional<LibraryCensus> shown;
  // Walks the library off the window's thread, and looks there whether it
  // went away or came back; its result wakes the loop.
  CensusThread census{[] { WakeWindow(); }, recountInterval};
};

// Every line ever added, counted from 0; the list shows those from linesGone.
int LinesAdded(const AppState& app) {
  return app.linesGone + static_cast<int>(app.lineTargets.size());
}

void NameUndoInMenu(const AppState& app) {
  SetUndoMenuText(app.ownDrops.empty() ? u"" : UndoMenuText(app.ownDrops.back().name));
}

void KeepTarget(AppState& app, const std::u16string& target) {
  app.lineTargets.push_back(target);
  if (app.lineTargets.size() <= static_cast<std::size_t>(kListLineLimit)) return;
  app.lineTargets.erase(app.lineTargets.begin(), app.lineTargets.begin() + kListLinesTrimmed);
  app.linesGone += kListLinesTrimmed;
}

void AddLine(AppState& app, const DropLine& line) {
  const FilingResult& result = line.result;
  AppendListLine(line.text, line.failed, FateText(result));
  KeepTarget(app, result.filed ? result.copyPath : result.path);
}

// A line of an undo: its text says it all.
void AddTextLine(AppState& app, const std::u16string& text, bool failed,
                 const std::u16string& target) {
  AppendListLine(text, failed, text);
  KeepTarget(app, target);
}

void AddHeadingLine(AppState& app, const std::u16string& text) {
  AppendHeadingLine(text, text);
  KeepTarget(app, LibraryFolder(app.libraryRoot));
}

void AddNoBooksLine(AppState& app, const std::u16string& folder) {
  AppendListLine(NoBooksLine(folder), true, NoBooksFateText(folder));
  KeepTarget(app, folder);
}

void OpenLine(const AppState& app, int line) {
  if (line < 0 || static_cast<std::size_t>(line) >= app.lineTargets.size()) return;
  ShowInFileManager(app.lineTargets[static_cast<std::size_t>(line)]);
}

void ClearLines(AppState& app) {
  for (AppState::OwnDrop& drop : app.ownDrops) drop.filedLines.clear();
  ClearList();
  app.linesGone += static_cast<int>(app.lineTargets.size());
  app.lineTargets.clear();
}

// The drop's name as the window gives it: the time it began and its books.
std::u16string NameOfDrop(std::time_t began, int books) {
  const std::tm* local = std::localtime(&began);
  return DropName(local ? local->tm_hour : 0, local ? local->tm_min : 0, books);
}

void ShowCensus(const AppState& app) {
  SetControlText(Control::StatusText, app.shown ? StatusLine(*app.shown) : u"");
}

// A census of the library, its figure shown once it comes; the figure
// shown meanwhile stays.
void RecountLibrary(AppState& app) { app.census.Start(app.libraryRoot, CensusThread::When::Now); }

// What a drop or an undo did to the library, shown at once; the census
// goes on correcting for others' changes now and then, or counts now when
// no figure is known yet or the library itself failed.
void ShowChange(AppState& app, std::int64_t files, std::int64_t bytes, bool libraryFailed = false) {
  if (app.shown) app.shown = AdjustedCensus(*app.shown, files, bytes);
  ShowCensus(app);
  app.census.Start(app.libraryRoot, app.shown && !libraryFailed ? CensusThread::When::Later
                                                                : CensusThread::When::Now);
}

void TakeCensusResult(AppState& app) {
  LibraryCensus census;
  if (!app.census.Take(census)) return;
  app.shown = census;
  ShowCensus(app);
}

void RefreshPathLabel(AppState& app) {
  SetControlText(Control::PathLabel, PathLabelText(app.libraryRoot));
  ShowCensus(app);
  RecountLibrary(app);
}

// What the window shows of a drop while it runs.
class WindowSink : public DropSink {
 public:
  WindowSink(AppState& app, std::atomic<bool>& stop) : app_(app), stop_(stop) {}

  void Line(const DropLine& line) override {
    ++lines;
    tally.Count(line);
    if (line.result.filed) filedLines.push_back(LinesAdded(app_));
    if (line.folderWithoutBooks)
      AddNoBooksLine(app_, line.result.path);
    else
      AddLine(app_, line);
  }
  void Progress(int book, int total) override {
    if (book > 0 && total != 1) SetControlText(Control::StatusText, ProgressText(book, total));
  }
  void Idle() override {
    RepaintWithoutInput();
    // Esc, Stop or the close button end a long drop: the books not reached
    // stay as they are. An undo stops it too, then takes back what it filed.
    if (StopRequestWaiting() || CloseRequestWaiting() || UndoRequestWaiting()) stop_.store(true);
  }

  DropTally tally;
  int lines = 0;
  std::vector<int> filedLines;

 private:
  AppState& app_;
  std::atomic<bool>& stop_;
};

// Files the dropped items; false when a close request ended the drop early.
bool ProcessDrop(AppState& app, const std::vector<std::u16string>& droppedPaths) {
  // A census beside the drop would count some of its copies and not others.
  app.census.Stop();
  std::atomic<bool> stop{false};
  WindowSink sink(app, stop);
  const DropOptions options{.copyToMisc = GetControlState(Control::CopyToMiscCheckBox),
                            .deleteOriginal = GetControlState(Control::DeleteOriginalCheckBox)};
  const std::time_t began = std::time(nullptr);
  // Each step journalled ahead, for the undo.
  DropJournal journal;
  const bool journalled = journal.Start(fs::StateFolder(), app.libraryRoot, options);
  if (!journalled)
    AddTextLine(app, u"Журнал не записывается: этот сброс нельзя будет отменить", true,
                fs::StateFolder());
  SetBusy(true);
  const DropSummary summary = FileDrop(droppedPaths, app.libraryRoot, options, sink, stop,
                                       DropTuning::ForThisHost(), &journal);
  SetBusy(false);
  journal.End(!summary.stopped && !summary.libraryFailed);
  // A window about to close needs no new figure.
  if (summary.stopped && CloseRequestWaiting()) return false;
  DropTally tally = sink.tally;
  // The line that says the library failed is no book.
  if (summary.libraryFailed) --tally.books, --tally.notFiled;
  if (summary.stopped)
    AddTextLine(app, StopLine(tally.books, summary.walkFinished ? summary.books : -1), false,
                LibraryFolder(app.libraryRoot));
  // A drop of nothing (a file manager's virtual items) lists nothing.
  if (sink.lines > 0) {
    const std::u16string name = NameOfDrop(began, tally.books);
    AddHeadingLine(app, DropHeading(name, tally));
    if (journalled) {
      app.ownDrops.push_back({journal.Id(), name, std::move(sink.filedLines)});
      NameUndoInMenu(app);
    }
  }
  // A drop that found the library gone says so once the census thread
  // has looked, whatever the figure was.
  ShowChange(app, summary.libraryFiles, summary.libraryBytes, summary.libraryFailed);
  return true;
}

std::u16string UndoProgressText(int book, int total) {
  return u"Отмена: " + Decimal(book) + u" из " + Decimal(total);
}

// What an undo on its own thread hands to the window's.
struct UndoHandover {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<UndoLine> lines;
  int done = 0;
  int total = 0;
  bool finished = false;
  UndoRefusal refusal = UndoRefusal::None;
};

// Takes back the window's own last drop, never another program's: a line per
// book in the list, on a thread of its own while the window paints, answers
// and shows how far it got, as during a drop; then the drop's lines greyed
// and a heading. A close request stops it between two books and ends the
// loop: false then.
bool UndoLastDrop(AppState& app) {
  if (app.ownDrops.empty()) {
    AddTextLine(app, UndoRefusalLine(UndoRefusal::NoDrop), true, u"");
    return true;
  }
  const AppState::OwnDrop drop = app.ownDrops.back();
  // A census beside the undo would count some of its removals and not others.
  app.census.Stop();
  std::atomic<bool> stop{false};
  UndoHandover handover;
  const auto run = [&handover, &stop, &id = drop.id] {
    const UndoRefusal refusal = UndoDrop(
        fs::StateFolder(), id,
        [&handover](const UndoLine& line) {
          const std::lock_guard lock(handover.mutex);
          handover.lines.push_back(line);
          handover.changed.notify_one();
        },
        [&handover](int done, int total) {
          const std::lock_guard lock(handover.mutex);
          handover.done = done;
          handover.total = total;
        },
        stop);
    const std::lock_guard lock(handover.mutex);
    handover.refusal = refusal;
    handover.finished = true;
    handover.changed.notify_one();
  };
  std::thread worker;
  try {
    worker = std::thread(run);
  } catch (const std::system_error&) {
    AddTextLine(app, u"Отмена не начата: не удалось начать", true, u"");
    ShowChange(app, 0, 0);
    return true;
  }
  SetBusy(true);
  constexpr auto kLook = std::chrono::milliseconds(20);
  std::int64_t files = 0, bytes = 0;
  int shownBook = -1, back = 0, notBack = 0;
  for (bool finished = false; !finished;) {
    std::deque<UndoLine> lines;
    int book = 0, total = 0;
    {
      std::unique_lock lock(handover.mutex);
      handover.changed.wait_for(lock, kLook,
                                [&] { return handover.finished || !handover.lines.empty(); });
      lines.swap(handover.lines);
      finished = handover.finished;
      book = handover.done + 1;
      total = handover.total;
    }
    for (const UndoLine& line : lines) {
      // A book back with something of the drop kept stands out too.
      AddTextLine(app, line.text, line.failed || line.kept, line.target);
      ++(line.failed ? notBack : back);
      // Only what lay in this window's library changes its figure.
      if (!line.removedCopy.empty() && line.removedCopy.starts_with(app.libraryRoot)) {
        --files;
        bytes -= line.removedBytes;
      }
    }
    if (total > 0 && book != shownBook && book <= total) {
      shownBook = book;
      SetControlText(Control::StatusText, UndoProgressText(book, total));
    }
    RepaintWithoutInput();
    if (CloseRequestWaiting() || StopRequestWaiting()) stop.store(true);
  }
  worker.join();
  SetBusy(false);
  const UndoRefusal refusal = handover.refusal;
  // Stopped before its last book: the drop stays this window's to undo, and
  // the next Ctrl+Z goes on with it.
  const bool stoppedShort = refusal == UndoRefusal::None && back + notBack < handover.total;
  if ((refusal == UndoRefusal::None && !stoppedShort) || refusal == UndoRefusal::AlreadyUndone ||
      refusal == UndoRefusal::UnknownDrop) {
    app.ownDrops.pop_back();
    NameUndoInMenu(app);
  }
  if (refusal != UndoRefusal::None) {
    AddTextLine(app, UndoRefusalLine(refusal), true, u"");
  } else if (stoppedShort) {
    AddTextLine(app, StopLine(back + notBack, handover.total), false,
                LibraryFolder(app.libraryRoot));
  } else {
    for (const int line : drop.filedLines)
      if (line >= app.linesGone)
        MarkLineUndone(line - app.linesGone, notBack == 0 ? kUndoneLineTip : kPartlyUndoneLineTip);
    AddHeadingLine(app, UndoHeading(drop.name, back, notBack));
  }
  if (stop.load() && CloseRequestWaiting()) return false;
  ShowChange(app, files, bytes);
  return true;
}

void ChooseLibraryPath(AppState& app) {
  const std::u16string picked = PickFolder(u"Путь к библиотеке", app.libraryRoot);
  if (!picked.empty()) {
    const std::u16string root = LibraryRootForPickedFolder(picked);
    // Another library's figure is not this one's.
    if (root != app.libraryRoot) app.shown.reset();
    app.libraryRoot = root;
    StoreLibraryRoot(app.libraryRoot);
  }
  RefreshPathLabel(app);
}

// The place the window was left in; unknown until it was closed once.
WindowPlacement LoadWindowPlacement() {
  WindowPlacement placement;
  const std::int32_t width = ReadSettingDword(kSettingsKey, kWindowWidthValue);
  const std::int32_t height = ReadSettingDword(kSettingsKey, kWindowHeightValue);
  if (width <= 0 || height <= 0) return placement;
  placement.known = true;
  placement.x = ReadSettingDword(kSettingsKey, kWindowXValue);
  placement.y = ReadSettingDword(kSettingsKey, kWindowYValue);
  placement.width = width;
  placement.height = height;
  placement.maximized = ReadSettingDword(kSettingsKey, kWindowMaximizedValue) == 1;
  return placement;
}

void StoreWindowPlacement(const WindowPlacement& placement) {
  if (!placement.known) return;
  WriteSettingDword(kSettingsKey, kWindowXValue, placement.x);
  WriteSettingDword(kSettingsKey, kWindowYValue, placement.y);
  WriteSettingDword(kSettingsKey, kWindowWidthValue, placement.width);
  WriteSettingDword(kSettingsKey, kWindowHeightValue, placement.height);
  WriteSettingDword(kSettingsKey, kWindowMaximizedValue, placement.maximized ? 1 : 0);
}

}  // namespace

void SetRecountInterval(std::chrono::milliseconds every) { recountInterval = every; }

std::u16string PathLabelText(const std::u16string& libraryRoot) {
  return kPathLabelPrefix + LibraryFolder(libraryRoot);
}

int RunApplication(std::vector<std::u16string> startPaths) {
  OpenMainWindow(LoadWindowPlacement());
  StartReceivingPaths();
  if (!startPaths.empty()) QueueDroppedPaths(std::move(startPaths));
  {
    // Its census ends with it, before the window closes.
    AppState app;
    app.libraryRoot = LoadLibraryRoot();
    if (LoadDeleteOriginal()) SetControlState(Control::DeleteOriginalCheckBox, true);
    // The census of a large library takes seconds: the status line stays
    // empty until its figure comes.
    RefreshPathLabel(app);

    bool quit = false;
    while (!quit) {
      const WindowEvent event = WaitForEvent();
      switch (event.kind) {
        case EventKind::FilesDropped: quit = !ProcessDrop(app, event.droppedPaths); break;
        case EventKind::CloseRequested: quit = true; break;
        case EventKind::ControlEvent:
          if (event.source == Control::SetPathButton) ChooseLibraryPath(app);
          break;
        case EventKind::LineOpened: OpenLine(app, event.line); break;
        case EventKind::UndoRequested: quit = !UndoLastDrop(app); break;
        case EventKind::Woken: TakeCensusResult(app); break;
        case EventKind::ClearRequested: ClearLines(app); break;
        // Nothing runs that a stop could end.
        case EventKind::StopRequested:
        case EventKind::Other: break;
      }
    }
  }

  StopReceivingPaths();
  StoreDeleteOriginal(GetControlState(Control::DeleteOriginalCheckBox));
  StoreWindowPlacement(GetWindowPlacement());
  CloseMainWindow();
  return 0;
}

}  // namespace tomeshift
