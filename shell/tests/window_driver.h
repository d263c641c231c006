// Drives the running program's real Qt window as a user would: drops, clicks,
// the folder picker and close, from a timer while RunApplication() runs.
#pragma once

#include <QDialogButtonBox>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QFileDialog;

namespace tomeshift::testing {

// The application object, once per process; Qt's own settings go to a
// temporary folder of the process.
void PrepareQtOnce();

// The open main window, or nullptr.
QWidget* MainWindow();
// A control of the open main window by its object name, or nullptr.
template <class T>
T* Control(const char* name) {
  QWidget* window = MainWindow();
  return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}
// The folder picker while it is open, or nullptr.
QFileDialog* OpenFolderPicker();
// Clicks a folder in the picker's list; false while the list does not show it
// yet.
bool ClickFolderInPicker(QFileDialog* picker, const QString& folder);
// Clicks the picker's Open (Choose) or Cancel button.
void PressPickerButton(QFileDialog* picker, QDialogButtonBox::StandardButton which);

// file:// URLs as a file manager puts them on text/uri-list, from the path's
// bytes.
QUrl FileUrl(const std::filesystem::path& path);
// Drags the URLs over target and drops them there; true when the drop was
// accepted.
bool DropUrls(QWidget* target, const QList<QUrl>& urls);
// A left click where the control reacts to it.
void Click(QWidget* control);

// A user's session: steps run in order from a timer while the program's loop
// runs. A step that returns false is tried again on the next tick; one that
// stays false for too long fails the test, and the window is then closed so
// that the program ends.
class UserSession {
 public:
  using Step = std::function<bool()>;
  UserSession& Until(std::string what, Step step);
  UserSession& Then(std::string what, std::function<void()> action);
  // Runs the program with these steps and returns its exit code. The window
  // system must be prepared.
  int Run();

 private:
  struct Named {
    std::string what;
    Step step;
  };
  std::vector<Named> steps_;
};

}  // namespace tomeshift::testing
