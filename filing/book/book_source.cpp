/*
 * Turns an open book into a stream of the bytes of its text, whether that lies in the file as it
 * is or inside a zip. OpenBookSource picks the reader from the name alone. A text file is read
 * from offset 0, while a zip first has its end record, central directory and local header checked
 * against one another, which yields the place and sizes of the single .fb2 entry. Both readers
 * borrow the file object and go on from the position the opening left, so nothing else may move it
 * meanwhile.
 */
#include "filing/book/book_source.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "filing/book/zip_records.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

class FileSource final : public BookSource {
 public:
  explicit FileSource(fs::ReadOnlyFile& file) : file_(file), left_(file.Stamp().size) {}
  std::size_t Read(void* buffer, std::size_t size) override {
    // At the size the open saw, the end is known without asking for it.
    if (left_ == 0) return 0;
    const std::size_t n = file_.Read(buffer, size);
    // Capped at left_ so that a file that has grown cannot push the count below zero, which would
    // mean an unknown size. With 10 left and 12 bytes read it stops at 0, and the next Read
    // returns 0.
    if (left_ > 0) left_ -= std::min<std::int64_t>(left_, static_cast<std::int64_t>(n));
    return n;
  }

 private:
  fs::ReadOnlyFile& file_;
  // Bytes left to the size the open saw; negative when it is not known.
  std::int64_t left_;
};

// --- The zip container: every offset and size is checked against the file ---

using zip::Le16;
using zip::Le32;

// Fills out with exactly size bytes or fails. One Read may give fewer bytes than asked, so the
// loop goes on until size is reached, and a 0 before that counts as failure.
bool ReadAt(fs::ReadOnlyFile& file, std::int64_t offset, std::size_t size,
            std::vector<unsigned char>& out) {
  out.resize(size);
  if (!file.Seek(offset)) return false;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = file.Read(out.data() + done, size - done);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

struct ZipEntry {
  std::uint32_t method = 0;
  std::int64_t dataOffset = 0;
  std::int64_t compressedSize = 0;
  std::int64_t size = 0;
};

// Flag bit 0: the entry is encrypted.
constexpr std::uint32_t kEncrypted = 1;
// A central directory this big is no single-book archive.
constexpr std::uint32_t kMaxCentralDirectory = 1 << 20;

// Whether any entry may sit beside the book, or only folders.
enum class Beside { Anything, OnlyFolders };

// Goes from the end record to the central directory and from there to the book's local header, and
// gives the entry only when they agree. The walk goes on after the book is found, since a second
// .fb2 or, for OnlyFolders, a stray file still refuses the archive.
std::optional<ZipEntry> FindBookEntry(fs::ReadOnlyFile& file, Beside beside) {
  namespace end = zip::end_record;
  namespace central = zip::central_record;
  namespace local = zip::local_header;
  const std::int64_t fileSize = file.Size();
  if (fileSize < static_cast<std::int64_t>(end::kFixedSize)) return std::nullopt;
  // The end record sits in the last 64 KiB + 22 bytes (its comment is at most 64 KiB).
  const std::int64_t tailSize =
      std::min<std::int64_t>(fileSize, end::kMaxComment + end::kFixedSize);
  std::vector<unsigned char> tail;
  if (!ReadAt(file, fileSize - tailSize, static_cast<std::size_t>(tailSize), tail))
    return std::nullopt;
  const std::optional<std::size_t> endAt = zip::FindEndRecord(tail.data(), tail.size());
  if (!endAt) return std::nullopt;
  const unsigned char* e = &tail[*endAt];
  const std::int64_t endOffset = fileSize - tailSize + static_cast<std::int64_t>(*endAt);
  const std::uint32_t entries = Le16(e + end::kEntries),
                      directorySize = Le32(e + end::kDirectorySize),
                      directoryOffset = Le32(e + end::kDirectoryOffset);
  if (Le16(e + end::kDisk) != 0 || Le16(e + end::kDirectoryDisk) != 0 ||
      Le16(e + end::kDiskEntries) != entries)
    return std::nullopt;  // spanned
  // Summed in 64 bits: an offset of 0xFFFFFFF0 and a size of 0x20 would wrap to 0x10 in 32 bits
  // and pass. The size limit also bounds the memory taken for the directory.
  if (directorySize > kMaxCentralDirectory ||
      static_cast<std::int64_t>(directoryOffset) + directorySize > endOffset)
    return std::nullopt;

  std::vector<unsigned char> directory;
  if (!ReadAt(file, directoryOffset, directorySize, directory)) return std::nullopt;
  std::optional<ZipEntry> book;
  std::uint32_t bookFlags = 0, localOffset = 0;
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < entries; ++n) {
    if (at + central::kFixedSize > directory.size() || Le32(&directory[at]) != central::kSignature)
      return std::nullopt;
    const unsigned char* c = &directory[at];
    const std::size_t nameLength = Le16(c + central::kNameLength);
    const std::size_t next = at + central::kFixedSize + nameLength +
                             Le16(c + central::kExtraLength) + Le16(c + central::kCommentLength);
    if (next > directory.size()) return std::nullopt;
    const unsigned char* nameBytes = c + central::kFixedSize;
    const std::u16string name(nameBytes, nameBytes + nameLength);
    // Each name byte became one unit, which is enough to compare an ASCII ending. A folder called
    // "a.fb2/" ends with a slash and so is not taken for a book.
    if (EndsWithNoCase(name, u".fb2")) {
      if (book) return std::nullopt;  // several books: which one would it be?
      book = ZipEntry{Le16(c + central::kMethod), 0, Le32(c + central::kCompressedSize),
                      Le32(c + central::kUncompressedSize)};
      bookFlags = Le16(c + central::kFlags);
      localOffset = Le32(c + central::kLocalOffset);
    } else if (beside == Beside::OnlyFolders && (name.empty() || name.back() != u'/')) {
      return std::nullopt;
    }
    at = next;
  }
  if (!book || (bookFlags & kEncrypted) != 0) return std::nullopt;  // none, or encrypted
  if (book->method != 0 && book->method != Z_DEFLATED) return std::nullopt;
  if (book->compressedSize == 0xFFFFFFFF || book->size == 0xFFFFFFFF) return std::nullopt;  // zip64
  // A stored entry is read up to its size, but only compressedSize is checked against the
  // directory's start; were they unequal, reading could run on past the entry.
  if (book->method == 0 && book->compressedSize != book->size) return std::nullopt;

  std::vector<unsigned char> header;
  if (static_cast<std::int64_t>(localOffset) + static_cast<std::int64_t>(local::kFixedSize) >
          directoryOffset ||
      !ReadAt(file, localOffset, local::kFixedSize, header))
    return std::nullopt;
  const unsigned char* h = header.data();
  if (Le32(h) != local::kSignature || (Le16(h + local::kFlags) & kEncrypted) != 0 ||
      Le16(h + local::kMethod) != book->method)
    return std::nullopt;
  // The name and extra lengths come from the local header, as they may differ from the central
  // record's; the data begins right after these two fields.
  book->dataOffset = static_cast<std::int64_t>(localOffset) + local::kFixedSize +
                     Le16(h + local::kNameLength) + Le16(h + local::kExtraLength);
  if (book->dataOffset + book->compressedSize > directoryOffset) return std::nullopt;
  return book;
}

// The start of the book inside the archive, never more than its claimed size
// and never more than kMaxInflatedHeader.
class ZipEntrySource final : public BookSource {
 public:
  ZipEntrySource(fs::ReadOnlyFile& file, Beside beside) : file_(file), beside_(beside) {}
  ~ZipEntrySource() override {
    if (inflating_) inflateEnd(&stream_);
  }

  // Must succeed before the first Read: it leaves the file at the entry's data and sets both
  // budgets, which are 0 until then.
  bool Open() {
    const auto entry = FindBookEntry(file_, beside_);
    if (!entry || !file_.Seek(entry->dataOffset)) return false;
    deflated_ = entry->method == Z_DEFLATED;
    // Deflate takes hardly more room than the text it holds, but a stream of
    // empty blocks takes room and gives nothing.
    compressedLeft_ =
        std::min<std::int64_t>(entry->compressedSize, kMaxInflatedHeader + kMaxInflatedHeader / 16);
    // With a 4 MiB limit the input budget tops out at 4 MiB + 256 KiB, 4,456,448 bytes, and the
    // output at 4,194,304. A smaller entry gets just its own sizes.
    outputLeft_ = std::min<std::int64_t>(entry->size, kMaxInflatedHeader);
    if (deflated_) {
      stream_ = z_stream{};
      if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return false;  // raw deflate
      inflating_ = true;
    }
    return true;
  }

  std::size_t Read(void* buffer, std::size_t size) override {
    size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size), outputLeft_));
    if (size == 0 || ended_) return 0;
    const std::size_t n = deflated_ ? Inflate(buffer, size) : Stored(buffer, size);
    outputLeft_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::size_t Stored(void* buffer, std::size_t size) {
    const std::size_t n = file_.Read(buffer, size);
    if (n == 0) ended_ = true;
    return n;
  }

  // Gives at least one byte unless the stream has ended, since a 0 tells the caller that the book
  // is over. Input is refilled in pieces of up to 16 KiB as zlib uses it up, and the call returns
  // after the first inflate that yields output, so a result below size is normal.
  std::size_t Inflate(void* buffer, std::size_t size) {
    stream_.next_out = static_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out == size && !ended_) {
      if (stream_.avail_in == 0) {
        if (compressedLeft_ == 0) {
          ended_ = true;
          break;
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(compressedLeft_, static_cast<std::int64_t>(input_.size())));
        const std::size_t got = file_.Read(input_.data(), want);
        if (got == 0) {
          ended_ = true;
          break;
        }
        compressedLeft_ -= static_cast<std::int64_t>(got);
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int r = inflate(&stream_, Z_NO_FLUSH);
      // Z_BUF_ERROR means no progress. With no input left the loop refills and tries again; with
      // input still there it would repeat forever, so that ends the stream, as damage does. Bytes
      // already inflated are still returned.
      if (r == Z_STREAM_END)
        ended_ = true;
      else if (r != Z_OK && r != Z_BUF_ERROR)
        ended_ = true;  // damaged: trust nothing further
      else if (r == Z_BUF_ERROR && stream_.avail_in != 0)
        ended_ = true;
    }
    return size - stream_.avail_out;
  }

  fs::ReadOnlyFile& file_;
  Beside beside_;
  z_stream stream_{};
  bool inflating_ = false, deflated_ = false, ended_ = false;
  std::int64_t compressedLeft_ = 0, outputLeft_ = 0;
  std::vector<unsigned char> input_ = std::vector<unsigned char>(16 * 1024);
};

// A ".zip" that is not named ".fb2.zip": a book only when it holds nothing else.
bool IsPlainZip(const std::u16string& path) {
  return EndsWithNoCase(path, u".zip") && !IsZippedBookName(path);
}

}  // namespace

bool IsZippedBookName(const std::u16string& path) { return EndsWithNoCase(path, u".fb2.zip"); }

bool IsZippedBook(const std::u16string& path) {
  return IsZippedBookName(path) || EndsWithNoCase(path, u".fbz");
}

bool IsBookName(const std::u16string& path) {
  return IsZippedBook(path) || EndsWithNoCase(path, u".fb2");
}

std::u16string ZippedBookExtension(const std::u16string& path) {
  // The ending was just matched and has 8 units, so the path is at least that long: "Book.FB2.ZIP"
  // gives ".FB2.ZIP", letter case kept.
  if (IsZippedBookName(path)) return path.substr(path.size() - 8);
  if (EndsWithNoCase(path, u".fbz")) return path.substr(path.size() - 4);
  if (IsPlainZip(path)) return u".fb2.zip";
  return {};
}

std::unique_ptr<BookSource> OpenBookSource(fs::ReadOnlyFile& file, const std::u16string& path) {
  if (!file.IsOpen()) return nullptr;
  // Any other zip is not read as text: its bytes are no book's.
  const bool plainZip = IsPlainZip(path);
  if (IsZippedBook(path) || plainZip) {
    auto zipped =
        std::make_unique<ZipEntrySource>(file, plainZip ? Beside::OnlyFolders : Beside::Anything);
    if (zipped->Open()) return zipped;
    return nullptr;
  }
  if (!file.Seek(0)) return nullptr;
  return std::make_unique<FileSource>(file);
}

}  // namespace tomeshift
