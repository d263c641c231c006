#include "shell/tests/window_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QLocale>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include "platform/window.h"
#include "shell/app.h"

namespace tomeshift::testing {

namespace {

// Generous: a step waits for the program, never for a person. Only a step
// that never comes true runs into it; an undo of thousands of books under a
// sanitizer on a loaded machine took over 20 s.
constexpr qint64 kStepBoundMs = 60000;

}  // namespace

namespace {

// Qt's own files (the file dialog keeps its history) go to a folder of this
// process, not to the user's, and not to a test's folder that is gone by the
// time Qt writes.
struct QtSettingsFolder {
  QtSettingsFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tomeshift-qt-XXXXXX").string();
    // mkdtemp fills in the X's in place. If it fails, path stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(pattern.data())) path = pattern;
    ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    // setPath acts only on QSettings objects created later, so this must run before Qt opens its
    // first one.
    for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat})
      QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(path));
  }
  // Runs at process exit, as the one instance is a static. The error code keeps remove_all from
  // throwing out of a destructor.
  ~QtSettingsFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A session bus of the test's own, with no services to start: what the
// program asks of the desktop over D-Bus goes nowhere else.
struct PrivateSessionBus {
  // The inherited address goes first: if the daemon cannot be started, the process is left without
  // an address rather than with the user's.
  explicit PrivateSessionBus(const std::string& folder) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string config = folder + "/bus.conf";
    if (FILE* out = std::fopen(config.c_str(), "w")) {
      std::fprintf(out,
                   "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                   "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                   "</policy></busconfig>\n",
                   folder.c_str());
      std::fclose(out);
    }
    // Both prints go to the pipe, where they are read as two lines, address and then pid. With
    // --fork the started command returns at once, so pclose does not wait for the daemon's end.
    const std::string command =
        "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config +
        " 2>/dev/null";
    FILE* daemon = ::popen(command.c_str(), "r");
    if (!daemon) return;
    char address[512] = {}, pidText[32] = {};
    const bool read =
        std::fgets(address, sizeof address, daemon) && std::fgets(pidText, sizeof pidText, daemon);
    ::pclose(daemon);
    if (!read) return;
    std::string bus = address;
    while (!bus.empty() && (bus.back() == '\n' || bus.back() == '\r')) bus.pop_back();
    pid = std::atoi(pidText);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  }
  ~PrivateSessionBus() {
    // pid stays 0 when no daemon was started, and kill with 0 would signal the test's own process
    // group.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  int pid = 0;
};

}  // namespace

void PrepareQtOnce() {
  // Built on the first call only. Statics go in reverse order, so the bus daemon is signalled
  // before the folder that holds its socket is removed.
  static QtSettingsFolder qtSettings;
  static PrivateSessionBus bus(qtSettings.path);
  // A Russian user: Qt's own dialogs speak Russian too.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  // Static, because Qt needs argv for as long as the application object lives.
  static char name[] = "window_qt_test";
  static char* argv[] = {name, nullptr};
  PrepareWindowSystem(1, argv);
}

QWidget* MainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("MainWindow")) return w;
  return nullptr;
}

QFileDialog* OpenFolderPicker() {
  // A dialog that was closed but not yet deleted is still a top-level widget, hence the check for
  // visibility.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

// A failed ASSERT leaves only this helper; the step that called it goes on.
void PressPickerButton(QFileDialog* picker, QDialogButtonBox::StandardButton which) {
  auto* buttons = picker->findChild<QDialogButtonBox*>();
  QPushButton* button = buttons ? buttons->button(which) : nullptr;
  ASSERT_NE(button, nullptr) << "the picker has no such button";
  ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
}

bool ClickFolderInPicker(QFileDialog* picker, const QString& folder) {
  auto* view = picker->findChild<QListView*>(QStringLiteral("listView"));
  auto* model = view ? qobject_cast<QFileSystemModel*>(view->model()) : nullptr;
  if (!model) return false;
  const QRect shown = view->visualRect(model->index(folder));
  // The picker lists folders in the background; nothing to click yet.
  if (shown.isEmpty()) return false;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, shown.center());
  // Tells whether the click took: value(0) is an empty string while nothing is selected, so the
  // caller gets false and can try again.
  return picker->selectedFiles().value(0) == folder;
}

QUrl FileUrl(const std::filesystem::path& path) {
  return QUrl(QStringLiteral("file://") +
              QString::fromLatin1(QByteArray(path.c_str()).toPercentEncoding("/")));
}

// sendEvent delivers at once, so the mime data can live on the stack for all three events.
bool DropUrls(QWidget* target, const QList<QUrl>& urls) {
  QMimeData mime;
  mime.setUrls(urls);
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

void Click(QWidget* control) {
  QPoint at = control->rect().center();
  // A check box reacts only on its box and text; aim at the box.
  if (auto* box = qobject_cast<QCheckBox*>(control)) {
    QStyleOptionButton option;
    option.initFrom(box);
    at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
  }
  QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, at);
}

UserSession& UserSession::Until(std::string what, Step step) {
  steps_.push_back({std::move(what), std::move(step)});
  return *this;
}

// The action runs once and counts as done even if an expectation in it failed, so a later step
// still gets to close the window.
UserSession& UserSession::Then(std::string what, std::function<void()> action) {
  return Until(std::move(what), [action = std::move(action)] {
    action();
    return true;
  });
}

int UserSession::Run() {
  std::size_t next = 0;
  bool busy = false;
  bool gaveUp = false;
  QElapsedTimer sinceStep;
  sinceStep.start();

  QTimer ticks;
  ticks.setInterval(5);
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    // Clicks and dialogs spin nested loops that fire this timer again.
    if (busy) return;
    busy = true;
    // At most one step is tried per tick, so the program handles its own events between two steps.
    if (!gaveUp && next < steps_.size()) {
      if (steps_[next].step()) {
        ++next;
        // Each step gets the full bound; after the last one the same clock limits how long the
        // program may take to end.
        sinceStep.restart();
      } else if (sinceStep.elapsed() > kStepBoundMs) {
        ADD_FAILURE() << "step did not come true: " << steps_[next].what;
        gaveUp = true;
      }
    } else if (!gaveUp && sinceStep.elapsed() > kStepBoundMs) {
      ADD_FAILURE() << "the program did not end after the last step";
      gaveUp = true;
    }
    // Repeated on each tick until the loop ends, because the window may not close at the first
    // request.
    if (gaveUp) {
      // Get the program out of its loop: any picker first, then the window.
      if (QFileDialog* picker = OpenFolderPicker()) picker->reject();
      if (QWidget* window = MainWindow()) window->close();
    }
    busy = false;
  });
  ticks.start();
  const int exitCode = RunApplication();
  ticks.stop();
  // If the program exits after the second of four steps, next is 2 and the test fails here.
  EXPECT_EQ(next, steps_.size()) << "the program ended before all steps were done";
  return exitCode;
}

}  // namespace tomeshift::testing
