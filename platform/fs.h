// File system service: the only way the core touches files and folders.
// Paths are UTF-16; each backend converts at its edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomeshift::fs {

// The separator this host puts into the paths it builds.
char16_t Separator();
// Whether c separates path components on this host.
bool IsSeparator(char16_t c);
bool IsAbsolutePath(const std::u16string& path);
// The path ending with a separator, the host's own when one is added; an
// empty path stays empty.
inline std::u16string WithTrailingSeparator(std::u16string path) {
  if (!path.empty() && !IsSeparator(path.back())) path += Separator();
  return path;
}
// The path without the separators at its end; a root keeps its own ("/",
// "C:\").
std::u16string WithoutTrailingSeparator(std::u16string path);

// Length of one file name as the host's name limit counts it
// (UTF-16 code units on Windows, UTF-8 bytes on Linux).
std::size_t NameLength(const std::u16string& name);
inline constexpr std::size_t kMaxNameLength = 255;

// Why a call failed, told apart the same way on every host.
enum class Error {
  None,
  Missing,       // no such file or folder
  NoSpace,       // the volume or the quota is full
  ReadOnly,      // a read-only volume
  AccessDenied,  // no rights
  NameRefused,   // a name or a path this volume does not take
  Busy,          // held by another program
  Changed,       // the file changed while it was copied
  Corrupt,       // read back, the copy was not its book
  Other,
  TooManyOpen,  // the process may open no more files now
};
// What a call came to: None when it did what it was asked, else why not.
struct [[nodiscard]] Outcome {
  Error error = Error::None;
  explicit operator bool() const { return error == Error::None; }
};

// Who a file is, and what it was when asked: a file that is written to or
// replaced under the same name shows another stamp.
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t size = -1;
  // Nanoseconds since 1970 (UTC).
  std::int64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file a path names now, links followed.
Outcome StampOf(const std::u16string& path, FileStamp& stamp);
// A file's stamp and the time its entry last changed (Linux: its ctime;
// Windows: its change time), which a rename back or a write also moves. Two
// identities are equal only for one file that nobody touched in between.
struct FileIdentity {
  FileStamp stamp;
  std::int64_t changed = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The time now, as FileStamp::modified counts it.
std::int64_t Now();

enum class EntryKind { Missing, File, Folder, Other };
// Follows links: a link to a folder is a folder. With readOnly, also tells
// whether the entry is read-only, from the same query.
[[nodiscard]] EntryKind KindOf(const std::u16string& path, bool* readOnly = nullptr);

// True when both paths name one and the same file (hard links, case
// variants on Windows); false when either is missing.
[[nodiscard]] bool IsSameFile(const std::u16string& a, const std::u16string& b);

enum class MoveResult { Moved, TargetExists, Failed };
// A MoveResult with why it failed (None unless Failed).
struct [[nodiscard]] MoveOutcome {
  MoveResult result = MoveResult::Failed;
  Error error = Error::None;
  constexpr operator MoveResult() const { return result; }
};
// Renames without ever replacing an existing entry, also where the volume
// has no rename of its own that refuses to replace: the name is then
// claimed by creating it exclusively, and the file renamed over that claim.
// Each claim holds a mark of its own (the boot it was made in and the name
// of a file of the program's own, ".tomeshift-<pid>-<n>-<hash>.part", whose
// hash is that of the claimed name: the temporary renamed over it, or an
// empty file made first and removed once the rename is done). A claim left
// by a crash is found by that file and known by its mark.
MoveOutcome RenameNoReplace(const std::u16string& from, const std::u16string& to);

// Whether RenameNoReplace may tell Moved for a rename onto another name of
// the very same file (a case variant, a path spelled another way), having
// moved nothing. Linux refuses every such rename as onto an existing name.
bool RenameMayLandOnItself();

// Creates exactly one folder; fails when it exists or its parent is missing.
Outcome CreateFolder(const std::u16string& path);

enum class CopyResult { Copied, TargetExists, Failed };
// A CopyResult with why it failed (None unless Failed), and, once Copied,
// who the copy is as it stood once made, where the copy could tell without
// asking again (Linux, a copy through an unnamed file).
struct [[nodiscard]] CopyOutcome {
  constexpr CopyOutcome(CopyResult copied = CopyResult::Failed, Error why = Error::None)
      : result(copied), error(why) {}
  CopyResult result;
  Error error;
  std::optional<FileIdentity> made;
  constexpr operator CopyResult() const { return result; }
};
// How CopyFileWhole treats an existing target, and whether it flushes the copy.
struct CopyOptions {
  bool replace = false;
  bool durable = true;
};
// Copies a file so that `to` is either the whole copy or untouched: the bytes
// go to a temporary name in the target folder first. The copy keeps the
// source's modification time. Without replace an existing `to` is kept
// and TargetExists returned, on every volume. A source whose stamp changes
// while it is copied gives no copy: Failed with Changed. With durable the
// copy's bytes are flushed to the disk before it takes its name (Linux
// fsync, Windows FlushFileBuffers); the folder that holds the name is not
// flushed, so a crash may still leave the name out. Without, the system
// writes the copy back in its own time, which makes a copy several times
// cheaper. Originals go only once MakeDurable has flushed their copies.
CopyOutcome CopyFileWhole(const std::u16string& from, const std::u16string& to,
                          CopyOptions options);

// Makes finished copies durable, as they must be before their originals are
// deleted. Linux flushes each file system they lie on once (syncfs: the
// copies and their names with everything else), and on FUSE volumes each
// copy and its folder. Windows flushes each copy (FlushFileBuffers on the
// file), never its folder. For each copy, None or why it may not be on the
// disk. flushedWhole: the file systems flushed whole, which took every file
// on them along.
[[nodiscard]] std::vector<Error> MakeDurable(const std::vector<std::u16string>& copies,
                                             std::vector<std::uint64_t>* flushedWhole = nullptr);
// Whether copies into folder are best made durable together, a batch at a
// time. Not on FUSE volumes: syncfs does not reach their drivers, so each
// copy is flushed on its own anyway, and originals held for a batch only
// crowd the folder, where every lookup scans the whole listing.
bool FlushesInBatches(const std::u16string& folder);

// Whether a file held open stands in nobody's way. Linux lets others write
// to, rename and delete a file while it is read; Windows refuses them a
// book held for reading, a reader a copy held for its flush, and keeps a
// file deleted meanwhile until its last handle goes. Books are read ahead,
// and batches flushed beside the next one's copies, only where nobody is
// hindered.
bool OpenFilesHinderNobody();
// How many more files this process may open now before the system's limit
// for it refuses (a large number where there is no such limit).
std::size_t OpenFileRoom();

// Removes the entry itself: a link goes, never what it points to. A
// read-only file is made writable first where the host needs that.
Outcome RemoveFile(const std::u16string& path);

class FolderHandle;

// A file opened for sequential reading; others may read it meanwhile, and
// rename or delete it. Opening never blocks, whatever the path names.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Never creates the file; fails on folders and on anything but a regular
  // file. Windows: fails with Busy while another program has it open for
  // writing.
  Outcome Open(const std::u16string& path);
  // Bytes read into buffer; 0 at the end of the file or on an error.
  [[nodiscard]] std::size_t Read(void* buffer, std::size_t size);
  // Whether a read has failed since the file was opened.
  bool ReadFailed() const { return readFailed_; }
  // What the file was when it was opened.
  const FileStamp& Stamp() const { return stamp_; }
  // How many names the file had when it was opened; 0 where the host did
  // not tell.
  std::uint32_t Links() const { return links_; }
  // Size in bytes, -1 when unknown.
  std::int64_t Size() const;
  // Moves the read position to offset bytes from the start.
  [[nodiscard]] bool Seek(std::int64_t offset);
  // Up to size bytes from offset into buffer, fewer only at the end of the
  // file or on an error (ReadFailed); the read position is left anywhere.
  [[nodiscard]] std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t size);
  void Close();
  bool IsOpen() const { return handle_ != kClosed; }
  // Reads the whole file, when it is no larger than limit, in one request:
  // its header, its end and its copy are then taken from memory. False, and
  // nothing changed, where it is larger, changed size since it was opened,
  // or this host copies books by their path.
  bool HoldWhole(std::size_t limit);
  // Whether the volume tells of a hole in the file, a range never written
  // (a preallocated download with pieces still missing); false where it
  // cannot tell.
  bool HasHoles() const;

 private:
  friend CopyOutcome CopyFileWhole(ReadOnlyFile&, const std::u16string&, const std::u16string&,
                                   CopyOptions);
  friend CopyOutcome CopyFileWhole(ReadOnlyFile&, const std::u16string&, const FolderHandle&,
                                   std::u16string_view, CopyOptions);
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  bool readFailed_ = false;
  // Nothing read or sought since it was opened (set where a host tracks it).
  bool atStart_ = false;
  // Read past the page cache, and opened anew to go back (where the volume's
  // driver moves a read position back wrongly).
  bool freshReads_ = false;
  FileStamp stamp_;
  // The whole file, once held, and the read position within it. Kept past
  // Close, for the owner to free where it costs nobody.
  std::unique_ptr<char[]> held_;
  std::size_t heldSize_ = 0, heldAt_ = 0;
  bool holding_ = false;
  // What the open also told (where a host keeps it): its access time, mode
  // and links, so that a copy need not ask again.
  std::int64_t accessed_ = 0;
  std::uint32_t mode_ = 0, links_ = 0;
};

// CopyFileWhole from a book already open, which saves opening it again; it
// may have been renamed to `from` since. Linux copies the open file, Windows
// copies `from`. Changed when the book is no longer what it was when it was
// opened, or `from` no longer names it. Its Stamp() becomes what the book
// was when the copy began. Its read position is left anywhere.
CopyOutcome CopyFileWhole(ReadOnlyFile& source, const std::u16string& from,
                          const std::u16string& to, CopyOptions options);

// A folder held open while a drop is filed: the names below it are found
// from it instead of walking its whole path each time. It stays the folder
// it was when opened, wherever that is moved meanwhile. Not open (the open
// failed, or this host keeps no handle), the calls below use its path.
class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Opens folder; Path() becomes it, with a separator at its end, either way.
  Outcome Open(const std::u16string& folder);
  void Close();
  bool IsOpen() const { return handle_ != kClosed; }
  const std::u16string& Path() const { return path_; }

 private:
  friend MoveOutcome RenameNoReplace(const FolderHandle&, std::u16string_view, std::u16string_view);
  friend CopyOutcome CopyFileWhole(ReadOnlyFile&, const std::u16string&, const FolderHandle&,
                                   std::u16string_view, CopyOptions);
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  std::u16string path_;
  // Copies into it cannot go through an unnamed file (where a host tells).
  mutable bool noUnnamed_ = false;
  // Its volume has neither a rename that refuses to replace nor links: copies
  // into it are named by a claim (where a host tells).
  mutable bool claimsOnly_ = false;
  // Its volume has no rename that refuses to replace: copies into it are
  // named by a link (where a host tells).
  mutable bool linksOnly_ = false;
};

// RenameNoReplace of two names in one open folder.
MoveOutcome RenameNoReplace(const FolderHandle& folder, std::u16string_view fromName,
                            std::u16string_view toName);
// CopyFileWhole to the path `below` the open folder (a name, or a folder of
// it and a name).
CopyOutcome CopyFileWhole(ReadOnlyFile& source, const std::u16string& from,
                          const FolderHandle& into, std::u16string_view below, CopyOptions options);

// Identity of a folder, to notice a folder met again through a link.
struct FolderIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct FolderEntry {
  bool isFolder = false;
  // A link (Windows: a reparse point); isFolder tells what it points to.
  bool isLink = false;
  // Bytes; -1 when the size cannot be read.
  std::int64_t size = -1;
};

// One open level of a folder walk. Children open relative to their parent's
// open listing, so names never travel through the core.
class FolderListing {
 public:
  FolderListing();
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  Outcome OpenRoot(const std::u16string& folder);
  // Opens the folder that parent.Next() returned last.
  [[nodiscard]] bool OpenChild(FolderListing& parent);
  // Opens the folder that holds child (Linux: the real one, links resolved;
  // Windows: by the path). A volume's root is its own parent.
  [[nodiscard]] bool OpenParent(const FolderListing& child);
  // Next entry other than "." and ".."; false at the end.
  [[nodiscard]] bool Next(FolderEntry& entry);
  // From now, and in the children opened from it, Next() tells no file's
  // size (-1): where the listing does not give sizes, each is a query.
  void LeaveOutSizes() { sizes_ = false; }
  // Name of the entry Next() returned last.
  std::u16string EntryName() const;
  FolderIdentity Identity() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool sizes_ = true;
};

// The library folder a new user gets (ends with a separator).
std::u16string DefaultLibraryRoot();
// Whether a folder is a drive root or the root of a mounted volume.
bool IsVolumeRoot(const std::u16string& folder);

// Renames a book the program holds open, in its open folder, never over an
// existing entry. Where the volume refuses to rename a file held open (SMB
// through smbnetfs: Busy), the book is closed, renamed and opened again at its new
// name, and must be the same file: its size, its time and its first bytes.
// Any refusal is Failed with its error (Changed: another file came
// back); the book is then open at its old name where it still lies there.
MoveOutcome RenameHeldOpen(ReadOnlyFile& book, const FolderHandle& folder, std::u16string_view from,
                           std::u16string_view to);

// Whether a file keeps its index (FileStamp::index) when it is renamed on
// the volume of folder. Not on sshfs and smbnetfs: there the check that an
// original is the very file copied must do with its size, time and bytes.
bool IndexesSurviveRename(const std::u16string& folder);
// Whether a file keeps its index and its modification time when it is
// renamed on the volume of folder (the kernel's own disk file systems, and
// Windows); fusefat, for one, dates it anew.
bool StampsSurviveRename(const std::u16string& folder);

// Where copies are named by a claim and a rename over it, a crash between
// the two leaves the claim under a book's name, and beside it the temporary
// of the process that is gone, whose name holds the claim's hash: removes
// those temporaries of the folder itself (not below it), each with its
// claim where the claim holds the mark that names it and was made in this
// boot, or is an hour old (another boot's or another computer's, a live
// claim lasting milliseconds). A file without that mark is never removed,
// empty or not. Once per folder and process; nothing on other volumes.
void RemoveStaleClaims(const std::u16string& folder);

// Whether folder is an empty mount point whose volume is not mounted now (a
// card pulled out): listed in /etc/fstab, or below /media, /run/media/USER
// or /mnt, and on its parent's volume. Files put there would land on the
// computer's own disk, hidden once the card is back. Windows: false.
bool IsEmptyMountPoint(const std::u16string& folder);

}  // namespace tomeshift::fs

namespace tomeshift::fs {

// The identity of the file a path names now, links followed.
Outcome IdentityOf(const std::u16string& path, FileIdentity& identity);

// Removes a folder only while it is empty.
Outcome RemoveEmptyFolder(const std::u16string& path);

}  // namespace tomeshift::fs
