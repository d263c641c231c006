// A book's header read from its path, the book opened for it: what the
// tests, the fuzzer and the benchmark ask of a file. The drop reads the
// header of a book it holds open. Header-only: the fuzzer and the benchmark
// build without the testing library.
#pragma once

#include <string>

#include "filing/book/book_header.h"
#include "platform/fs.h"
#include "platform/ignore.h"

namespace tomeshift::testing {

inline BookHeader ReadHeaderAt(const std::u16string& path) {
  fs::ReadOnlyFile book;
  Ignore(book.Open(path), "a book not open reads as one without a header");
  return ReadBookHeader(book, path);
}

}  // namespace tomeshift::testing
