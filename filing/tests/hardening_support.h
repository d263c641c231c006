// Shared by the hardening tests of filing: books made to order and a view of
// a folder tree that tells what a filing changed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filing/tests/book_making.h"

namespace tomeshift::hardening {

// An FB2 book in UTF-8 whose header names the author and the title.
std::string Fb2(std::u16string_view first, std::u16string_view last, std::u16string_view title,
                std::string_view body);

struct TreeEntry {
  bool folder = false;
  std::string content;  // files only
  bool operator==(const TreeEntry&) const = default;
};
// The whole file in one read; nullopt when it cannot be read.
std::optional<std::string> ReadWhole(const std::filesystem::path& path);

// Every entry below root by its path relative to root; links are not followed.
using Tree = std::map<std::u16string, TreeEntry>;
Tree ReadTree(const std::filesystem::path& root);

// The files below root (recursive), by full path.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& root);

// Names of entries left by an unfinished copy.
bool IsTemporaryName(const std::filesystem::path& path);

// One line per difference, empty when the trees are equal.
std::string Differences(const Tree& before, const Tree& after);

}  // namespace tomeshift::hardening
