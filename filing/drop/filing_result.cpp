/*
 * Turns the outcome of a filing into one line for the drop's list: a path, then a bracketed note
 * unless the book was simply filed. The first test that holds decides, so special cases come
 * before the general ones.
 */
#include "filing/drop/filing_result.h"

namespace tomeshift {

std::u16string ListLine(const FilingResult& result) {
  if (result.namedTwice && result.sameAs == result.path)
    return result.path + u"  [уже названа выше: та же книга]";
  if (result.namedTwice) return result.path + u"  [та же книга, что и " + result.sameAs + u"]";
  // Tested ahead of the last return, which would otherwise list a companion, never filed, as a
  // failure.
  if (result.companion) return result.path + u"  [" + result.reason + u": оставлен как есть]";
  if (result.Complete() && result.copy == FilingResult::Copy::OwnCopy)
    return result.path + u"  [уже в библиотеке]";
  if (result.Complete() && result.copy == FilingResult::Copy::MovedIn)
    return result.path + u"  [перемещена в библиотеку]";
  if (result.Complete()) return result.path;
  if (result.filed) return result.path + u"  [в библиотеке; " + result.reason + u"]";
  return result.path + u"  [не в библиотеке: " + result.reason + u"]";
}

std::u16string NoBooksLine(const std::u16string& folder) { return folder + u"  [книг нет]"; }

}  // namespace tomeshift
