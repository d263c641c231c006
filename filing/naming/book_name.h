// Building a book's file name and its place in the library. Pure functions of
// strings; the host's rules come from the file system service.
#pragma once

#include <limits>
#include <string>

#include "filing/book/book_header.h"

namespace tomeshift {

// Every code unit below '0', between '9' and 'A', between 'Z' and 'a', and
// '|' becomes a space; the length stays.
std::u16string SanitizeTitle(std::u16string_view title);
// Separators, \ / : * ? " < > | and control characters become spaces, then
// trimmed; an empty result takes fallback.
std::u16string SanitizeName(std::u16string_view name, std::u16string_view fallback);

struct BookNames {
  std::u16string lastName;
  std::u16string firstName;
  std::u16string title;  // sanitized and trimmed
};
BookNames NamesOfHeader(const BookHeader& header);

// "Last First. Title<suffix>.ext", cut (title first, then the names) so that
// it fits the host's name limit with a leading space in front, and never
// ending with a dot or a space (no extension: no dot). Empty when even a
// cut name cannot fit.
std::u16string BookFileName(const BookNames& names, const std::u16string& extension,
                            const std::u16string& suffix = {});
// "Last First", cut to the name limit, without dots or spaces at its end.
std::u16string AuthorFolderName(const BookNames& names);

// A book's own name, kept because its header gave nothing, by the rules a
// built name follows: what Windows refuses in a name (\ / : * ? " < > |,
// control characters) becomes a space, a device's name gets a "_", a dot
// at its start becomes "_", and the part before its extension is cut to
// the name limit. suffix goes before the extension (which is the name's own
// when it ends with `extension`, letter case aside).
std::u16string KeptFileName(std::u16string_view ownName, std::u16string_view extension,
                            std::u16string_view suffix = {});

// Numbered variants have no cap of their own: a search for a free one ends
// where a variant's name no longer fits, a stop is asked for, or a call
// fails.
inline constexpr int kMaxVariant = std::numeric_limits<int>::max() - 1;
// What a name's variant n puts before its extension: " (n)", nothing for 1.
std::u16string VariantSuffix(int n);

}  // namespace tomeshift
