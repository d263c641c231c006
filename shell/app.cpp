#include "shell/app.h"

#include <atomic>
#include <vector>

#include "census/census.h"
#include "filing/drop.h"
#include "filing/drop_journal.h"
#include "platform/instance.h"
#include "platform/state_files.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/drop_lines.h"
#include "shell/undo_command.h"

namespace tomeshift {

namespace {

// What lives as long as the window.
struct AppState {
  // The library folder, ending with the host's separator.
  std::u16string libraryRoot;
  // For each line of the list, what a double-click shows: the library copy,
  // or where the item lies when it was not filed.
  std::vector<std::u16string> lineTargets;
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

// Write the census texts into the window (controls 5 and 6).
void RefreshStatusLine(const AppState& app) {
  SetControlText(Control::StatusText, CensusStatusLine(app.libraryRoot));
}

void RefreshPathLabel(const AppState& app) {
  SetControlText(Control::PathLabel, PathLabelText(app.libraryRoot));
  RefreshStatusLine(app);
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
  // A window about to close needs no new census.
  if (summary.stopped && CloseRequestWaiting()) return false;
  RefreshStatusLine(app);
  return true;
}

// Takes the last drop back, a line per book in the list.
void UndoLastDrop(AppState& app) {
  const UndoRefusal refusal = UndoDrop(fs::StateFolder(), u"", [&app](const UndoLine& line) {
    AddTextLine(app, line.text, line.failed, line.target);
  });
  if (refusal != UndoRefusal::None) AddTextLine(app, UndoRefusalLine(refusal), true, u"");
  RefreshStatusLine(app);
}

void ChooseLibraryPath(AppState& app) {
  const std::u16string picked = PickFolder(u"Путь к библиотеке", app.libraryRoot);
  if (!picked.empty()) {
    app.libraryRoot = LibraryRootForPickedFolder(picked);
    StoreLibraryRoot(app.libraryRoot);
  }
  RefreshPathLabel(app);
}

}  // namespace

std::u16string PathLabelText(const std::u16string& libraryRoot) {
  return kPathLabelPrefix + LibraryFolder(libraryRoot);
}

int RunApplication(std::vector<std::u16string> startPaths) {
  OpenMainWindow();
  StartReceivingPaths();
  if (!startPaths.empty()) QueueDroppedPaths(std::move(startPaths));
  AppState app;
  app.libraryRoot = LoadLibraryRoot();
  if (LoadDeleteOriginal()) SetControlState(Control::DeleteOriginalCheckBox, true);
  SetControlText(Control::PathLabel, PathLabelText(app.libraryRoot));
  // The census of a large library takes a moment: the window is painted
  // first, with an empty status line meanwhile.
  SetControlText(Control::StatusText, u"");
  RepaintWithoutInput();
  RefreshStatusLine(app);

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
      case EventKind::UndoRequested: UndoLastDrop(app); break;
      case EventKind::Other: break;
    }
  }

  StopReceivingPaths();
  StoreDeleteOriginal(GetControlState(Control::DeleteOriginalCheckBox));
  CloseMainWindow();
  return 0;
}

}  // namespace tomeshift
