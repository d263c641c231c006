// Console service for the command-line front end.
#pragma once

#include <string>
#include <vector>

namespace tomeshift::console {

// Arguments after the program name, exactly as the OS gives them (on Linux
// bytes that are not UTF-8 survive the round trip to a path).
std::vector<std::u16string> Arguments(int argc, char** argv);
void WriteOut(const std::u16string& line);
void WriteError(const std::u16string& line);
bool ErrorIsTerminal();
// Replaces the progress line on the standard error terminal; an empty text
// clears it.
void WriteProgress(const std::u16string& text);

}  // namespace tomeshift::console
