// One Tomeshift window per user: a later start hands the paths it was given
// to the window already open, which files them as a drop.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

// Hands the paths to an open window of this user's session; true when one
// took them. Relative paths are made full against this process's current
// folder first, since the window's is another.
bool HandPathsToOpenWindow(const std::vector<std::u16string>& paths);

// From now until StopReceivingPaths, paths handed over by later starts reach
// this process's window as drops (QueueDroppedPaths). The window is open.
void StartReceivingPaths();
void StopReceivingPaths();

}  // namespace tomeshift
