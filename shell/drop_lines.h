// Texts the window and tomeshift-file show for a drop beside its lines.
#pragma once

#include <string>

namespace tomeshift {

// "Файл 3 из 10"; "Файл 3" while the drop's folders are still being walked.
std::u16string ProgressText(int book, int total);

}  // namespace tomeshift
