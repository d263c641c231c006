// Whether a book's file is whole: a download cut short, a preallocated one
// with pieces still missing, or a copy broken off leaves a book that reads,
// but is not all there.
#pragma once

#include <string>

#include "platform/fs.h"

namespace tomeshift {

// A book is whole when the volume tells of no hole in it, no run of more
// than kLongestNulRun NUL bytes lies anywhere in it (what an unwritten piece
// reads as where the volume keeps no holes), and its end is one a whole book
// has. An FB2 ends with its root's closing tag ("</FictionBook>", in lower
// case too, or with a prefix), and after it only what XML allows there:
// white space, no-break spaces, comments and processing instructions, and
// one final ^Z. A zipped book (.fb2.zip, .fbz) ends with its end record,
// whose central directory lies just before it and lists as many entries as
// the record says, each one's data before the directory. The book is read
// once, start to end, no more than its copy reads (from memory when it is
// held whole); the read position is left anywhere. False also when the book
// cannot be read.
bool BookLooksWhole(fs::ReadOnlyFile& book, const std::u16string& path);

inline constexpr std::size_t kLongestNulRun = 256;

}  // namespace tomeshift
