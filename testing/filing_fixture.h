// The filing tests' world: a drop folder and a library in a fresh temporary
// folder, books written into the one and filed into the other, and views of
// the tree that tell what a filing changed.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "filing/drop/filing_result.h"
#include "filing/naming/drop_options.h"
#include "testing/books.h"
#include "testing/test_support.h"

namespace tomeshift::testing {

struct TreeEntry {
  bool folder = false;
  std::string content;  // files only
  bool operator==(const TreeEntry&) const = default;
};
// Every entry below root by its path relative to root; links are not followed.
using Tree = std::map<std::u16string, TreeEntry>;
Tree ReadTree(const std::filesystem::path& root);
// One line per difference, empty when the trees are equal.
std::string Differences(const Tree& before, const Tree& after);

// The books a dropped item stands for, as the drop's walk hands them on
// (WalkDroppedItem), whether the item is a folder asked first or told.
std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot);
std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot, bool isFolder);

// The files below root (recursive), by full path.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& root);

// Names of entries left by an unfinished copy.
bool IsTemporaryName(const std::filesystem::path& path);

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
// was copied. A drop of this one book (filing/drop/drop.h) with
// the host's tuning and no journal, its path taken as a book even when it is
// a folder. The tests' way to file one book alone.
FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      DropOptions options);

// Files one book, as a listing found it, through the drop the programs run:
// reading ahead, in batches, with a journal in the state folder. Returns the
// book's line.
FilingResult FileInDrop(const std::u16string& path, const std::u16string& libraryRoot,
                        DropOptions options = {}, bool movesIn = true);

class FilingTest : public TempFolderTest {
 protected:
  void SetUp() override;

  const std::u16string& Library() const { return library_; }
  // Writes the book into the drop folder; returns its path.
  std::u16string Drop(const std::u16string& name, std::string_view bytes) const;
  FilingResult File(const std::u16string& path, DropOptions options = {}) const;
  // Every file below the temporary folder, relative, with its content.
  std::map<std::u16string, std::string> Files() const;
  // A relative path of the parts.
  std::u16string Rel(std::initializer_list<std::u16string> parts) const;

  // The separator, and the drop folder "in" and library "lib" with one at the end.
  std::u16string sep_, source_, library_;
};

}  // namespace tomeshift::testing
