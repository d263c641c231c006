#include "shell/drop_lines.h"

#include <algorithm>

#include "filing/book_folder.h"
#include "filing/file_book.h"
#include "platform/utf8.h"

namespace tomeshift {

std::vector<DropEntry> EntriesOfDrop(const std::vector<std::u16string>& items,
                                     const std::u16string& libraryRoot) {
  std::vector<DropEntry> entries;
  const std::vector<bool> folders = FoldersAmong(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::u16string& item = items[i];
    std::vector<std::u16string> books = BooksOfDroppedItem(item, libraryRoot, folders[i]);
    // Only a folder comes back as no books at all; a file stands for itself.
    if (books.empty()) entries.push_back({item, true});
    for (auto& book : books) entries.push_back({std::move(book), false});
  }
  return entries;
}

int BookCount(const std::vector<DropEntry>& entries) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                        [](const DropEntry& e) { return !e.folderWithoutBooks; }));
}

std::vector<std::u16string> BookPaths(const std::vector<DropEntry>& entries) {
  std::vector<std::u16string> paths;
  paths.reserve(entries.size());
  for (const DropEntry& e : entries)
    if (!e.folderWithoutBooks) paths.push_back(e.path);
  return paths;
}

std::u16string NoBooksLine(const std::u16string& folder) { return folder + u"  [книг нет]"; }

std::u16string FateText(const FilingResult& result) {
  using Copy = FilingResult::Copy;
  if (!result.filed) return u"Не в библиотеке: " + result.reason + u"\nФайл: " + result.path;
  std::u16string text;
  switch (result.copy) {
    case Copy::Made:
    case Copy::None: text = u"Скопирована в библиотеку: "; break;
    case Copy::Numbered: text = u"Имя было занято другой книгой, скопирована под номером: "; break;
    case Copy::Identical: text = u"Такая же копия уже была в библиотеке: "; break;
    case Copy::OwnCopy: return u"Книга уже лежит в библиотеке: " + result.copyPath;
  }
  text += result.copyPath;
  if (result.originalDeleted) return text + u"\nОригинал удалён";
  text += u"\nОригинал: " + result.path;
  // Asked to go, and kept: why.
  if (!result.reason.empty()) text += u" (" + result.reason + u")";
  return text;
}

std::u16string NoBooksFateText(const std::u16string& folder) {
  return u"В папке нет книг FB2, ничего не скопировано: " + folder;
}

std::u16string ProgressText(int book, int total) {
  return u"Файл " + Decimal(book) + u" из " + Decimal(total);
}

}  // namespace tomeshift
