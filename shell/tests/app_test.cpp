/*
 * Checks the wording that PathLabelText and FateText build from values set by hand; the second and
 * third fates start as copies of the one before, so a field not reset carries over.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include "filing/drop/filing_result.h"
#include "shell/drop_lines.h"

namespace tomeshift {
namespace {

TEST(PathLabelTextTest, DropsTheLastCharacter) {
  EXPECT_EQ(PathLabelText(u"C:\\Shelvorn\\"), u"Путь к блиотеке: C:\\Shelvorn");
  // An empty path has no last character to drop, so the label stands alone.
  EXPECT_EQ(PathLabelText(u""), u"Путь к блиотеке: ");
}

// What the window's tests cannot reach through a drop: a kept original and
// the flag the drop's last step sets.
TEST(FateTextTest, TellsWhatBecameOfTheOriginal) {
  FilingResult kept;
  kept.path = u"/in/B A. T.fb2";
  kept.filed = true;
  kept.copy = FilingResult::Copy::Made;
  kept.copyPath = u"/lib/B A/ B A. T.fb2";
  kept.reason = u"оригинал не удалён: изменился во время копирования";
  EXPECT_EQ(FateText(kept),
            u"Скопирована в библиотеку: /lib/B A/ B A. T.fb2\nОригинал: /in/B A. T.fb2 "
            u"(оригинал не удалён: изменился во время копирования)");
  FilingResult deleted = kept;
  deleted.reason.clear();
  deleted.originalDeleted = true;
  EXPECT_EQ(FateText(deleted), u"Скопирована в библиотеку: /lib/B A/ B A. T.fb2\nОригинал удалён");
  // The reason comes over already empty, but originalDeleted comes over true and is set back; with
  // path equal to copyPath the text is one line that names no original.
  FilingResult own = deleted;
  own.copy = FilingResult::Copy::OwnCopy;
  own.originalDeleted = false;
  own.path = own.copyPath;
  EXPECT_EQ(FateText(own), u"Книга уже лежит в библиотеке: /lib/B A/ B A. T.fb2");
}

}  // namespace
}  // namespace tomeshift
