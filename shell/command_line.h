// The arguments of tomeshift-file, parsed into what the run is asked to do.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

struct FileCommandLine {
  // -h, --help, -? (and /? on Windows): the usage on standard output.
  bool help = false;
  bool version = false;
  // Not empty on a usage error: what was wrong, said before the usage.
  std::u16string problem{};

  bool census = false;
  bool toMisc = false;
  bool deleteOriginal = false;
  // --undo [ID]: the last drop, or the one named.
  bool undo = false;
  std::u16string undoId{};
  // --drops: the drops that can be undone.
  bool listDrops = false;
  // Given with --library: a full path ending with the separator. Empty when
  // the stored library is meant.
  std::u16string library{};
  // The books and folders to file, in order.
  std::vector<std::u16string> paths{};
};

// The usage, several lines without a final line end.
extern const std::u16string kFileUsage;

// Parses the arguments after the program name. A lone "-" is a path; any
// other argument beginning with "-" before "--" is an option.
FileCommandLine ParseFileCommandLine(const std::vector<std::u16string>& args);

}  // namespace tomeshift
