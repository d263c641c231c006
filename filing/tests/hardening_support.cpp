/*
 * Builds FB2 text for tests and takes in-memory snapshots of a folder tree that can be compared.
 * ReadTree walks a root and fills in file contents through ReadWhole; Differences then sets a
 * snapshot from before an action against one from after it. FilesBelow and IsTemporaryName deal in
 * paths and read no content.
 */
#include "filing/tests/hardening_support.h"

#include <fstream>
#include <system_error>

#include "testing/test_support.h"

namespace tomeshift::hardening {

namespace stdfs = std::filesystem;
using testing::Utf8;

// The arguments go in unescaped, so markup characters in them become part of the XML.
std::string Fb2(std::u16string_view first, std::u16string_view last, std::u16string_view title,
                std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook><description><title-info>\n"
         "<author><first-name>" +
         Utf8(first) + "</first-name><last-name>" + Utf8(last) +
         "</last-name></author>\n<book-title>" + Utf8(title) +
         "</book-title>\n</title-info>"
         "</description><body><p>" +
         std::string(body) + "</p></body></FictionBook>\n";
}

std::optional<std::string> ReadWhole(const stdfs::path& path) {
  // Opened at the end so that tellg gives the size; binary mode keeps that size equal to the bytes
  // read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // An empty file passes and gives an empty string; one that shrank after its size was taken fails
  // here.
  if (!in) return std::nullopt;
  return bytes;
}

Tree ReadTree(const stdfs::path& root) {
  Tree tree;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(root, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    TreeEntry entry;
    entry.folder = it->is_directory();
    // The marker keeps an unreadable file in the tree, so losing access to it shows as changed,
    // not removed.
    if (!entry.folder) entry.content = ReadWhole(it->path()).value_or("<unreadable>");
    tree[stdfs::relative(it->path(), root).u16string()] = std::move(entry);
  }
  return tree;
}

// The order is that of the directory iteration, which is unspecified.
std::vector<stdfs::path> FilesBelow(const stdfs::path& root) {
  std::vector<stdfs::path> files;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(root, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error))
    if (!it->is_directory()) files.push_back(it->path());
  return files;
}

bool IsTemporaryName(const stdfs::path& path) {
  // ".tomeshift-<pid>-<counter>.part" (Linux) or ".tmp" (Windows), exactly.
  const std::u16string name = path.filename().u16string();
  const std::u16string prefix = u".tomeshift-";
  if (name.rfind(prefix, 0) != 0) return false;
  // The prefix itself begins with a dot, so one is found and substr cannot throw.
  const auto dot = name.rfind(u'.');
  const std::u16string end = name.substr(dot);
  if (dot <= prefix.size() || (end != u".part" && end != u".tmp")) return false;
  const std::u16string middle = name.substr(prefix.size(), dot - prefix.size());
  const auto dash = middle.find(u'-');
  // For .tomeshift-12-3.part the middle is 12-3 with its dash at 2. Middles such as -3, 12- and
  // 123 fail here; 1-2-3 fails below at its second dash.
  if (dash == 0 || dash == std::u16string::npos || dash + 1 == middle.size()) return false;
  for (std::size_t i = 0; i < middle.size(); ++i)
    if (i != dash && (middle[i] < u'0' || middle[i] > u'9')) return false;
  return true;
}

std::string Differences(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, entry] : before) {
    const auto it = after.find(path);
    if (it == after.end())
      out += "removed: " + Utf8(path) + "\n";
    else if (!(it->second == entry))
      out += "changed: " + Utf8(path) + "\n";
  }
  for (const auto& [path, entry] : after)
    if (!before.count(path)) out += "created: " + Utf8(path) + "\n";
  return out;
}

}  // namespace tomeshift::hardening
