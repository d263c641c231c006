#include "shell/app.h"

#include <vector>

#include "census/census.h"
#include "filing/file_book.h"
#include "settings/library_settings.h"
#include "shell/drop_lines.h"

namespace tomeshift {

std::u16string LibraryRoot;

namespace {

// For each line of the list, what a double-click shows: the library copy, or
// where the item lies when it was not filed.
std::vector<std::u16string> LineTargets;

void AddLine(const std::u16string& text, bool failed, const std::u16string& target) {
  AppendListLine(text, failed);
  LineTargets.push_back(target);
}

void OpenLine(int line) {
  if (line < 0 || static_cast<std::size_t>(line) >= LineTargets.size()) return;
  ShowInFileManager(LineTargets[static_cast<std::size_t>(line)]);
}

}  // namespace

void RefreshStatusLine() { SetControlText(Control::StatusText, CensusStatusLine(LibraryRoot)); }

void RefreshPathLabel() {
  SetControlText(Control::PathLabel, PathLabelText(LibraryRoot));
  RefreshStatusLine();
}

bool ProcessDrop(const std::vector<std::u16string>& droppedPaths) {
  const std::vector<DropEntry> entries = EntriesOfDrop(droppedPaths, LibraryRoot);
  const int total = BookCount(entries);
  int book = 0;
  bool finished = true;
  DropFiling drop(LibraryRoot);
  // A book whose original had to stay gets a further line saying so.
  const auto settle = [&drop] {
    for (const FilingResult& kept : drop.Settle())
      AddLine(ListLine(kept), !kept.Complete(), kept.CopyPath);
  };
  for (const DropEntry& entry : entries) {
    if (entry.FolderWithoutBooks) {
      AddLine(NoBooksLine(entry.Path), true, entry.Path);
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
    const FilingResult result = drop.File(entry.Path, copyToMisc, deleteOriginal);
    // A kept original that was asked to go is marked too.
    AddLine(ListLine(result), !result.Complete(), result.Filed ? result.CopyPath : result.Path);
    if (drop.BatchDue()) settle();
  }
  // Also when the window is closing: what was copied goes now.
  settle();
  // A window about to close needs no new census.
  if (finished) RefreshStatusLine();
  return finished;
}

void ChooseLibraryPath() {
  const std::u16string picked = PickFolder(u"Путь к библиотеке", LibraryRoot);
  if (!picked.empty()) {
    LibraryRoot = LibraryRootForPickedFolder(picked);
    StoreLibraryRoot(LibraryRoot);
  }
  RefreshPathLabel();
}

int RunApplication() {
  LineTargets.clear();
  OpenMainWindow();
  LibraryRoot = LoadLibraryRoot();
  if (LoadDeleteOriginal()) SetControlState(Control::DeleteOriginalCheckBox, true);
  SetControlText(Control::PathLabel, PathLabelText(LibraryRoot));
  // The census of a large library takes a moment: the window is painted
  // first, with an empty status line meanwhile.
  SetControlText(Control::StatusText, u"");
  RepaintWithoutInput();
  RefreshStatusLine();

  bool quit = false;
  while (!quit) {
    const WindowEvent event = WaitForEvent();
    switch (event.Kind) {
      case EventKind::FilesDropped:
        quit = !ProcessDrop(event.DroppedPaths);
        break;
      case EventKind::CloseRequested:
        quit = true;
        break;
      case EventKind::ControlEvent:
        if (event.Source == Control::SetPathButton) ChooseLibraryPath();
        break;
      case EventKind::LineOpened:
        OpenLine(event.Line);
        break;
      case EventKind::Other:
        break;
    }
  }

  StoreDeleteOriginal(GetControlState(Control::DeleteOriginalCheckBox));
  CloseMainWindow();
  return 0;
}

}  // namespace tomeshift
