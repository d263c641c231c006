#include "shell/drop_lines.h"

#include "platform/utf8.h"

namespace tomeshift {

std::u16string ProgressText(int book, int total) {
  if (total <= 0) return u"Файл " + Decimal(book);
  return u"Файл " + Decimal(book) + u" из " + Decimal(total);
}

}  // namespace tomeshift
