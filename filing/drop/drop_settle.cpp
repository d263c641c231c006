// The settle: the records of the steps a batch's books took written to the
// drop's journal with one append, then the batch's copies made durable with
// one flush (and the journal with them), then the batch's originals deleted,
// each only while it is still the very file that was copied; and each line
// handed on once its book's fate is final.
#include <string>
#include <vector>

#include "filing/drop/drop_pipeline.h"
#include "filing/naming/paths.h"
#include "platform/fs.h"

namespace tomeshift::pipeline {

namespace {

constexpr std::u16string_view kJournalNotWritten = u"оригинал не удалён: журнал сброса не записан";
// Bytes of records held at most before they are written without a flush.
constexpr std::size_t kStepsHeld = 256 * 1024;

}  // namespace

void Finish(Item& item) {
  DropLine& out = item.out;
  if (out.folderWithoutBooks) {
    out.text = NoBooksLine(out.result.path);
    // Shown as nothing filed, though nothing failed.
    out.failed = true;
    return;
  }
  if (out.result.filed && out.result.reason.empty()) out.result.reason = std::move(item.note);
  out.text = ListLine(out.result);
  out.failed = !out.result.Complete() && !out.result.companion;
}

void Drop::Settle() {
  // The batch being filled, and the one flushed whose originals wait to go.
  std::vector<Item> batch, flushed;
  // Records of the steps the books so far took, not yet written.
  JournalSteps steps;
  std::vector<fs::Error> flushErrors;
  std::size_t held = 0, flushedHeld = 0;
  enum class Batches { Unknown, Yes, No } batches = Batches::Unknown;
  const auto flush = [&] {
    std::vector<std::u16string> copies;
    std::vector<DropJournal::Original> originals;
    for (const Item& item : batch)
      if (item.held) {
        copies.push_back(item.out.result.copyPath);
        if (item.out.result.copy != FilingResult::Copy::MovedIn)
          originals.push_back({item.number, &item.out.result.path});
      }
    // Without its journal on the disk, no original of the batch may go; on
    // the copies' file system their one flush takes it along.
    if (!copies.empty()) journal.BeforeFlush(steps, originals);
    std::vector<std::uint64_t> flushedWhole;
    flushErrors = fs::MakeDurable(copies, &flushedWhole);
    if (!copies.empty())
      if (const fs::Error error = journal.AfterFlush(flushedWhole); error != fs::Error::None)
        for (fs::Error& e : flushErrors)
          if (e == fs::Error::None) e = error;
    flushed = std::move(batch);
    flushedHeld = held;
    batch.clear();
    held = 0;
  };
  // Whether a rename keeps a file's index, asked once a folder.
  std::u16string indexFolder;
  bool indexesSurvive = true;
  const auto deleteFlushed = [&] {
    std::size_t next = 0;
    for (Item& item : flushed) {
      if (item.held) {
        FilingResult& result = item.out.result;
        const fs::Error error = flushErrors[next++];
        if (const std::u16string folder = FolderOfPath(result.path); folder != indexFolder) {
          indexFolder = folder;
          indexesSurvive = fs::IndexesSurviveRename(folder);
        }
        // A deletion the journal may not know of could not be taken back.
        // A book moved in has no original to go, and a move a crash undid
        // leaves it under its name in its folder, where an undo looks too:
        // its flush keeps no book safe, and one refused (Windows: the file
        // held open by another) changes nothing of its fate.
        const bool movedIn = result.copy == FilingResult::Copy::MovedIn;
        const std::u16string why =
            movedIn                    ? std::u16string()
            : error != fs::Error::None ? steps::WithCause(u"оригинал не удалён", error)
            : journal.Failed()         ? std::u16string(kJournalNotWritten)
                                       : steps::DeleteOriginal(result, item.copied, indexesSurvive);
        if (!why.empty()) result.reason = result.reason.empty() ? why : result.reason + u"; " + why;
        // Gone from its place, as an original deleted is.
        if (movedIn) result.originalDeleted = true;
      }
      Finish(item);
      lines.Push(std::move(item.out));
    }
    flushed.clear();
    heldSettled.Raise(flushedHeld);
    flushedHeld = 0;
  };
  std::deque<Item> taken;
  // How often the settle looks for copies when nothing wakes it.
  constexpr std::int64_t kLookNanoseconds = 10'000'000;
  while (copied.TakeFor(taken, kLookNanoseconds)) {
    for (; !taken.empty(); taken.pop_front()) {
      Item& item = taken.front();
      steps.Add(std::move(item.steps));
      // Where no flush takes them along soon (no original goes), written
      // now and then.
      if (steps.Size() >= kStepsHeld) journal.Write(steps);
      if (batch.empty() && flushed.empty() && !item.held) {
        Finish(item);
        lines.Push(std::move(item.out));
        continue;
      }
      if (item.held) {
        ++held;
        // The library's volume decides: asked once, and only when originals go.
        if (batches == Batches::Unknown)
          batches = fs::FlushesInBatches(libraryRoot) ? Batches::Yes : Batches::No;
      }
      batch.push_back(std::move(item));
      if (!batch.back().held) continue;
      if (batches == Batches::No) {
        // Each copy is flushed on its own anyway: settled at once.
        deleteFlushed();
        flush();
        deleteFlushed();
      } else if (held >= tuning.batch) {
        // The batch flushed before goes now that this one is copied; this
        // one is flushed while the next is copied, where that hinders nobody.
        deleteFlushed();
        flush();
        if (!tuning.flushBesideCopies) deleteFlushed();
      }
    }
  }
  deleteFlushed();
  if (!batch.empty()) {
    flush();
    deleteFlushed();
  }
  journal.Write(steps);
  // Here rather than at the journal's end, on the caller's thread (a
  // window's): listing the state folder may take a while.
  journal.Prune();
  lines.Close();
}

}  // namespace tomeshift::pipeline
