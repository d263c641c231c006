// Any bytes as a drop's journal, through the reader and the undo's plan: as
// they come, and with each line signed again (a checksum is what a mutation
// almost never gets right, so the records behind it are reached too).
// Whatever comes in: no crash, no hang, no undefined behaviour, and a plan
// only of paths the drop could have acted on: copies and folders below the
// journalled library, renames within a book's own folder.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filing/journal/drop_journal.h"
#include "filing/journal/undo_drop.h"
#include "filing/naming/paths.h"
#include "platform/fs.h"

namespace {

using namespace tomeshift;

void Require(bool ok, const char* rule) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", rule);
  std::abort();
}

bool Below(const std::u16string& path, const std::u16string& library) {
  return path.size() > library.size() && path.compare(0, library.size(), library) == 0 &&
         path.find(u"/../") == std::u16string::npos && !path.ends_with(u"/..");
}

// Each line's last field replaced by the checksum of what comes before it.
std::string Signed(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (const std::size_t tab = line.rfind('\t'); tab != std::string::npos) {
      line.resize(tab);
      char sum[16];
      std::snprintf(
          sum, sizeof sum, "\t%08lx",
          crc32(0, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
      line += sum;
    }
    out += line;
    if (end < bytes.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

void Check(const std::string& bytes) {
  JournalledDrop drop;
  if (ParseJournal(bytes, u"", drop) != JournalState::Read) return;
  // Read once, read the same again.
  JournalledDrop again;
  Require(ParseJournal(bytes, u"", again) == JournalState::Read, "read differently twice");
  Require(again.books.size() == drop.books.size(), "books counted differently twice");
  // Read for a listing, without the books' paths: the same drop.
  JournalledDrop listed;
  Require(ParseJournal(bytes, u"", listed, false) == JournalState::Read, "listed as unreadable");
  Require(listed.books.size() == drop.books.size() && listed.undone == drop.undone,
          "listed as another drop");
  UndoPlan plan;
  if (!PlanUndo(drop, plan)) return;
  Require(plan.books.size() == drop.books.size(), "a book left out of the plan");
  Require(plan.folders.size() == drop.folders.size(), "a folder left out of the plan");
  const std::u16string& library = drop.library;
  Require(fs::IsAbsolutePath(library) && EndsWithSeparator(library), "library not a full folder");
  for (const std::u16string& folder : plan.folders)
    Require(folder == fs::WithoutTrailingSeparator(library) || Below(folder, library),
            "a folder outside the library");
  for (const JournalledBook* book : plan.books) {
    Require(fs::IsAbsolutePath(book->own), "a book's path not absolute");
    if (book->copied) Require(Below(book->copy, library), "a copy outside the library");
    if (book->copyTried) Require(Below(book->copyTarget, library), "a copy tried outside");
    // In its own folder, or into the library: a book moved in.
    if (book->renamed)
      Require(FolderOfPath(book->renamedTo) == FolderOfPath(book->own) ||
                  Below(book->renamedTo, library),
              "a rename out of the book's folder");
    if (!book->renamedBefore.empty())
      Require(FolderOfPath(book->renamedBefore) == FolderOfPath(book->own) ||
                  Below(book->renamedBefore, library),
              "a first rename out of the book's folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes);
  Check(Signed(bytes));
  return 0;
}
