// What the window says of a whole drop once it is over, and of its undo.
#pragma once

#include <string>

namespace tomeshift {

struct DropLine;

// A drop's books by what became of them; each book in one count.
struct DropTally {
  int books = 0;
  int copied = 0;        // under its own built name
  int numbered = 0;      // under a numbered name: another book held its own
  int moved = 0;         // from elsewhere in the library into its place
  int alreadyThere = 0;  // the same copy, or the book itself, was there
  int notFiled = 0;

  // A line of the drop; folders without books are no books.
  void Count(const DropLine& line);
};

// "1 книга", "3 книги", "40 книг".
std::u16string BooksText(int books);
// "сброс 12:03, 40 книг": how the window names a drop of its own.
std::u16string DropName(int hour, int minute, int books);
// The heading line at the end of a drop: "Сброс 12:03, 40 книг: скопировано
// 37, под номером 2, уже в библиотеке 1, не скопировано 0". Counts that are
// 0 are left out, except the books not filed.
std::u16string DropHeading(const std::u16string& dropName, const DropTally& tally);
// "Остановлено: 120 из 40000"; without the total while it is not known.
std::u16string StopLine(int reached, int total);
// The line menu's undo item: "Отменить сброс 12:03, 40 книг".
std::u16string UndoMenuText(const std::u16string& dropName);
// The heading line after an undo: "Отменён сброс 12:03, 40 книг: возвращено
// 40", and how many were not.
std::u16string UndoHeading(const std::u16string& dropName, int back, int notBack);
// The tooltip of a drop's line once its drop is undone.
inline constexpr char16_t kUndoneLineTip[] =
    u"Сброс отменён: книга снова лежит под своим именем, её копии в библиотеке нет";
// The same, when the undo could not put every book back.
inline constexpr char16_t kPartlyUndoneLineTip[] =
    u"Сброс отменён; книги, которые не удалось вернуть, названы в строках отмены";

}  // namespace tomeshift
