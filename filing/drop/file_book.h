// Files one dropped book: renames it in place, copies it into the library and,
// when asked, deletes the renamed original.
#pragma once

#include <cstdint>
#include <string>

#include "filing/naming/drop_options.h"

namespace tomeshift {

struct FilingResult {
  // Where the book lies now in its own folder (renamed, numbered, or the
  // dropped path when it could not be renamed).
  std::u16string path;
  // Whether a whole copy of the book is in the library.
  bool filed = false;
  // Short reason, in Russian, when it was not filed; when it was, why the
  // original asked to go was kept.
  std::u16string reason;
  // Where the library copy lies when filed.
  std::u16string copyPath;
  // The book's size in bytes as it was filed.
  std::int64_t bytes = 0;
  // How the library came to hold it.
  enum class Copy {
    None,       // not filed
    Made,       // copied under its built name
    Numbered,   // copied under a numbered variant: another book held the name
    Identical,  // an identical copy was already there
    OwnCopy,    // the book is itself its library copy
    Moved,      // dropped from elsewhere in the library: moved into its place
    MovedIn,    // its original asked to go, on the library's volume: moved in, not copied
  } copy = Copy::None;
  // Whether its original was deleted (asked to go, and the copy made durable),
  // or moved into the library (MovedIn).
  bool originalDeleted = false;
  // The file was named earlier in the same drop, under sameAs (the same
  // path or another of its names), and filed there.
  bool namedTwice = false;
  std::u16string sameAs;
  // A macOS AppleDouble companion ("._" and a book's name), no book: left
  // alone and never filed, and not counted as a failure.
  bool companion = false;

  // Filed, and nothing asked for was left undone.
  bool Complete() const { return filed && reason.empty(); }
};

// What is renamed: only the dropped file, in its own folder, to its built
// name or the first free numbered variant; a file whose header gives no
// name and no title keeps its own name, made to follow the rules a built
// name follows (KeptFileName). Never over another entry.
// What is created: the library folder and one folder below it, where they
// are missing, and the copy, whole or not at all, never over another book.
// Nothing is touched before the book is open and its header read: a file
// that cannot be opened or read, is still being written or is no book is
// left exactly as it was.
// When the original goes: with deleteOriginal only, after a whole copy is
// in the library, and only while its path still names the very file that
// was copied. A drop of this one book (filing/drop.h), its path taken as a
// book even when it is a folder.
FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      DropOptions options);

// The line the window's list shows for one filed item.
std::u16string ListLine(const FilingResult& result);
// "<folder>  [книг нет]": a dropped folder that holds no books.
std::u16string NoBooksLine(const std::u16string& folder);

}  // namespace tomeshift
