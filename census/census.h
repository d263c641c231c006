// The library census: how many files the library tree holds and their size,
// and the status line at the top of the window that shows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tomeshift {

struct LibrarySize {
  // Files met, empty files left out.
  std::int32_t files = 0;
  std::int64_t bytes = 0;
};

// Every file below folder, at any depth. A folder that cannot be listed adds
// nothing.
LibrarySize CountLibrary(std::u16string folder);

// Whether the library could be counted at all: a library that is not there
// must not read as an empty one.
enum class LibraryState { Present, Missing, NotAFolder, Unreadable };

struct LibraryCensus {
  LibraryState state = LibraryState::Missing;
  LibrarySize size;
};
// The census of libraryRoot, with why it found nothing when it could not
// list the library itself.
LibraryCensus TakeCensus(const std::u16string& libraryRoot);
// The same, ended early and empty once stop is set.
std::optional<LibraryCensus> TakeCensus(const std::u16string& libraryRoot,
                                        const std::atomic<bool>& stop);

// The census as it stands after a drop or an undo added files (or removed
// them, when negative) and bytes, without a walk. A library the drop
// created counts from 0; one that could not be counted stays so.
LibraryCensus AdjustedCensus(LibraryCensus census, std::int64_t files, std::int64_t bytes);

// The library as the window shows and counts it: the root without its last
// character, the separator every writer of the root leaves there.
std::u16string LibraryFolder(const std::u16string& libraryRoot);

// "Книг - 3    1.50 Mb"
std::u16string FormatStatusLine(std::int32_t fileCount, std::int64_t byteTotal);
// The status line of a census: the count, or what keeps the library from
// being counted ("Нет папки библиотеки").
std::u16string StatusLine(const LibraryCensus& census);
// Runs the census of libraryRoot and returns its status line.
std::u16string CensusStatusLine(const std::u16string& libraryRoot);

}  // namespace tomeshift
