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

#include "filing/drop/file_book.h"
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

// The files below root (recursive), by full path.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& root);

// Names of entries left by an unfinished copy.
bool IsTemporaryName(const std::filesystem::path& path);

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
