#include "shell/app.h"

#include <vector>

#include "census/census.h"
#include "filing/file_book.h"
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

void AddLine(AppState& app, const std::u16string& text, bool failed, const std::u16string& target) {
  AppendListLine(text, failed);
  app.lineTargets.push_back(target);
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

// Files the dropped items one book after another; false when a close request
// ended the drop early, after the book that was being filed.
bool ProcessDrop(AppState& app, const std::vector<std::u16string>& droppedPaths) {
  const std::vector<DropEntry> entries = EntriesOfDrop(droppedPaths, app.libraryRoot);
  const int total = BookCount(entries);
  int book = 0;
  bool finished = true;
  // Each step journalled ahead, for the undo.
  DropJournal journal;
  journal.Start(fs::StateFolder(), app.libraryRoot, GetControlState(Control::CopyToMiscCheckBox),
                GetControlState(Control::DeleteOriginalCheckBox));
  DropFiling drop(app.libraryRoot);
  drop.KeepJournal(journal);
  drop.ReadAhead(BookPaths(entries));
  // A book whose original had to stay gets a further line saying so.
  const auto settle = [&app, &drop](bool batch) {
    for (const FilingResult& kept : batch ? drop.SettleBatch() : drop.Settle())
      AddLine(app, ListLine(kept), !kept.Complete(), kept.copyPath);
  };
  for (const DropEntry& entry : entries) {
    if (entry.folderWithoutBooks) {
      AddLine(app, NoBooksLine(entry.path), true, entry.path);
      continue;
    }
    if (total > 1) SetControlText(Control::StatusText, ProgressText(++book, total));
    RepaintWithoutInput();
    // The close button is the way out of a long drop: the books not reached
    // stay as they are.
    if (CloseRequestWaiting()) {
      finished = false;
      break;
    }
    const bool copyToMisc = GetControlState(Control::CopyToMiscCheckBox);
    const bool deleteOriginal = GetControlState(Control::DeleteOriginalCheckBox);
    const FilingResult result = drop.File(entry.path, copyToMisc, deleteOriginal);
    // A kept original that was asked to go is marked too.
    AddLine(app, ListLine(result), !result.Complete(),
            result.filed ? result.copyPath : result.path);
    if (drop.BatchDue()) settle(true);
  }
  // Also when the window is closing: what was copied goes now.
  settle(false);
  journal.End(finished);
  // A window about to close needs no new census.
  if (finished) RefreshStatusLine(app);
  return finished;
}

// Takes the last drop back, a line per book in the list.
void UndoLastDrop(AppState& app) {
  const UndoRefusal refusal = UndoDrop(fs::StateFolder(), u"", [&app](const UndoLine& line) {
    AddLine(app, line.text, line.failed, line.target);
  });
  if (refusal != UndoRefusal::None) AddLine(app, UndoRefusalLine(refusal), true, u"");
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

int RunApplication() {
  OpenMainWindow();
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

  StoreDeleteOriginal(GetControlState(Control::DeleteOriginalCheckBox));
  CloseMainWindow();
  return 0;
}

}  // namespace tomeshift
