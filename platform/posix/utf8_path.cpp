#include "platform/posix/utf8_path.h"

#include "platform/utf8.h"

namespace tomeshift::posix {

using utf8::AppendUtf16;
using utf8::AppendUtf8;

std::u16string PathFromBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    const std::size_t n = utf8::Sequence(bytes, i, c);
    if (n == 0) {
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      AppendUtf16(out, c);
      i += n;
    }
  }
  return out;
}

std::string PathToBytes(std::u16string_view path) {
  std::string out;
  // A code unit never takes more than three bytes (a pair takes four).
  out.reserve(path.size() * 3);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t u = path[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
        path[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (path[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u - 0xDC00);  // an escaped raw byte
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace tomeshift::posix
