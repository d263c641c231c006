/*
 * Turns a drop's lines into counts, and those counts into the Russian headings, menu text and stop
 * line. DropTally::Count is fed line by line while the drop runs; afterwards DropName makes the
 * name that DropHeading, UndoMenuText and UndoHeading build on.
 */
#include "shell/drop_summary.h"

#include "filing/drop/drop.h"
#include "platform/utf8.h"

namespace tomeshift {

void DropTally::Count(const DropLine& line) {
  if (line.folderWithoutBooks) return;
  // Each book also enters exactly one group below, so whoever takes a line back out must lower
  // both books and its group.
  ++books;
  const FilingResult& result = line.result;
  using Copy = FilingResult::Copy;
  if (!result.filed) {
    ++notFiled;
    return;
  }
  switch (result.copy) {
    case Copy::Made:
    case Copy::None: ++copied; break;
    case Copy::Numbered: ++numbered; break;
    case Copy::Moved:
    case Copy::MovedIn: ++moved; break;
    case Copy::Identical:
    case Copy::OwnCopy: ++alreadyThere; break;
  }
}

std::u16string BooksText(int books) {
  const int lastTwo = books % 100, last = books % 10;
  const char16_t* word = u"книг";
  // 11 to 14 keep "книг" whatever their last digit: 21 gives "21 книга" and 22 "22 книги", but 111
  // gives "111 книг".
  if (lastTwo < 11 || lastTwo > 14) {
    if (last == 1) {
      word = u"книга";
    } else if (last >= 2 && last <= 4) {
      word = u"книги";
    }
  }
  return Decimal(books) + u" " + word;
}

namespace {

std::u16string TwoDigits(int n) { return (n < 10 ? u"0" : u"") + Decimal(n); }

}  // namespace

std::u16string DropName(int hour, int minute, int books) {
  return u"сброс " + Decimal(hour) + u":" + TwoDigits(minute) + u", " + BooksText(books);
}

std::u16string DropHeading(const std::u16string& dropName, const DropTally& tally) {
  struct Part {
    const char16_t* what;
    int count;
  };
  const Part parts[] = {
      {u"скопировано", tally.copied},
      {u"под номером", tally.numbered},
      {u"перенесено", tally.moved},
      {u"уже в библиотеке", tally.alreadyThere},
  };
  std::u16string text = dropName;
  // Overwrites the first letter, so the name must begin with "с", as DropName's does.
  if (!text.empty()) text[0] = u'С';
  text += u":";
  for (const Part& part : parts)
    if (part.count > 0)
      text += u" " + std::u16string(part.what) + u" " + Decimal(part.count) + u",";
  // Shown even at 0, which gives the comma after the last part something to precede.
  return text + u" не скопировано " + Decimal(tally.notFiled);
}

std::u16string StopLine(int reached, int total) {
  std::u16string text = u"Остановлено: " + Decimal(reached);
  // A negative total means unknown; 0 is still printed.
  if (total >= 0) text += u" из " + Decimal(total);
  return text;
}

std::u16string UndoMenuText(const std::u16string& dropName) { return u"Отменить " + dropName; }

std::u16string UndoHeading(const std::u16string& dropName, int back, int notBack) {
  std::u16string text = u"Отменён " + dropName + u": возвращено " + Decimal(back);
  if (notBack > 0) text += u", не возвращено " + Decimal(notBack);
  return text;
}

}  // namespace tomeshift
