/*
 * Reads the arguments left to right in one pass and only then checks whether the chosen modes and
 * paths go together. A malformed argument ends the pass at once with problem set. Conflicts wait
 * for the full list, so the order of the options does not matter to them, and help or version
 * skips that check.
 */
#include "shell/command_line.h"

#include "platform/fs.h"

namespace tomeshift {

const std::u16string kFileUsage =
    u"usage: tomeshift-file [--library DIR] [--to-misc] [--delete-original] [--] PATH...\n"
    u"       tomeshift-file --census [--library DIR]\n"
    u"       tomeshift-file --drops [--library DIR]\n"
    u"       tomeshift-file --undo [ID] [--library DIR]\n"
    u"       tomeshift-file --version | --help\n"
    u"Files each book as a drop on the Tomeshift window would and prints one line per item;\n"
    u"--census prints the library's status line, --drops lists the drops that can be undone\n"
    u"and --undo undoes the last one or the one named. Without --library the stored library\n"
    u"is used. Paths after -- may begin with \"-\".";

namespace {

// The options that only switch something on.
constexpr struct {
  const char16_t* name;
  bool FileCommandLine::*flag;
} kSwitches[] = {
    {u"--census", &FileCommandLine::census},
    {u"--to-misc", &FileCommandLine::toMisc},
    {u"--delete-original", &FileCommandLine::deleteOriginal},
    {u"--drops", &FileCommandLine::listDrops},
    {u"--version", &FileCommandLine::version},
    {u"-h", &FileCommandLine::help},
    {u"--help", &FileCommandLine::help},
    {u"-?", &FileCommandLine::help},
};

bool IsOption(const std::u16string& arg) { return arg.size() > 1 && arg[0] == u'-'; }

// Windows' own way to ask; elsewhere "/?" is a path like any other.
bool IsSlashHelp(const std::u16string& arg) { return arg == u"/?" && fs::Separator() == u'\\'; }

// Works on its own copy, so whatever was parsed before the problem is returned with it.
FileCommandLine Problem(FileCommandLine parsed, std::u16string problem) {
  parsed.problem = std::move(problem);
  return parsed;
}

// The combinations that make no sense, once every argument is read.
std::u16string Conflict(const FileCommandLine& c) {
  // Each flag adds 0 or 1: --census with --drops gives 2 and is refused, while 0 means plain
  // filing, which needs a path.
  const int modes = c.census + c.undo + c.listDrops;
  if (modes > 1) return u"--census, --drops and --undo go alone";
  if (modes == 1 && (!c.paths.empty() || c.toMisc || c.deleteOriginal))
    return c.census ? u"--census takes no books"
           : c.undo ? u"--undo takes no books"
                    : u"--drops takes no books";
  if (modes == 0 && c.paths.empty()) return u"no books given";
  return {};
}

}  // namespace

FileCommandLine ParseFileCommandLine(const std::vector<std::u16string>& args) {
  FileCommandLine parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    if (optionsEnded || (!IsOption(arg) && !IsSlashHelp(arg))) {
      parsed.paths.push_back(arg);
      continue;
    }
    // Only the first "--" gets here; a second one is taken above as a path.
    if (arg == u"--") {
      optionsEnded = true;
    } else if (IsSlashHelp(arg)) {
      parsed.help = true;
    } else if (arg == u"--library") {
      // Stepping i first keeps the folder from being read again as a path; the bounds test must
      // come before args[i].
      if (++i == args.size() || args[i].empty())
        return Problem(parsed, u"--library needs a folder");
      if (!fs::IsAbsolutePath(args[i])) return Problem(parsed, u"--library needs a full path");
      parsed.library = fs::WithTrailingSeparator(args[i]);
    } else if (arg == u"--undo") {
      // With "--undo 7" the loop also steps past the 7, which would otherwise land in paths and be
      // refused by Conflict.
      parsed.undo = true;
      // The drop's id, when one follows that is no option.
      if (i + 1 < args.size() && !IsOption(args[i + 1])) parsed.undoId = args[++i];
    } else {
      bool known = false;
      for (const auto& option : kSwitches) {
        if (arg != option.name) continue;
        parsed.*option.flag = true;
        known = true;
      }
      // An unknown option is an error even after --help, which is weighed only once the loop ends.
      if (!known) return Problem(parsed, u"unknown option " + arg);
    }
  }
  // Asked for help or the version, nothing else counts.
  if (parsed.help || parsed.version) return parsed;
  return Problem(parsed, Conflict(parsed));
}

}  // namespace tomeshift
