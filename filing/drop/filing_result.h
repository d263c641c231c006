// What filing one book came to, and the line of the drop's list that says it.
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

// The line the window's list shows for one filed item.
std::u16string ListLine(const FilingResult& result);
// "<folder>  [книг нет]": a dropped folder that holds no books.
std::u16string NoBooksLine(const std::u16string& folder);

}  // namespace tomeshift
