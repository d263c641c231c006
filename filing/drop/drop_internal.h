// The drop pipeline with its walk of folders left out: every item is taken
// as a book. Inside filing/ only.
#pragma once

#include "filing/drop/drop.h"

namespace tomeshift {

DropSummary FileItems(const std::vector<std::u16string>& items, const std::u16string& libraryRoot,
                      DropOptions options, DropSink& sink, const std::atomic<bool>& stop,
                      DropTuning tuning, bool walk, DropJournal* journal);

}  // namespace tomeshift
