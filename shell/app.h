// The program: start-up, the event loop and shutdown, over the window service.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tomeshift {

// Runs the whole program once the window system is prepared; returns the
// process exit code (0 after the window was closed). The books and folders
// it was started with ("Open with", "Send to") are filed as a drop once the
// window is shown.
int RunApplication(std::vector<std::u16string> startPaths = {});

// Tests: how often the window counts its library again for what other
// programs changed (CensusThread::kRecountEvery until set).
void SetRecountInterval(std::chrono::milliseconds every);

// The path label's text: "Путь к блиотеке: " and the library as the census
// counts it.
std::u16string PathLabelText(const std::u16string& libraryRoot);

}  // namespace tomeshift
