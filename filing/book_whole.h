// Whether a book's file looks whole, judged from its end: a download cut
// short or a copy broken off leaves a book that reads, but is not all there.
#pragma once

#include <string>

#include "platform/fs.h"

namespace tomeshift {

// An FB2 must end with its closing </FictionBook> (any prefix), white space
// and NULs after it aside, in any encoding; a zipped book (.fb2.zip, .fbz)
// with the end of its central directory where the archive ends, and the
// first entry's local header and data before that directory. One seek and
// one read near the end; the read position is left anywhere. False also
// when the book cannot be read.
bool BookLooksWhole(fs::ReadOnlyFile& book, const std::u16string& path);

}  // namespace tomeshift
