// Paths cross the POSIX boundary as bytes. Bytes that are not UTF-8 travel
// through UTF-16 as lone surrogates U+DC80..U+DCFF, so any name survives the
// round trip.
#pragma once

#include <string>
#include <string_view>

namespace tomeshift::posix {

std::u16string PathFromBytes(std::string_view bytes);
std::string PathToBytes(std::u16string_view path);
// The same into out, whose room is kept from call to call.
void PathToBytes(std::u16string_view path, std::string& out);

}  // namespace tomeshift::posix
