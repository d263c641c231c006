/*
 * Turns the outcome of an undo, and the list of kept drops, into text and exit codes. On the
 * command line, UndoDrop reports through a callback that prints each line as it arrives, and a
 * refusal is worded afterwards on the error stream. The window gets only a Russian sentence for a
 * refusal and has to show it itself. No state outlives a call.
 */
#include "shell/undo_command.h"

#include "platform/console.h"
#include "platform/state_files.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

std::u16string RefusalText(UndoRefusal refusal) {
  switch (refusal) {
    case UndoRefusal::None: break;
    case UndoRefusal::NoState: return u"no state folder to keep drops in";
    case UndoRefusal::NoDrop: return u"no drop left to undo";
    case UndoRefusal::UnknownDrop: return u"no such drop is kept";
    case UndoRefusal::AlreadyUndone: return u"that drop was undone already";
    case UndoRefusal::Running: return u"that drop is still being filed or undone";
    case UndoRefusal::Damaged: return u"the drop's journal is cut short or edited: nothing undone";
    case UndoRefusal::UnknownVersion:
      return u"the drop's journal comes from an unknown version: nothing undone";
    case UndoRefusal::NotOwn:
      return u"the state folder or the drop's journal is not yours alone: nothing undone";
  }
  // Reached for None, which has no wording, so an empty string means there was no refusal.
  return {};
}

// Looks into kept.drop only when the journal was read. Undone is tested before ended, so a drop
// that was cut short and later taken back shows as "undone".
std::u16string StateText(const KeptDrop& kept) {
  switch (kept.state) {
    case JournalState::Read: break;
    case JournalState::Unreadable: return u"unreadable";
    case JournalState::Damaged: return u"damaged";
    case JournalState::UnknownVersion: return u"unknown version";
  }
  if (kept.drop.undone) return u"undone";
  return kept.drop.ended ? u"not undone" : u"not undone, cut short";
}

}  // namespace

int UndoFromCommandLine(const std::u16string& id) {
  bool allBack = true;
  const std::atomic<bool> never{false};
  const UndoRefusal refusal = UndoDrop(
      fs::StateFolder(), id,
      [&](const UndoLine& line) {
        console::WriteOut(line.text);
        // Once false it stays false: one kept book among ten makes the exit code 1, even if the
        // other nine went back.
        allBack = allBack && !line.failed && !line.kept;
      },
      {}, never);
  if (refusal != UndoRefusal::None) {
    console::WriteError(u"tomeshift-file: " + RefusalText(refusal));
    return 1;
  }
  return allBack ? 0 : 1;
}

int ListDrops() {
  for (const KeptDrop& kept : KeptDrops(fs::StateFolder(), false)) {
    std::u16string line = kept.id;
    // Other states print just the id and the state, such as the id followed by "damaged".
    if (kept.state == JournalState::Read)
      line += u"  " + UtcTimeText(kept.drop.time) + u"  " + kept.drop.library + u"  " +
              Decimal(static_cast<std::int64_t>(kept.drop.books.size())) + u" items";
    console::WriteOut(line + u"  " + StateText(kept));
  }
  // An empty list or an unreadable journal still counts as success.
  return 0;
}

std::u16string UndoRefusalLine(UndoRefusal refusal) {
  switch (refusal) {
    case UndoRefusal::None: break;
    // These three share one answer, that there is nothing to undo.
    case UndoRefusal::NoState:
    case UndoRefusal::NoDrop:
    case UndoRefusal::UnknownDrop: return u"Отмена: отменять нечего";
    case UndoRefusal::AlreadyUndone: return u"Отмена: сброс уже отменён";
    case UndoRefusal::Running: return u"Отмена: сброс ещё выполняется";
    case UndoRefusal::Damaged:
      return u"Отмена не выполнена: журнал сброса повреждён, ничего не изменено";
    case UndoRefusal::UnknownVersion:
      return u"Отмена не выполнена: журнал записан другой версией, ничего не изменено";
    case UndoRefusal::NotOwn:
      return u"Отмена не выполнена: журнал сброса доступен другим для записи, ничего не изменено";
  }
  return {};
}

}  // namespace tomeshift
