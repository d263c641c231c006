#include "shell/app.h"

#include <vector>

#include "census/census.h"
#include "filing/book_folder.h"
#include "filing/file_book.h"
#include "settings/library_settings.h"

namespace tomeshift {

std::u16string LibraryRoot;

namespace {

std::u16string Decimal(int n) {
  std::u16string s;
  for (char c : std::to_string(n)) s += static_cast<char16_t>(c);
  return s;
}

}  // namespace

void RefreshStatusLine() { SetControlText(StatusText, CensusStatusLine(LibraryRoot)); }

void RefreshPathLabel() {
  SetControlText(PathLabel, PathLabelText(LibraryRoot));
  RefreshStatusLine();
}

void ProcessDrop(DropHandle drop) {
  // A dropped folder stands for the books below it; progress counts books.
  std::vector<std::u16string> books;
  const int count = DropItemCount(drop);
  for (int index = 0; index < count; ++index) {
    for (auto& book : BooksOfDroppedItem(DroppedFilePath(drop, index), LibraryRoot))
      books.push_back(std::move(book));
  }
  const int total = static_cast<int>(books.size());
  for (int i = 0; i < total; ++i) {
    if (total > 1) {
      SetControlText(StatusText, u"Файл " + Decimal(i + 1) + u" из " + Decimal(total));
      RepaintWithoutInput();
    }
    const bool copyToMisc = GetControlState(CopyToMiscCheckBox) == 1;
    const bool deleteOriginal = GetControlState(DeleteOriginalCheckBox) == 1;
    AppendListLine(ResultList, ListLine(FileBook(books[i], LibraryRoot, copyToMisc, deleteOriginal)));
  }
  FinishDrop(drop);
  RefreshStatusLine();
}

void ChooseLibraryPath() {
  const std::u16string picked = PickFolder(u"Путь к библиотеке", u"");
  if (!picked.empty()) {
    LibraryRoot = LibraryRootForPickedFolder(picked);
    StoreLibraryRoot(LibraryRoot);
  }
  RefreshPathLabel();
}

int RunApplication() {
  OpenMainWindow();
  LibraryRoot = LoadLibraryRoot();
  if (LoadDeleteOriginal()) SetControlState(DeleteOriginalCheckBox, 1);
  RefreshPathLabel();

  bool quit = false;
  while (!quit) {
    switch (WaitForEvent()) {
      case EventKind::FilesDropped:
        ProcessDrop(EventDrop());
        break;
      case EventKind::CloseRequested:
        quit = true;
        break;
      case EventKind::ControlEvent:
        if (EventControlNumber() == SetPathButton) ChooseLibraryPath();
        break;
      case EventKind::Other:
        break;
    }
  }

  StoreDeleteOriginal(GetControlState(DeleteOriginalCheckBox) == 1);
  CloseMainWindow();
  return 0;
}

}  // namespace tomeshift
