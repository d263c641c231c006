// Texts the window and tomeshift-file show for a drop beside its lines.
#pragma once

#include <string>

namespace tomeshift {

struct FilingResult;

// What became of the book, for its line's tooltip: where its library copy
// is and how it got there, and what became of its original; or why it is
// not in the library.
std::u16string FateText(const FilingResult& result);
// The tooltip of a folder's line that holds no books.
std::u16string NoBooksFateText(const std::u16string& folder);
// "Файл 3 из 10"; "Файл 3" while the drop's folders are still being walked.
std::u16string ProgressText(int book, int total);

}  // namespace tomeshift
