/*
 * Builds the Russian tooltip and progress texts of a drop from finished results and plain counts,
 * keeping no state between calls. FateText chooses its opening by how the library copy came about.
 * Where the dropped file itself is now the library's book it returns at once; the other outcomes
 * share an ending that tells what became of the original.
 */
#include "shell/drop_lines.h"

#include "filing/drop/filing_result.h"
#include "platform/utf8.h"

namespace tomeshift {

std::u16string FateText(const FilingResult& result) {
  using Copy = FilingResult::Copy;
  // Tested before filed, so a companion never gets the general refusal text below.
  if (result.companion)
    return u"Служебный файл, который macOS кладёт рядом с файлом, а не книга: оставлен как есть и "
           u"в библиотеку не скопирован\nФайл: " +
           result.path;
  if (!result.filed) return u"Не в библиотеке: " + result.reason + u"\nФайл: " + result.path;
  std::u16string text;
  switch (result.copy) {
    case Copy::Made:
    case Copy::None: text = u"Скопирована в библиотеку: "; break;
    case Copy::Numbered: text = u"Имя было занято другой книгой, скопирована под номером: "; break;
    case Copy::Identical: text = u"Такая же копия уже была в библиотеке: "; break;
    case Copy::OwnCopy: return u"Книга уже лежит в библиотеке: " + result.copyPath;
    case Copy::Moved: return u"Перенесена на своё место в библиотеке: " + result.copyPath;
    case Copy::MovedIn:
      text = u"Перемещена в библиотеку: " + result.copyPath;
      // No original line follows a move, so a reason has to be added here or it would be lost.
      return result.reason.empty() ? text : text + u" (" + result.reason + u")";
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
  if (total <= 0) return u"Файл " + Decimal(book);
  return u"Файл " + Decimal(book) + u" из " + Decimal(total);
}

}  // namespace tomeshift
