// The program with a scripted user who drops the books named on the command
// line onto the list, for screenshots under Xvfb.
//   tomeshift_drop_demo READY_FILE BOOK...
// READY_FILE appears once the books are listed; removing it closes the window.
#include <QFile>
#include <QListWidget>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/qt/tests/window_driver.h"
#include "platform/window.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s READY_FILE BOOK...\n", argv[0]);
    return 2;
  }
  const std::string ready = argv[1];
  QList<QUrl> books;
  for (int i = 2; i < argc; ++i)
    books.push_back(tomeshift::testing::FileUrl(std::filesystem::absolute(argv[i])));
  tomeshift::PrepareWindowSystem(argc, argv);

  using tomeshift::testing::Control;
  auto list = [] { return Control<QListWidget>("ResultList"); };
  return tomeshift::testing::UserSession()
      .Until("start-up done", [&] { return list() != nullptr; })
      .Then("drop the books", [&] { tomeshift::testing::DropUrls(list()->viewport(), books); })
      .Until("books listed", [&] { return list()->count() == books.size(); })
      .Then("tell the script",
            [&] {
              QFile file(QString::fromStdString(ready));
              file.open(QIODevice::WriteOnly);
            })
      .Until("screenshot taken", [&] { return !std::filesystem::exists(ready); })
      .Then("close", [] { tomeshift::testing::MainWindow()->close(); })
      .Run();
}
