#include "platform/heap.h"
#include "platform/instance.h"
#include "platform/window.h"
#include "shell/app.h"

// Books and folders on the command line are filed as a drop: by the window
// already open when there is one, else by this one.
int main(int argc, char** argv) {
  tomeshift::heap::GiveLargeBlocksBack();
  tomeshift::PrepareWindowSystem(argc, argv);
  const auto paths = tomeshift::ProgramArguments(argc, argv);
  if (!paths.empty() && tomeshift::HandPathsToOpenWindow(paths)) return 0;
  return tomeshift::RunApplication(paths);
}
