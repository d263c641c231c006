// The library census: how many files the library tree holds and their size,
// and the two texts at the top of the window that show it.
#pragma once

#include <cstdint>
#include <string>

namespace tomeshift {

// Files met by the last census.
extern std::int32_t FileCount;

// Byte total of every file below folder, at any depth; adds their number to
// FileCount, empty files left out. A folder that cannot be listed adds nothing.
std::int64_t CountLibrary(std::u16string folder, std::int32_t depth);

// "Книг - 3    1.50 Mb"
std::u16string FormatStatusLine(std::int32_t fileCount, std::int64_t byteTotal);
// Runs the census of libraryRoot and returns its status line.
std::u16string CensusStatusLine(const std::u16string& libraryRoot);
std::u16string PathLabelText(const std::u16string& libraryRoot);

}  // namespace tomeshift
