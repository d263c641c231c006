// What the program keeps about its own work between runs: the per-user state
// folder and files that only ever grow, a record at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tomeshift::fs {

// The per-user state folder, with a separator at its end: Linux
// $XDG_STATE_HOME/tomeshift, else ~/.local/state/tomeshift; Windows
// %LOCALAPPDATA%\Tomeshift. Empty when the system tells none. Not created.
std::u16string StateFolder();

// The path made absolute against the current folder; an absolute one as it
// is.
std::u16string FullPath(const std::u16string& path);
// Whether the entry at path is a link itself (Windows: a reparse point);
// false when it is anything else or missing.
bool IsLink(const std::u16string& path);
// Whether the entry at path, not followed if it is a link, is no link, is
// this user's own, and nobody else may write to it (Windows: no entry of its
// access list lets a group of other users write).
bool IsOwnAndPrivate(const std::u16string& path);

// The whole file, read while others may write to it; false when it cannot be
// read.
[[nodiscard]] bool ReadWholeFile(const std::u16string& path, std::string& bytes);

// A file written only at its end, one write of the system per Append, from
// several threads at once: appends never mix. A killed process leaves every
// Append that returned; one it was killed in may be cut off, on Linux at a
// multiple of the page size (4096 bytes) from the file's start. Sync makes
// them durable.
class AppendOnlyFile {
 public:
  AppendOnlyFile();
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Creates the file; fails when anything has the name.
  [[nodiscard]] bool Create(const std::u16string& path);
  // Opens a file that is there.
  [[nodiscard]] bool OpenExisting(const std::u16string& path);
  [[nodiscard]] bool Append(std::string_view bytes);
  [[nodiscard]] Error Sync();
  // The file system it lies on, as MakeDurable's flushedWhole names them;
  // 0 where unknown.
  std::uint64_t Volume() const;
  // Takes the file for this process alone among those that ask, without
  // waiting; let go on Close and when the process ends, however it ends.
  // Readers are never kept out.
  [[nodiscard]] bool TryLock();
  void Close();
  bool IsOpen() const { return handle_ != kClosed; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

}  // namespace tomeshift::fs
