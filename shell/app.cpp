#include "shell/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "census/census.h"
#include "census/census_thread.h"
#include "filing/drop.h"
#include "filing/drop_journal.h"
#include "platform/instance.h"
#include "platform/state_files.h"
#include "platform/utf8.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/drop_lines.h"
#include "shell/undo_command.h"

namespace tomeshift {

namespace {

std::chrono::milliseconds recountInterval = CensusThread::kRecountEvery;

// What lives as long as the window.
struct AppState {
  // The library folder, ending with the host's separator.
  std::u16string libraryRoot;
  // For each line of the list, what a double-click shows: the library copy,
  // or where the item lies when it was not filed.
  std::vector<std::u16string> lineTargets;
  // What the status shows: the last census of this library, with what each
  // drop and undo since did to it; none until a first census ends.
  std::optional<LibraryCensus> shown;
  // Walks the library off the window's thread; its result wakes the loop.
  CensusThread census{[] { WakeWindow(); }, recountInterval};
};

void AddLine(AppState& app, const DropLine& line) {
  const FilingResult& result = line.result;
  AppendListLine(line.text, line.failed, FateText(result));
  app.lineTargets.push_back(result.filed ? result.copyPath : result.path);
}

// A line of an undo: its text says it all.
void AddTextLine(AppState& app, const std::u16string& text, bool failed,
                 const std::u16string& target) {
  AppendListLine(text, failed, text);
  app.lineTargets.push_back(target);
}

void AddNoBooksLine(AppState& app, const std::u16string& folder) {
  AppendListLine(NoBooksLine(folder), true, NoBooksFateText(folder));
  app.lineTargets.push_back(folder);
}

void OpenLine(const AppState& app, int line) {
  if (line < 0 || static_cast<std::size_t>(line) >= app.lineTargets.size()) return;
  ShowInFileManager(app.lineTargets[static_cast<std::size_t>(line)]);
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
    // The close button is the way out of a long drop: the books not reached
    // stay as they are. An undo stops it too, then takes back what it filed.
    if (CloseRequestWaiting() || UndoRequestWaiting()) stop_.store(true);
  }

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
  // Each step journalled ahead, for the undo.
  DropJournal journal;
  journal.Start(fs::StateFolder(), app.libraryRoot, options);
  const DropSummary summary = FileDrop(droppedPaths, app.libraryRoot, options, sink, stop,
                                       DropTuning::ForThisHost(), &journal);
  journal.End(!summary.stopped && !summary.libraryFailed);
  // A window about to close needs no new figure.
  if (summary.stopped && CloseRequestWaiting()) return false;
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

// Takes the last drop back, a line per book in the list, on a thread of its
// own while the window paints, answers and shows how far it got, as during
// a drop. A close request stops it between two books and ends the loop:
// false then.
bool UndoLastDrop(AppState& app) {
  // A census beside the undo would count some of its removals and not others.
  app.census.Stop();
  std::atomic<bool> stop{false};
  UndoHandover handover;
  const auto run = [&handover, &stop] {
    const UndoRefusal refusal = UndoDrop(
        fs::StateFolder(), u"",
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
  constexpr auto kLook = std::chrono::milliseconds(20);
  std::int64_t files = 0, bytes = 0;
  int shownBook = -1;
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
      AddTextLine(app, line.text, line.failed, line.target);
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
    if (CloseRequestWaiting()) stop.store(true);
  }
  worker.join();
  if (handover.refusal != UndoRefusal::None)
    AddTextLine(app, UndoRefusalLine(handover.refusal), true, u"");
  if (stop.load()) return false;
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

}  // namespace

void SetRecountInterval(std::chrono::milliseconds every) { recountInterval = every; }

std::u16string PathLabelText(const std::u16string& libraryRoot) {
  return kPathLabelPrefix + LibraryFolder(libraryRoot);
}

int RunApplication(std::vector<std::u16string> startPaths) {
  OpenMainWindow();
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
        case EventKind::Other: break;
      }
    }
  }

  StopReceivingPaths();
  StoreDeleteOriginal(GetControlState(Control::DeleteOriginalCheckBox));
  CloseMainWindow();
  return 0;
}

}  // namespace tomeshift
