// The program: start-up, the event loop and shutdown, over the window service.
#pragma once

#include <string>
#include <vector>

#include "platform/window.h"

namespace tomeshift {

// The library folder, ending with the host's separator.
extern std::u16string LibraryRoot;

// Runs the whole program once the window system is prepared; returns the
// process exit code (0 after the window was closed).
int RunApplication();

// Write the census texts into the window (controls 5 and 6).
void RefreshStatusLine();
void RefreshPathLabel();

// Files the dropped items one book after another; false when a close request
// ended the drop early, after the book that was being filed.
bool ProcessDrop(const std::vector<std::u16string>& droppedPaths);
void ChooseLibraryPath();

}  // namespace tomeshift
