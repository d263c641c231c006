/*
 * Checks how a path string is split into folder, name and extension, and how it is unrolled into
 * the chain of folders leading down to it. One table feeds the splitting functions together, so
 * its rows also prove that folder plus name gives back the path. The rows are built from the
 * platform's separator. Extra rows cover Windows, where both slashes separate, and other systems,
 * where a backslash is an ordinary character.
 */
#include "filing/naming/paths.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::Utf8;

// Taken from the separator and not from a preprocessor macro, so both branches of the tables below
// are compiled on each platform.
const bool kWindows = fs::Separator() == u'\\';

// The folder keeps its closing separator and the extension has no dot. A path that ends in a
// separator has an empty name.
struct PartsCase {
  std::u16string path, folder, name, extension;
  bool endsWithSeparator = false;
};

std::vector<PartsCase> PartsCases() {
  const std::u16string s(1, fs::Separator());
  const std::u16string books = s + u"books" + s;
  // The extension starts after the last dot of the name alone: a.b.c gives c, .fb2 gives fb2 and
  // enddot. gives nothing. The dot in my.books stands before the last separator and does not
  // count.
  std::vector<PartsCase> cases = {
      {.path = books + u"a.fb2", .folder = books, .name = u"a.fb2", .extension = u"fb2"},
      {.path = books + u"a.b.c", .folder = books, .name = u"a.b.c", .extension = u"c"},
      {.path = books + u".fb2", .folder = books, .name = u".fb2", .extension = u"fb2"},
      {.path = books + u"noext", .folder = books, .name = u"noext", .extension = u""},
      {.path = books + u"enddot.", .folder = books, .name = u"enddot.", .extension = u""},
      {.path = s + u"my.books" + s + u"noext",
       .folder = s + u"my.books" + s,
       .name = u"noext",
       .extension = u""},
      {.path = u"bare.fb2", .folder = u"", .name = u"bare.fb2", .extension = u"fb2"},
      {.path = u"bare", .folder = u"", .name = u"bare", .extension = u""},
      {.path = u"", .folder = u"", .name = u"", .extension = u""},
      // A folder's path: no name, and a dot in the folder is no extension.
      {.path = books, .folder = books, .name = u"", .extension = u"", .endsWithSeparator = true},
      {.path = s + u"my.books" + s,
       .folder = s + u"my.books" + s,
       .name = u"",
       .extension = u"",
       .endsWithSeparator = true},
      {.path = s + u"books", .folder = s, .name = u"books", .extension = u""},
      {.path = s, .folder = s, .name = u"", .extension = u"", .endsWithSeparator = true},
  };
  if (kWindows) {
    // Windows takes either separator, also both in one path.
    cases.push_back({.path = u"C:\\",
                     .folder = u"C:\\",
                     .name = u"",
                     .extension = u"",
                     .endsWithSeparator = true});
    // The last separator of either kind ends the folder. Here that is the slash at index 8, so the
    // name starts at index 9.
    cases.push_back({.path = u"C:\\books/a.fb2",
                     .folder = u"C:\\books/",
                     .name = u"a.fb2",
                     .extension = u"fb2"});
    cases.push_back({.path = u"C:/my.books\\noext",
                     .folder = u"C:/my.books\\",
                     .name = u"noext",
                     .extension = u""});
    // The dot stands before the backslash, so z has no extension. A split that looked for the
    // slash only would give y\z.
    cases.push_back({.path = u"C:/x.y\\z", .folder = u"C:/x.y\\", .name = u"z", .extension = u""});
    cases.push_back({.path = u"C:\\books/",
                     .folder = u"C:\\books/",
                     .name = u"",
                     .extension = u"",
                     .endsWithSeparator = true});
  } else {
    // Elsewhere a backslash is part of a name.
    cases.push_back({.path = u"/books/a\\b.fb2",
                     .folder = u"/books/",
                     .name = u"a\\b.fb2",
                     .extension = u"fb2"});
    // The same tail as in the Windows row above gives the opposite result: the name runs from the
    // slash to the end, and its last dot yields the extension y\z.
    cases.push_back({.path = u"/x.y\\z", .folder = u"/", .name = u"x.y\\z", .extension = u"y\\z"});
    // The closing backslash belongs to the name, so endsWithSeparator stays false.
    cases.push_back({.path = u"/books\\", .folder = u"/", .name = u"books\\", .extension = u""});
  }
  return cases;
}

TEST(PathsTest, FolderNameAndExtension) {
  for (const PartsCase& c : PartsCases()) {
    EXPECT_EQ(FolderOfPath(c.path), c.folder) << Utf8(c.path);
    EXPECT_EQ(NameOfPath(c.path), c.name) << Utf8(c.path);
    EXPECT_EQ(ExtensionOfPath(c.path), c.extension) << Utf8(c.path);
    EXPECT_EQ(EndsWithSeparator(c.path), c.endsWithSeparator) << Utf8(c.path);
    // Both functions must cut at the same point, so that no character is lost or doubled.
    EXPECT_EQ(FolderOfPath(c.path) + NameOfPath(c.path), c.path) << Utf8(c.path);
  }
}

// PathsDownTo lists the non-empty prefixes that end just before a separator, shortest first, and
// then the whole path. A closing separator therefore adds an entry: /a/ gives /a and /a/. The root
// is listed only when it is the whole path.
TEST(PathsTest, PathsDownToEachFolder) {
  const std::u16string s(1, fs::Separator());
  struct Case {
    std::u16string path;
    std::vector<std::u16string> down;
  };
  std::vector<Case> cases = {
      {.path = u"", .down = {}},
      {.path = u"a", .down = {u"a"}},
      {.path = s, .down = {s}},
      {.path = s + u"a", .down = {s + u"a"}},
      {.path = s + u"a" + s + u"b", .down = {s + u"a", s + u"a" + s + u"b"}},
      {.path = s + u"a" + s, .down = {s + u"a", s + u"a" + s}},
      {.path = u"a" + s + u"b", .down = {u"a", u"a" + s + u"b"}},
  };
  if (kWindows) {
    // The drive comes out as C: without its separator, by the same rule as the other prefixes.
    cases.push_back({.path = u"C:\\x/y", .down = {u"C:", u"C:\\x", u"C:\\x/y"}});
  } else {
    cases.push_back({.path = u"/a\\b/c", .down = {u"/a\\b", u"/a\\b/c"}});
  }
  for (const Case& c : cases) EXPECT_EQ(PathsDownTo(c.path), c.down) << Utf8(c.path);
}

}  // namespace
}  // namespace tomeshift
