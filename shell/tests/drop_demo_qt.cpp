// The program with a scripted user who drops the items named on the command
// line onto the list, for screenshots under Xvfb and for the window's drop
// benchmarks.
//   tomeshift_drop_demo [--library DIR] [--delete-original] [--only-drop] READY_FILE ITEM...
// --library stores DIR as the library first, --delete-original the delete
// box checked. READY_FILE appears once the drop is done and holds the drop's
// time in milliseconds; removing it closes the window. With --only-drop the
// user just drops: READY_FILE appears at the drop, holding its wall-clock
// time in milliseconds since the epoch, and the window is left to a close
// from outside.
#include <QDateTime>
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
  bool deleteOriginal = false, onlyDrop = false;
  for (;; ++first) {
    if (argc > first + 1 && std::strcmp(argv[first], "--library") == 0) {
      library = std::filesystem::absolute(argv[++first]).string();
      if (!library.ends_with('/')) library += '/';
    } else if (argc > first && std::strcmp(argv[first], "--delete-original") == 0) {
      deleteOriginal = true;
    } else if (argc > first && std::strcmp(argv[first], "--only-drop") == 0) {
      onlyDrop = true;
    } else {
      break;
    }
  }
  if (argc < first + 2) {
    std::fprintf(stderr,
                 "usage: %s [--library DIR] [--delete-original] [--only-drop] READY_FILE ITEM...\n",
                 argv[0]);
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
  if (deleteOriginal)
    tomeshift::WriteSettingDword(tomeshift::kSettingsKey, tomeshift::kDeleteOriginValue, 1);

  using tomeshift::testing::Control;
  auto list = [] { return Control<QListWidget>("ResultList"); };
  auto status = [] { return Control<QLabel>("StatusText")->text(); };
  // The first census replaces the initial text (a library not yet there
  // says so).
  const auto startedUp = [&] {
    return list() && !status().isEmpty() && status() != QStringLiteral("some text");
  };
  QString before;
  QElapsedTimer drop;
  const auto tell = [&ready](qint64 value) {
    QFile file(QString::fromStdString(ready));
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::number(value) + "\n");
  };
  if (onlyDrop)
    return tomeshift::testing::UserSession()
        .Until("start-up done", startedUp)
        .Then("drop the items, tell the script",
              [&] {
                const qint64 at = QDateTime::currentMSecsSinceEpoch();
                tomeshift::testing::DropUrls(list()->viewport(), items);
                tell(at);
              })
        .Run();
  return tomeshift::testing::UserSession()
      .Until("start-up done", startedUp)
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
      .Then("tell the script", [&] { tell(drop.elapsed()); })
      .Until("screenshot taken", [&] { return !std::filesystem::exists(ready); })
      .Then("close", [] { tomeshift::testing::MainWindow()->close(); })
      .Run();
}
