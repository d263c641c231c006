// The program with a scripted user who drops the items named on the command
// line onto the list, for screenshots under Xvfb and for the window's drop
// benchmark.
//   tomeshift_drop_demo [--library DIR] READY_FILE ITEM...
// --library stores DIR as the library first. READY_FILE appears once the drop
// is done and holds the drop's time in milliseconds; removing it closes the
// window.
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/qt/qt_strings.h"
#include "platform/settings_store.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/tests/window_driver.h"

int main(int argc, char** argv) {
  int first = 1;
  std::string library;
  if (argc > 2 && std::strcmp(argv[1], "--library") == 0) {
    library = std::filesystem::absolute(argv[2]).string();
    if (!library.ends_with('/')) library += '/';
    first = 3;
  }
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: %s [--library DIR] READY_FILE ITEM...\n", argv[0]);
    return 2;
  }
  const std::string ready = argv[first];
  QList<QUrl> items;
  for (int i = first + 1; i < argc; ++i)
    items.push_back(tomeshift::testing::FileUrl(std::filesystem::absolute(argv[i])));
  tomeshift::PrepareWindowSystem(argc, argv);
  if (!library.empty())
    tomeshift::WriteSettingString(tomeshift::kSettingsKey, tomeshift::kPathValue,
                                  tomeshift::qt::FromQString(QString::fromStdString(library)));

  using tomeshift::testing::Control;
  auto list = [] { return Control<QListWidget>("ResultList"); };
  auto status = [] { return Control<QLabel>("StatusText")->text(); };
  QString before;
  QElapsedTimer drop;
  return tomeshift::testing::UserSession()
      // The first census replaces the initial text (a library not yet there
      // says so).
      .Until(
          "start-up done",
          [&] { return list() && !status().isEmpty() && status() != QStringLiteral("some text"); })
      .Then("drop the items",
            [&] {
              before = status();
              drop.start();
              tomeshift::testing::DropUrls(list()->viewport(), items);
            })
      // The census line comes back once the last book is listed.
      .Until("drop done",
             [&] {
               return list()->count() > 0 && status().startsWith("Книг - ") && status() != before;
             })
      .Then("tell the script",
            [&] {
              const qint64 elapsed = drop.elapsed();
              QFile file(QString::fromStdString(ready));
              file.open(QIODevice::WriteOnly);
              file.write(QByteArray::number(elapsed) + "\n");
            })
      .Until("screenshot taken", [&] { return !std::filesystem::exists(ready); })
      .Then("close", [] { tomeshift::testing::MainWindow()->close(); })
      .Run();
}
