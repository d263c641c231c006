#include "platform/window.h"
#include "shell/app.h"

// Command-line arguments are ignored: books arrive only by drops.
int main(int argc, char** argv) {
  tomeshift::PrepareWindowSystem(argc, argv);
  return tomeshift::RunApplication();
}
