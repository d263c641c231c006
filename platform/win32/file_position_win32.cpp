/*
 * Measures and positions an open file through its Windows handle.
 */
#include "platform/fs.h"
#include "platform/win32/win32.h"

namespace tomeshift::fs {

std::int64_t ReadOnlyFile::Size() const {
  LARGE_INTEGER size;
  // -1 marks failure, since 0 is an empty file's size.
  if (!IsOpen() || !GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return -1;
  return size.QuadPart;
}

bool ReadOnlyFile::Seek(std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  // Offsets past the end are accepted.
  return IsOpen() && offset >= 0 &&
         SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN);
}

}  // namespace tomeshift::fs
