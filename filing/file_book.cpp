#include "filing/file_book.h"

#include <cstring>

#include "filing/book_header.h"
#include "filing/book_name.h"
#include "filing/book_source.h"
#include "platform/fs.h"

namespace tomeshift {

namespace {

// Numbered variants tried before a name counts as taken for good.
constexpr int kMaxVariant = 999;

std::u16string Decimal(int n) {
  std::u16string s;
  for (char c : std::to_string(n)) s += static_cast<char16_t>(c);
  return s;
}

std::u16string VariantSuffix(int n) { return n == 1 ? std::u16string() : u" (" + Decimal(n) + u")"; }

bool SameContent(const std::u16string& a, const std::u16string& b) {
  fs::ReadOnlyFile fa, fb;
  if (!fa.Open(a) || !fb.Open(b)) return false;
  static constexpr std::size_t kChunk = 64 * 1024;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  for (;;) {
    const std::size_t na = fa.Read(ba.data(), kChunk);
    std::size_t nb = 0;
    // Reads may come back short; fill b up to what a gave.
    while (nb < na) {
      const std::size_t n = fb.Read(bb.data() + nb, na - nb);
      if (n == 0) break;
      nb += n;
    }
    if (na != nb) return false;
    if (na == 0) return fb.Read(bb.data(), 1) == 0;
    if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
  }
}

FilingResult NotFiled(std::u16string path, std::u16string reason) {
  FilingResult result;
  result.Path = std::move(path);
  result.Reason = std::move(reason);
  return result;
}

// Renames the book to its name in its own folder, or to the first free
// numbered variant when another entry holds that name. Returns where the
// book lies afterwards.
std::u16string RenameInPlace(const std::u16string& dropped, const std::u16string& folder,
                             const BookNames& names, const std::u16string& extension) {
  for (int n = 1; n <= kMaxVariant; ++n) {
    const std::u16string name = BookFileName(names, extension, VariantSuffix(n));
    if (name.empty()) return dropped;
    const std::u16string candidate = folder + name;
    if (candidate == dropped) return dropped;
    switch (fs::RenameNoReplace(dropped, candidate)) {
      case fs::MoveResult::Moved:
        return candidate;
      case fs::MoveResult::TargetExists:
        // A case variant of the book's own name on Windows is the book itself.
        if (fs::IsSameFile(candidate, dropped)) return dropped;
        continue;
      case fs::MoveResult::Failed:
        return dropped;
    }
  }
  return dropped;
}

bool EnsureFolder(const std::u16string& folder) {
  const fs::EntryKind kind = fs::KindOf(folder);
  if (kind == fs::EntryKind::Folder) return true;
  if (kind == fs::EntryKind::Missing && fs::CreateFolder(folder)) return true;
  // Perhaps created by someone else meanwhile: ask again.
  return fs::KindOf(folder) == fs::EntryKind::Folder;
}

}  // namespace

FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      bool copyToMisc, bool deleteOriginal) {
  bool readOnly = false;
  switch (fs::KindOf(droppedPath, &readOnly)) {
    case fs::EntryKind::File: break;
    case fs::EntryKind::Missing: return NotFiled(droppedPath, u"файл не найден");
    case fs::EntryKind::Folder: return NotFiled(droppedPath, u"это папка");
    case fs::EntryKind::Other: return NotFiled(droppedPath, u"не обычный файл");
  }
  // A relative or unset library would put books wherever the process stands.
  if (libraryRoot.empty() || !fs::IsAbsolutePath(libraryRoot) ||
      !fs::IsSeparator(libraryRoot.back()))
    return NotFiled(droppedPath, u"папка библиотеки не задана");

  if (readOnly) fs::ClearReadOnly(droppedPath);
  // Open once: the header is read from it and, after the rename, the copy
  // made from it.
  fs::ReadOnlyFile book;
  book.Open(droppedPath);
  const BookNames names = NamesOfHeader(ReadBookHeader(book, droppedPath));
  // A zipped book keeps its double extension, as the user wrote it.
  const std::u16string extension = IsZippedBookName(droppedPath)
                                       ? droppedPath.substr(droppedPath.size() - 7)
                                       : ExtensionOfPath(droppedPath);
  const std::u16string fileName = BookFileName(names, extension);
  if (fileName.empty()) return NotFiled(droppedPath, u"имя не помещается");

  FilingResult result;
  result.Path = RenameInPlace(droppedPath, FolderOfPath(droppedPath), names, extension);

  const std::u16string separator(1, fs::Separator());
  const std::u16string destination =
      libraryRoot + (copyToMisc ? kMiscFolderName : AuthorFolderName(names)) + separator;
  // The library folder itself, then one level below it; nothing higher up.
  // Mostly the destination is there already, and then so is the library.
  const std::u16string destinationFolder = destination.substr(0, destination.size() - 1);
  const fs::EntryKind destinationKind = fs::KindOf(destinationFolder);
  // A new author folder can only be made inside a library that is there.
  if (destinationKind != fs::EntryKind::Folder &&
      !(destinationKind == fs::EntryKind::Missing && fs::CreateFolder(destinationFolder))) {
    if (!EnsureFolder(libraryRoot.substr(0, libraryRoot.size() - 1))) {
      result.Reason = u"нет папки библиотеки";
      return result;
    }
    if (!EnsureFolder(destinationFolder)) {
      result.Reason = u"не удалось создать папку";
      return result;
    }
  }

  // In an author folder the copy's name begins with a space.
  const std::u16string prefix = copyToMisc ? u"" : u" ";
  result.Reason = u"нет свободного имени";
  for (int n = 1; n <= kMaxVariant && !result.Filed; ++n) {
    const std::u16string name = n == 1 ? fileName : BookFileName(names, extension, VariantSuffix(n));
    if (name.empty()) break;
    const std::u16string target = destination + prefix + name;
    switch (fs::KindOf(target)) {
      case fs::EntryKind::Missing:
        // Flushed to the disk only when the original is to go: a crash can
        // then cost a kept original's copy, never the book.
        switch (fs::CopyFileWhole(book, result.Path, target, false, deleteOriginal)) {
          case fs::CopyResult::Copied:
            result.Filed = true;
            result.CopyPath = target;
            break;
          case fs::CopyResult::TargetExists:
            break;  // taken meanwhile (or a dangling link): try the next name
          case fs::CopyResult::Failed:
            result.Reason = u"не удалось скопировать";
            return result;
        }
        break;
      case fs::EntryKind::File:
        if (fs::IsSameFile(target, result.Path)) {
          // Dropped from its own place in the library: it is its own copy.
          result.Filed = true;
          result.CopyPath = target;
        } else if (SameContent(target, result.Path)) {
          // The same book again; whether the replace works, a whole copy is there.
          fs::CopyFileWhole(book, result.Path, target, true);
          result.Filed = true;
          result.CopyPath = target;
        }
        break;
      case fs::EntryKind::Folder:
      case fs::EntryKind::Other:
        break;
    }
  }
  if (!result.Filed) return result;
  result.Reason.clear();
  book.Close();

  if (deleteOriginal && !fs::IsSameFile(result.Path, result.CopyPath)) fs::RemoveFile(result.Path);
  return result;
}

std::u16string ListLine(const FilingResult& result) {
  if (result.Filed) return result.Path;
  return result.Path + u"  [не в библиотеке: " + result.Reason + u"]";
}

}  // namespace tomeshift
