// The bytes of a book's text: the file itself, or the inflated book inside a
// zipped book (.fb2.zip, .fbz, or a .zip holding one book).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/fs.h"

namespace tomeshift {

class BookSource {
 public:
  virtual ~BookSource() = default;
  // Bytes read; 0 at the end or on an error.
  virtual std::size_t Read(void* buffer, std::size_t size) = 0;
};

// Whether the name ends with ".fb2.zip", in any letter case: the double
// extension a renamed book keeps.
bool IsZippedBookName(const std::u16string& path);
// Whether the name is that of a zipped book: ".fb2.zip" or ".fbz", in any
// letter case.
bool IsZippedBook(const std::u16string& path);
// Whether the name ends with ".fb2", ".fb2.zip" or ".fbz", in any letter case.
bool IsBookName(const std::u16string& path);
// The extension, with its dot, a zipped book is filed with: its own, as
// written, for ".fb2.zip" and ".fbz"; ".fb2.zip" for a plain ".zip", once
// OpenBookSource has read the book in it; empty for any other name.
std::u16string ZippedBookExtension(const std::u16string& path);

// Never inflates more than this from an archive, nor reads much more than
// this of its deflated data.
inline constexpr std::size_t kMaxInflatedHeader = 4 * 1024 * 1024;

// Reads the open file from its start; the path says whether it is a zipped
// book (IsZippedBook) or a plain ".zip", read as a zipped book too. The file
// must outlive the source. Null when, for either, the archive is damaged,
// encrypted, holds no .fb2 entry or several, or uses a method other than
// stored or deflate; and for a plain ".zip", when it holds anything but the
// book and folders.
std::unique_ptr<BookSource> OpenBookSource(fs::ReadOnlyFile& file, const std::u16string& path);

}  // namespace tomeshift
