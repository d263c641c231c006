// The whole program through its real Qt window on the offscreen platform:
// each test runs RunApplication() once and acts on the window as a user would.
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <thread>

#include "census/census_thread.h"
#include "filing/drop/drop.h"
#include "filing/journal/drop_journal.h"
#include "filing/journal/undo_drop.h"
#include "platform/instance.h"
#include "platform/settings_store.h"
#include "platform/state_files.h"
#include "platform/window.h"
#include "settings/library_settings.h"
#include "shell/app.h"
#include "shell/drop_summary.h"
#include "shell/tests/window_driver.h"
#include "testing/books.h"
#include "testing/filing_fixture.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

// Input and a close as the desktop hands them to Qt: queued in the window
// system, not sent to a widget.
#include <qpa/qwindowsysteminterface.h>

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Click;
using testing::ClickFolderInPicker;
using testing::Control;
using testing::DropUrls;
using testing::FileUrl;
using testing::MainWindow;
using testing::OpenFolderPicker;
using testing::PressPickerButton;
using testing::UserSession;
using testing::Utf8;
using testing::WriteBytes;

// These lookups search the open window again at every call, so no pointer outlives a window when a
// test runs the program several times. Without an open window they give nullptr, and apart from
// Started() the callers use the result unchecked, so they belong inside steps that run after
// start-up.
QListWidget* List() { return Control<QListWidget>("ResultList"); }
QCheckBox* CopyBox() { return Control<QCheckBox>("CopyToMiscCheckBox"); }
QCheckBox* DeleteBox() { return Control<QCheckBox>("DeleteOriginalCheckBox"); }
QLabel* PathText() { return Control<QLabel>("PathLabel"); }
QLabel* Status() { return Control<QLabel>("StatusText"); }
QPushButton* SetPath() { return Control<QPushButton>("SetPathButton"); }

// QChar and char16_t are both 16 bits wide, so the view's units are read as they are, and QString
// copies them. The length is passed along, so the view needs no terminating zero.
QString Q(std::u16string_view s) {
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}
// fromStdString reads the path's bytes as UTF-8. That fits the paths compared with list lines
// here; the file whose name is not UTF-8 is therefore looked for in the list by the name it is
// given when filed.
QString QPath(const stdfs::path& p) { return QString::fromStdString(p.string()); }

// Every row in list order, headings and notices included, for checks that depend on a line's
// position, such as the stop's line just above a drop's heading.
std::vector<QString> ListLines() {
  std::vector<QString> lines;
  for (int i = 0; i < List()->count(); ++i) lines.push_back(List()->item(i)->text());
  return lines;
}

// The line that sums up a drop, drawn as a heading.
bool IsHeading(const QListWidgetItem* line) { return line->font().bold(); }

// The lines of books and folders, without the drops' headings.
std::vector<QString> BookLines() {
  // A line counts as a book's as soon as it is not bold. Notices such as "Остановлено: ..." or
  // "Отмена: отменять нечего" are therefore in the result too, and tests that expect them either
  // count them in or skip them by their text.
  std::vector<QString> lines;
  for (int i = 0; i < List()->count(); ++i)
    if (!IsHeading(List()->item(i))) lines.push_back(List()->item(i)->text());
  return lines;
}

// Every drop so far is over, its heading last, and `lines` lines of books
// were listed.
bool Listed(std::size_t lines) {
  // Book lines can appear while a drop is still running, so their number alone does not say that
  // it has ended; the bold last row does. The number is exact and runs over all drops and undos of
  // the window: three books dropped and then undone make 3 + 3 = 6, the two headings left out.
  const int count = List()->count();
  return count > 0 && IsHeading(List()->item(count - 1)) && BookLines().size() == lines;
}

// The names the program is expected to build from a book's own data. {Лев, Толстой, Война и мир}
// gives the file name "Толстой Лев. Война и мир.fb2" and the author folder "Толстой Лев". The copy
// in an author folder has one more space in front of its name, which the tests add themselves.
struct Book {
  std::u16string first, last, title;
  std::u16string FileName() const { return last + u" " + first + u". " + title + u".fb2"; }
  std::u16string Author() const { return last + u" " + first; }
};

// Cyrillic and Latin books take turns, so both kinds of names go through most of the tests that
// file several books. Tests pick them by index and build their expected paths from the same entry;
// some use all four, so the array must not get shorter.
const Book kBooks[] = {
    {u"Лев", u"Толстой", u"Война и мир"},
    {u"Anton", u"Chekhov", u"The Steppe"},
    {u"Марина", u"Цветаева", u"Вёрсты"},
    {u"Ivan", u"Bunin", u"Dark Avenues"},
};

constexpr std::size_t kHalfMegabyte = 512 * 1024;

// An FB2 book of exactly `size` bytes.
void WriteBook(const stdfs::path& path, const Book& book, std::size_t size = kHalfMegabyte) {
  // The body stays empty and the size alone sets how long the file is. Author and title are what
  // the expected file names are built from. Tests pass paths in folders they have not created
  // themselves.
  WriteBytes(path, testing::Fb2({.authors = {{.first = book.first, .last = book.last}},
                                 .title = book.title,
                                 .body = "",
                                 .size = size}));
}

// Gives each test its own home and settings below the test's temporary folder, so that one test's
// library path, window size or check box cannot show up in another. Settings are read and written
// directly here, past the window, so a test can tell what is stored from what is shown.
class WindowTest : public testing::TempFolderTest {
 protected:
  // The base class comes first, since RootPath() is needed for everything after it. The
  // environment must be in place before RunApplication() starts, because the default library lies
  // below HOME and the settings below XDG_CONFIG_HOME. Both variables are overwritten, whatever
  // the developer's own session has set.
  void SetUp() override {
    TempFolderTest::SetUp();
    testing::PrepareQtOnce();
    home_ = RootPath() / "home";
    stdfs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (RootPath() / "config").c_str(), 1);
  }

  // What the settings hold now, not what the label shows. The stored form ends with "/", while the
  // label leaves that slash out.
  static std::u16string StoredPath() { return ReadSettingString(kSettingsKey, kPathValue); }
  // A value that was never stored reads as -1, so tests can tell "not written yet" (-1) from
  // "written as unchecked" (0). A stored -1 looks the same as a missing one.
  static std::int32_t StoredDeleteOrigin() {
    return ReadSettingDword(kSettingsKey, kDeleteOriginValue);
  }
  // The library the program starts with, ending with "/".
  std::u16string UseLibrary(const stdfs::path& folder) {
    // Call it before the session runs, as the program takes the path from the settings at its
    // start. The folder itself need not exist: several tests name one that the first filed book
    // creates. The returned text is exactly what was stored, for comparing with StoredPath()
    // later.
    const std::u16string root = testing::FromFsPath(folder) + u"/";
    WriteSettingString(kSettingsKey, kPathValue, root);
    return root;
  }

  stdfs::path home_;
};

// For one test: the library counted again this often, not every few
// minutes.
struct RecountEvery {
  // The interval is a setting of the whole process, so it is set before the session starts and put
  // back by the destructor, also when an ASSERT leaves the test early. Keep the object alive until
  // Run() has returned.
  explicit RecountEvery(std::chrono::milliseconds every) { SetRecountInterval(every); }
  ~RecountEvery() { SetRecountInterval(CensusThread::kRecountEvery); }
};

// The census runs after the first paint; its line ends the start-up.
bool Started() {
  // Until the window is open Status() is nullptr, and then the text is empty until the census
  // fills it; both make the session try again on its next tick. The third condition keeps a
  // placeholder text from being taken for the census's line.
  return Status() && !Status()->text().isEmpty() && Status()->text() != QStringLiteral("some text");
}

// Starts with no settings at all and follows what is stored when: the library path already while
// the window is open, the delete box no earlier than the close. No library folder may appear at
// any point, since nothing is filed.
TEST_F(WindowTest, FirstStartStoresTheDefaultLibraryAndCreatesNoFolder) {
  // The default lies directly below HOME, which the fixture has pointed at home_. The final slash
  // belongs to the stored value; the label is compared without it below.
  const std::u16string library = testing::FromFsPath(home_) + u"/Shelvorn/";
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("look at the window",
                [&] {
                  // Already stored during start-up, without waiting for the close.
                  EXPECT_EQ(StoredPath(), library);
                  EXPECT_EQ(PathText()->text(),
                            Q(u"Путь к блиотеке: " + testing::FromFsPath(home_) + u"/Shelvorn"));
                  // Created by the first book; until then it is not there.
                  EXPECT_EQ(Status()->text(), QStringLiteral("Нет папки библиотеки"));
                  EXPECT_FALSE(CopyBox()->isChecked());
                  EXPECT_FALSE(DeleteBox()->isChecked());
                  EXPECT_EQ(List()->count(), 0);
                  EXPECT_FALSE(stdfs::exists(home_ / "Shelvorn"));
                  // Nothing is stored until the window closes.
                  EXPECT_EQ(StoredDeleteOrigin(), -1);
                })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  // After the close the delete box has been written as 0, which differs from the -1 read while the
  // window was open. The path is unchanged, and neither the start nor the close has created the
  // library folder.
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(StoredPath(), library);
  EXPECT_EQ(StoredDeleteOrigin(), 0);
  EXPECT_FALSE(stdfs::exists(home_ / "Shelvorn"));
}

// Pins down the positions, texts, flags and tab order of a window opened with nothing stored about
// its size. A change to the layout has to be made here and in the tests that check the enlarged
// window and the large font.
TEST_F(WindowTest, TheWindowHasItsLayoutAtItsFirstSize) {
  struct Place {
    const char* name;
    QRect rect;
  };
  // Positions inside a window of 600 by 400, as x, y, width, height. Both the list and the button
  // end 10 short of the right edge: 10 + 580 = 590 and 500 + 90 = 590. The list ends at 30 + 340 =
  // 370, five above the bottom row of controls at 375.
  const Place places[] = {
      {"ResultList", {10, 30, 580, 340}},
      {"PathLabel", {10, 10, 400, 20}},
      {"StatusText", {420, 10, 170, 20}},
      {"SetPathButton", {500, 375, 90, 20}},
  };
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("look at the window",
                [&] {
                  QWidget* window = MainWindow();
                  EXPECT_EQ(window->windowTitle(), QStringLiteral("Tomeshift v 2.2 sum"));
                  EXPECT_EQ(window->size(), QSize(600, 400));
                  // The first size is the smallest; it can grow and be maximized.
                  EXPECT_EQ(window->minimumSize(), QSize(600, 400));
                  // A window of fixed size would have its maximum equal to its minimum, so a
                  // larger maximum shows that it can be made wider.
                  EXPECT_GT(window->maximumSize().width(), 600);
                  EXPECT_TRUE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
                  // Shown only while a drop runs.
                  EXPECT_FALSE(Control<QPushButton>("StopButton")->isVisible());
                  // A window left inactive by a drag still shows its tooltips.
                  EXPECT_TRUE(window->testAttribute(Qt::WA_AlwaysShowToolTips));
                  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
                  EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
                  EXPECT_TRUE(window->isVisible());
                  EXPECT_FALSE(window->isMinimized() || window->isMaximized());
                  const QList<QSize> sizes = window->windowIcon().availableSizes();
                  EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)));

                  // The frame, not the client area, is what has to be centred, as it includes any
                  // title bar and borders. The division by 2 rounds as integers do, so an odd
                  // remainder leaves the window one pixel off the true middle.
                  const QRect screen = QGuiApplication::primaryScreen()->geometry();
                  const QRect frame = window->frameGeometry();
                  EXPECT_EQ(frame.x(), screen.x() + (screen.width() - frame.width()) / 2);
                  EXPECT_EQ(frame.y(), screen.y() + (screen.height() - frame.height()) / 2);

                  for (const auto& p : places) {
                    SCOPED_TRACE(p.name);
                    const auto* w = window->findChild<QWidget*>(QString::fromLatin1(p.name));
                    // An ASSERT here ends only this step's lambda; the session goes on with the
                    // following steps, so the window is still closed and Run() returns. This works
                    // because the actions given to Then() return void, as ASSERT requires.
                    ASSERT_NE(w, nullptr);
                    EXPECT_EQ(w->geometry(), p.rect);
                    EXPECT_TRUE(w->isVisible() && w->isEnabled());
                  }
                  // The check boxes may be wider than drawn, never into their
                  // neighbour.
                  EXPECT_EQ(CopyBox()->pos(), QPoint(10, 375));
                  // The box starts at 10 and its right() is the last column it covers, x + width -
                  // 1. With the limit 179 it may be 142 to 170 wide (10 + 170 - 1 = 179), one
                  // column short of the delete box at 180.
                  EXPECT_GE(CopyBox()->width(), 142);
                  EXPECT_LE(CopyBox()->geometry().right(), 179);
                  EXPECT_EQ(DeleteBox()->pos(), QPoint(180, 375));
                  EXPECT_GE(DeleteBox()->width(), 142);
                  // The button starts at 500, so 499 is the last free column and the box may be at
                  // most 320 wide: 180 + 320 - 1 = 499.
                  EXPECT_LE(DeleteBox()->geometry().right(), 499);

                  EXPECT_EQ(CopyBox()->text(), QStringLiteral(" Копировать в '_Разное'"));
                  EXPECT_EQ(DeleteBox()->text(), QStringLiteral(" Удалить оригинал"));
                  EXPECT_EQ(SetPath()->text(), QStringLiteral("Set Path"));
                  EXPECT_TRUE(SetPath()->isDefault());
                  EXPECT_EQ(PathText()->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
                  EXPECT_EQ(Status()->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
                  EXPECT_EQ(List()->selectionMode(), QAbstractItemView::SingleSelection);
                  EXPECT_FALSE(List()->isSortingEnabled());
                  EXPECT_EQ(PathText()->focusPolicy(), Qt::NoFocus);
                  EXPECT_EQ(Status()->focusPolicy(), Qt::NoFocus);
                  // Keyboard focus needs an active window, and the activation may take effect
                  // after this call has returned. The following step therefore waits for it before
                  // the Tab keys are sent.
                  window->activateWindow();
                })
          .Until("window active", [] { return QApplication::activeWindow() == MainWindow(); })
          .Then("tab through the controls",
                [] {
                  // Starts from the list, so four Tab presses go once round the whole window: both
                  // check boxes, the button, and back to the list. The result also shows that the
                  // labels and the hidden Stop button take no focus.
                  List()->setFocus(Qt::OtherFocusReason);
                  const std::vector<QWidget*> order = {CopyBox(), DeleteBox(), SetPath(), List()};
                  for (QWidget* expected : order) {
                    // The key goes to whichever widget has the focus now, so a wrong stop also
                    // shifts the presses that follow; read the first failure reported.
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                    EXPECT_EQ(QApplication::focusWidget(), expected)
                        << "after Tab: " << expected->objectName().toStdString();
                  }
                  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
                  EXPECT_EQ(QApplication::focusWidget(), SetPath()) << "Shift+Tab from the list";
                })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
}

// Three runs share one settings store: the first leaves a larger, moved window, the second must
// bring it back and leaves it maximized, the third starts from a place that is off every screen.
// The order matters, as each run begins with what the one before has stored.
TEST_F(WindowTest, TheWindowGrowsMaximizesAndIsRememberedWhereItWasLeft) {
  UseLibrary(RootPath() / "library");
  struct Place {
    const char* name;
    QRect rect;
  };
  // 300 wider and 300 taller than the first size: the list takes it all.
  const Place grown[] = {
      {"ResultList", {10, 30, 880, 640}}, {"PathLabel", {10, 10, 700, 20}},
      {"StatusText", {720, 10, 170, 20}}, {"SetPathButton", {800, 675, 90, 20}},
      {"StopButton", {710, 675, 80, 20}},
  };
  // Reads the store itself, so these checks do not depend on how the next window would apply the
  // values.
  const auto stored = [](const std::u16string& value) {
    return ReadSettingDword(kSettingsKey, value);
  };
  // Filled inside the second run and checked after it, when the window is gone.
  QSize maximized;
  int exitCode = UserSession()
                     .Until("start-up done", Started)
                     .Then("make it smaller than its first size, then larger; move it",
                           [&] {
                             // The first resize asks for less than the minimum of 600 by 400 and
                             // has to be held at that size. The second sets the size that the rest
                             // of the test expects. The next step waits until the window reports
                             // it before the positions are read.
                             QWidget* window = MainWindow();
                             window->resize(300, 200);
                             EXPECT_EQ(window->size(), QSize(600, 400));
                             window->resize(900, 700);
                             window->move(50, 60);
                           })
                     .Until("grown", [] { return MainWindow()->size() == QSize(900, 700); })
                     .Then("look, close",
                           [&] {
                             for (const auto& p : grown) {
                               SCOPED_TRACE(p.name);
                               const auto* w =
                                   MainWindow()->findChild<QWidget*>(QString::fromLatin1(p.name));
                               ASSERT_NE(w, nullptr);
                               EXPECT_EQ(w->geometry(), p.rect);
                             }
                             // The bottom row moves down by the 300 the window has grown: 375 +
                             // 300 = 675. The check boxes keep their x, while the button and the
                             // status text move right with the edge.
                             EXPECT_EQ(CopyBox()->y(), 675);
                             EXPECT_EQ(DeleteBox()->pos(), QPoint(180, 675));
                             MainWindow()->close();
                           })
                     .Run();
  EXPECT_EQ(exitCode, 0);
  // The close writes the size and the state into the settings; the next run depends on these
  // values.
  EXPECT_EQ(stored(kWindowWidthValue), 900);
  EXPECT_EQ(stored(kWindowHeightValue), 700);
  EXPECT_EQ(stored(kWindowMaximizedValue), 0);
  // The two settings of old stay as they were.
  EXPECT_EQ(StoredDeleteOrigin(), 0);

  exitCode = UserSession()
                 .Until("start-up done", Started)
                 .Then("it comes back where it was left; maximize it",
                       [&] {
                         // Size and place both come from the settings of the first run, compared
                         // before the window is maximized.
                         EXPECT_EQ(MainWindow()->size(), QSize(900, 700));
                         EXPECT_EQ(MainWindow()->pos(), QPoint(50, 60));
                         MainWindow()->showMaximized();
                       })
                 .Until("maximized", [] { return MainWindow()->isMaximized(); })
                 .Then("the list takes the room; close",
                       [&] {
                         // The maximized size depends on the screen, so the checks use the fixed
                         // margins: 10 on each side make width - 20, 30 above and 30 below make
                         // height - 60. At the first size that gives 580 and 340. The button ends
                         // 10 before the edge, and right() is one less again, hence - 11.
                         maximized = MainWindow()->size();
                         EXPECT_EQ(List()->width(), maximized.width() - 20);
                         EXPECT_EQ(List()->height(), maximized.height() - 60);
                         EXPECT_EQ(SetPath()->geometry().right(), maximized.width() - 11);
                         MainWindow()->close();
                       })
                 .Run();
  EXPECT_EQ(exitCode, 0);
  // The screen's size, not the one it was left with.
  EXPECT_NE(maximized, QSize(900, 700));
  // The size while maximized is kept apart from the stored one: the store still holds the width
  // 900, so that leaving the maximized state has a size to return to.
  EXPECT_GE(maximized.width(), 600);
  EXPECT_EQ(stored(kWindowMaximizedValue), 1);
  // Its normal size, to come back to from the maximized one.
  EXPECT_EQ(stored(kWindowWidthValue), 900);

  // A place no screen shows any more: the first size, centred.
  WriteSettingDword(kSettingsKey, kWindowXValue, -20000);
  // Cleared along with the impossible x, so that the next start has to decide by the stored
  // position and not by the maximized state. The stored 900 by 700 must then be dropped together
  // with the position, in favour of 600 by 400.
  WriteSettingDword(kSettingsKey, kWindowMaximizedValue, 0);
  exitCode = UserSession()
                 .Until("start-up done", Started)
                 .Then("look, close",
                       [] {
                         const QRect screen = QGuiApplication::primaryScreen()->geometry();
                         const QRect frame = MainWindow()->frameGeometry();
                         EXPECT_EQ(frame.x(), screen.x() + (screen.width() - frame.width()) / 2);
                         EXPECT_EQ(MainWindow()->size(), QSize(600, 400));
                         MainWindow()->close();
                       })
                 .Run();
  EXPECT_EQ(exitCode, 0);
}

// Room the style gives a control's text, and the width the text needs.
std::pair<QRect, int> TextRoom(QWidget* w) {
  // Asks the widget's own style where it would put the text, so the indicator of a check box or
  // the border of a button is already taken off the room. Control and text are measured with the
  // widget's current font, which may be smaller than the application's.
  const QFontMetrics metrics(w->font());
  QStyleOptionButton option;
  option.initFrom(w);
  if (auto* box = qobject_cast<QCheckBox*>(w)) {
    option.text = box->text();
    return {w->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, w),
            metrics.horizontalAdvance(box->text())};
  }
  if (auto* button = qobject_cast<QPushButton*>(w)) {
    option.text = button->text();
    // The default button may need room for an extra frame. These features make the style answer
    // for the button as it is drawn in the window.
    option.features |= QStyleOptionButton::DefaultButton | QStyleOptionButton::AutoDefaultButton;
    return {w->style()->subElementRect(QStyle::SE_PushButtonContents, &option, w),
            metrics.horizontalAdvance(button->text())};
  }
  // Whatever is neither a check box nor a push button must be a QLabel here, whose text has the
  // whole contents rectangle. Another kind of control needs a branch of its own above.
  auto* label = qobject_cast<QLabel*>(w);
  return {label->contentsRect(), metrics.horizontalAdvance(label->text())};
}

// Runs the program once for each font or path and measures every text against the room it gets.
// Where a larger font would not fit, the window may draw its texts smaller, but the positions of
// the controls must not move.
TEST_F(WindowTest, NoTextIsClippedWithTheDefaultOrALargeFont) {
  // The font belongs to the QApplication, which all tests of the process share. It is kept here
  // and set back at the end of the test.
  const QFont desktopFont = QApplication::font();
  struct Case {
    const char* what;
    qreal pointSize;
    std::string library;
    bool pathFits;
  };
  // Still within the 255 units that "Path" can be read back with.
  const std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e');
  const Case cases[] = {
      {"desktop font", desktopFont.pointSizeF(), "lib", true},
      {"large font", 15.0, "lib", true},
      {"library path too long for its label", desktopFont.pointSizeF(), deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The font is set before the session starts, so the window is built with it from the
    // beginning.
    QFont font = desktopFont;
    font.setPointSizeF(c.pointSize);
    QApplication::setFont(font);
    const stdfs::path lib = RootPath() / c.library;
    stdfs::create_directories(lib);
    ASSERT_LE(UseLibrary(lib).size(), 255u);
    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("read every text",
                  [&] {
                    // The path label is measured only where its text is meant to fit. For the long
                    // path the test asks for a tooltip with the full text instead, and for the
                    // other cases it asks that there be no tooltip.
                    std::vector<QWidget*> fitting = {CopyBox(), DeleteBox(), SetPath(), Status()};
                    if (c.pathFits) fitting.push_back(PathText());
                    for (QWidget* w : fitting) {
                      SCOPED_TRACE(w->objectName().toStdString());
                      const auto [room, needed] = TextRoom(w);
                      EXPECT_LE(needed, room.width());
                      EXPECT_LE(QFontMetrics(w->font()).height(), room.height());
                      // The window may shrink a font to make the text fit, but it must not go
                      // above the size asked for.
                      EXPECT_LE(w->font().pointSizeF(), c.pointSize);
                    }
                    // Whole in its tool tip when it cannot be whole on screen.
                    EXPECT_EQ(PathText()->toolTip(), c.pathFits ? QString() : PathText()->text());
                    EXPECT_LE(CopyBox()->geometry().right(), 179);
                    EXPECT_EQ(List()->geometry(), QRect(10, 30, 580, 340));
                    EXPECT_EQ(SetPath()->geometry(), QRect(500, 375, 90, 20));
                  })
            .Then("close", [] { MainWindow()->close(); })
            .Run();
    EXPECT_EQ(exitCode, 0);
  }
  QApplication::setFont(desktopFont);
}

// Covers how the stored number sets the delete box at the start and how the box is stored at the
// close, with and without a click between.
TEST_F(WindowTest, StoredDeleteOriginSetsTheBoxAndCloseStoresIt) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> stored;
    bool clickDeleteBox;
    bool checkedAtStart;
    std::int32_t storedAtExit;
  };
  // Only a stored 1 checks the box. 2 and -1 count as unchecked and are written back as 0 at the
  // close, as is a missing value. The last two rows click the box, so the stored result is the
  // opposite of how it started.
  const Case cases[] = {
      {"missing", std::nullopt, false, false, 0},
      {"one", 1, false, true, 1},
      {"zero", 0, false, false, 0},
      {"two", 2, false, false, 0},
      {"minus one", -1, false, false, 0},
      {"one, then unchecked", 1, true, true, 0},
      {"missing, then checked", std::nullopt, true, false, 1},
  };
  for (const auto& c : cases) {
    // Every case has a settings folder named after it. Without that, the value stored by the case
    // before would be found, and "missing" would not be missing.
    SCOPED_TRACE(c.what);
    ::setenv("XDG_CONFIG_HOME", (RootPath() / "config" / c.what).c_str(), 1);
    if (c.stored) WriteSettingDword(kSettingsKey, kDeleteOriginValue, *c.stored);
    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("look at the boxes and click",
                  [&] {
                    EXPECT_EQ(DeleteBox()->isChecked(), c.checkedAtStart);
                    // The copy box is never stored: checked now, unchecked at
                    // the next start.
                    EXPECT_FALSE(CopyBox()->isChecked());
                    Click(CopyBox());
                    EXPECT_TRUE(CopyBox()->isChecked());
                    if (c.clickDeleteBox) Click(DeleteBox());
                    // The != works as an exclusive or: a click turns the state round. Started
                    // checked and clicked gives unchecked, started unchecked and clicked gives
                    // checked, and without a click the state stays.
                    EXPECT_EQ(DeleteBox()->isChecked(), c.checkedAtStart != c.clickDeleteBox);
                    // The click alone must not write anything: the store still has the value from
                    // before the start, or reads -1 where there was none.
                    EXPECT_EQ(StoredDeleteOrigin(), c.stored.value_or(-1));
                  })
            .Then("close", [] { MainWindow()->close(); })
            .Run();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(StoredDeleteOrigin(), c.storedAtExit);
  }
}

// One session for each way of filing. It drops three books at once and a fourth later on another
// control, and compares the lines, the files on disk, the count and the selection.
TEST_F(WindowTest, DroppedBooksAreFiledInOrderAndListed) {
  struct Case {
    const char* what;
    bool copyToMisc;
    bool deleteOriginal;
  };
  const Case cases[] = {
      {"author folders, originals kept", false, false},
      {"misc folder", true, false},
      {"originals deleted", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folders carry the case's name, so no case finds books or copies that another has left.
    const stdfs::path in = RootPath() / c.what / "incoming";
    const stdfs::path lib = RootPath() / c.what / "library";
    UseLibrary(lib);
    std::vector<QUrl> urls;
    for (int i = 0; i < 4; ++i) {
      const stdfs::path dropped = in / ("book" + std::to_string(i) + ".fb2");
      WriteBook(dropped, kBooks[i]);
      urls.push_back(FileUrl(dropped));
    }
    // Where the original is after filing: still in the folder it was dropped from, but under the
    // name made from author and title. With the delete box checked nothing is left there, though
    // the line still names this path.
    auto renamed = [&](int i) { return in / testing::ToFsPath(kBooks[i].FileName()); };
    // Its original asked to go, a book on the library's volume is moved in.
    auto line = [&](int i) {
      return QPath(renamed(i)) + (c.deleteOriginal ? Q(u"  [перемещена в библиотеку]") : QString());
    };
    // The two layouts of the library. "_Разное" takes the book directly under its plain file name;
    // otherwise it goes into the author's folder with a space in front of the name, for example
    // "Bunin Ivan/ Bunin Ivan. Dark Avenues.fb2".
    auto copy = [&](int i) {
      return c.copyToMisc ? lib / "_Разное" / testing::ToFsPath(kBooks[i].FileName())
                          : lib / testing::ToFsPath(kBooks[i].Author()) /
                                testing::ToFsPath(u" " + kBooks[i].FileName());
    };

    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("set the boxes and drop three books on the list",
                  [&] {
                    if (c.copyToMisc) Click(CopyBox());
                    if (c.deleteOriginal) Click(DeleteBox());
                    // The list is a scroll area, so what lies under the mouse there is its
                    // viewport. The drop below on a check box shows that the place inside the
                    // window does not matter.
                    EXPECT_TRUE(DropUrls(List()->viewport(), {urls[0], urls[1], urls[2]}));
                  })
            .Until("three lines", [] { return Listed(3); })
            .Then("look at the result",
                  [&] {
                    const std::vector<QString> expected = {line(0), line(1), line(2)};
                    // Compared as a whole, so the order counts too: the lines must follow the
                    // order of the dropped URLs.
                    EXPECT_EQ(BookLines(), expected);
                    for (int i = 0; i < 3; ++i) {
                      SCOPED_TRACE(i);
                      EXPECT_TRUE(stdfs::is_regular_file(copy(i))) << copy(i);
                      // The original is there under its new name unless it was asked to go. The
                      // name it was dropped with is gone in both cases, either by the rename or by
                      // the move.
                      EXPECT_EQ(stdfs::exists(renamed(i)), !c.deleteOriginal);
                      EXPECT_FALSE(stdfs::exists(in / ("book" + std::to_string(i) + ".fb2")));
                    }
                    // 3 * 512 KiB = 1.5 MiB. The library was empty before, so the count consists
                    // of this drop's copies alone.
                    EXPECT_EQ(Status()->text(), QStringLiteral("Книг - 3    1.50 Mb"));
                    EXPECT_EQ(PathText()->text(),
                              Q(u"Путь к блиотеке: " + testing::FromFsPath(lib)));
                  })
            .Then("select a line, drop one more on a check box",
                  [&] {
                    // Selects the middle book with a real click. After the next drop it must still
                    // be selected, so appended lines may not move or clear the user's selection.
                    QWidget* viewport = List()->viewport();
                    const QRect itemRect = List()->visualItemRect(List()->item(1));
                    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, itemRect.center());
                    EXPECT_TRUE(List()->item(1)->isSelected());
                    EXPECT_TRUE(DropUrls(DeleteBox(), {urls[3]}));
                  })
            .Until("four lines", [] { return Listed(4); })
            .Then("look again, close",
                  [&] {
                    // Row 3 is the heading of the first drop, so the fourth book is at row 4 and
                    // its own heading at row 5. That is why the row is 4 although the book is
                    // kBooks[3].
                    EXPECT_EQ(List()->item(4)->text(), line(3));
                    EXPECT_EQ(List()->item(0)->text(), line(0));
                    EXPECT_TRUE(List()->item(1)->isSelected());
                    EXPECT_TRUE(stdfs::is_regular_file(copy(3)));
                    EXPECT_EQ(Status()->text(), QStringLiteral("Книг - 4    2.00 Mb"));
                    MainWindow()->close();
                  })
            .Run();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(StoredDeleteOrigin(), c.deleteOriginal ? 1 : 0);
  }
}

// Forty lines are more than fit in the list, so it has to scroll by itself for the newest to be
// seen.
TEST_F(WindowTest, TheListFollowsItsNewestLine) {
  const stdfs::path in = RootPath() / "incoming";
  UseLibrary(RootPath() / "library");
  QList<QUrl> urls;
  for (int i = 0; i < 40; ++i) {
    const stdfs::path dropped = in / ("book" + std::to_string(i) + ".fb2");
    // The titles differ, so the books get forty different file names, while the common author puts
    // them into one folder.
    WriteBook(dropped, {u"Ivan", u"Bunin", u"Story " + testing::FromFsPath(std::to_string(i))}, 64);
    urls.push_back(FileUrl(dropped));
  }
  const int exitCode = UserSession()
                           .Until("start-up done", Started)
                           .Then("drop forty books", [&] { DropUrls(List()->viewport(), urls); })
                           .Until("forty lines", [] { return Listed(40); })
                           .Then("look at the list's end, close",
                                 [] {
                                   // The books fill rows 0 to 39 and the heading is row 40. The
                                   // last book has to be visible in full and the first one out of
                                   // sight, which together show that the list has scrolled to its
                                   // end and not just grown.
                                   EXPECT_TRUE(List()->viewport()->rect().contains(
                                       List()->visualItemRect(List()->item(39))));
                                   EXPECT_FALSE(List()->viewport()->rect().intersects(
                                       List()->visualItemRect(List()->item(0))));
                                   MainWindow()->close();
                                 })
                           .Run();
  EXPECT_EQ(exitCode, 0);
}

// The URLs name places that are no local files. The drop is still accepted, yet there is nothing
// to file, so neither a line nor a heading may appear and the count must stay.
TEST_F(WindowTest, ADropWithoutLocalItemsAddsNoLineAndLeavesTheCount) {
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  // The census counts the file although its single byte is no FB2 text. One byte is shown as 0.00
  // Mb after rounding.
  WriteBytes(lib / "one.fb2", "1");
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop virtual items",
                [&] {
                  EXPECT_EQ(Status()->text(), QStringLiteral("Книг - 1    0.00 Mb"));
                  EXPECT_TRUE(DropUrls(List()->viewport(), {QUrl(QStringLiteral("trash:///")),
                                                            QUrl(QStringLiteral("network:///"))}));
                })
          .Then("close",
                [] {
                  // Looked at in a later step than the drop, so the program's loop has had time to
                  // handle it. Zero rows means that an empty drop leaves no heading either.
                  EXPECT_EQ(List()->count(), 0);
                  EXPECT_EQ(Status()->text(), QStringLiteral("Книг - 1    0.00 Mb"));
                  MainWindow()->close();
                })
          .Run();
  EXPECT_EQ(exitCode, 0);
}

// Two less usual items in one drop: a folder, whose books are found inside it, and a file whose
// name cannot be read as UTF-8. Both must end as ordinary book lines in the order of the drop.
TEST_F(WindowTest, AFolderAndANameThatIsNotUtf8AreFiledLikeFiles) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  const stdfs::path folder = in / "a folder";
  WriteBook(folder / "inner.fb2", kBooks[1], 100);
  // The file manager sends these bytes percent-encoded; they must reach the
  // filing intact.
  const stdfs::path oddName = in / std::string("\xff\xfe book.fb2");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so any conversion of the name through text
  // would change it and the file could not be found again. Filing gives it a regular name, and the
  // odd one must be gone afterwards.
  WriteBook(oddName, kBooks[0], 100);
  auto copyOf = [&](const Book& b) {
    return lib / testing::ToFsPath(b.Author()) / testing::ToFsPath(u" " + b.FileName());
  };
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop the folder and the odd name",
                [&] {
                  DropUrls(List()->viewport(), {FileUrl(folder), FileUrl(oddName)});
                })
          .Until("two lines", [] { return Listed(2); })
          .Then("look, close",
                [&] {
                  // The book from the folder is renamed inside that folder and not moved up beside
                  // it, so its line keeps "a folder" in the path.
                  const std::vector<QString> expected = {
                      QPath(folder / testing::ToFsPath(kBooks[1].FileName())),
                      QPath(in / testing::ToFsPath(kBooks[0].FileName()))};
                  EXPECT_EQ(BookLines(), expected);
                  EXPECT_FALSE(stdfs::exists(oddName));
                  EXPECT_TRUE(stdfs::is_regular_file(copyOf(kBooks[0])));
                  EXPECT_TRUE(stdfs::is_regular_file(copyOf(kBooks[1])));
                  MainWindow()->close();
                })
          .Run();
  EXPECT_EQ(exitCode, 0);
}

// Acts once when the status text is first painted with a text that starts
// with `prefix`.
class PaintWatcher : public QObject {
 public:
  // Lets a test act at a known moment in the middle of a long drop or undo, since the status text
  // is repainted with the progress while books are being filed. It has no effect until it is
  // installed as an event filter on the status label, which exists only once the window is open.
  PaintWatcher(QString prefix, std::function<void(const QString&)> act)
      : prefix_(std::move(prefix)), act_(std::move(act)) {}
  // A filter sees the event before the label does, so text() is what is about to be painted. The
  // cast is unchecked: install the watcher on QLabels only.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      const QString text = static_cast<QLabel*>(watched)->text();
      // Recorded at every paint, repeats included, and also after the action has run, so a test
      // can look through the whole course of texts afterwards.
      painted.push_back(text);
      if (!done_ && text.startsWith(prefix_)) {
        // Set before the action is called: the action may drop files or close the window, and a
        // paint that comes out of it must not start it a second time.
        done_ = true;
        act_(text);
      }
    }
    // The event goes on to the label, so watching does not change what is drawn.
    return false;
  }
  std::vector<QString> painted;

 private:
  QString prefix_;
  bool done_ = false;
  std::function<void(const QString&)> act_;
};

// Small books named book0.fb2 ... in `folder`, all by one author.
QList<QUrl> WriteStories(const stdfs::path& folder, int count) {
  // Numbered titles give each book a file name of its own and the common author one library
  // folder, "Bunin Ivan". The URLs come in the order of the numbers. Called again for the same
  // folder, it writes the same names, so URLs from an earlier call stay valid.
  QList<QUrl> urls;
  for (int i = 0; i < count; ++i) {
    const stdfs::path dropped = folder / ("book" + std::to_string(i) + ".fb2");
    WriteBook(dropped, {u"Ivan", u"Bunin", u"Story " + testing::FromFsPath(std::to_string(i))}, 64);
    urls.push_back(FileUrl(dropped));
  }
  return urls;
}

// The count after a drop is the one before it and the drop's own copies;
// what other programs changed shows at the next census, which comes now
// and then by itself.
TEST_F(WindowTest, TheCountFollowsTheDropAtOnceAndOthersChangesLater) {
  // Two rounds over one library. In the first the recount interval is left alone, so the figure
  // after the drop is the old count and the drop's own copies. In the second a census every 50 ms
  // brings in what the other program has added.
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  WriteBytes(lib / "one.fb2", "1");
  const QList<QUrl> urls = WriteStories(in, 3);
  for (const bool recounts : {false, true}) {
    SCOPED_TRACE(recounts ? "recounted every 50 ms" : "recounted every few minutes");
    // Empty in the first round. In the second it holds the short interval until the round ends,
    // when the destructor puts the usual one back.
    std::optional<RecountEvery> every;
    if (recounts) every.emplace(std::chrono::milliseconds(50));
    QString afterDrop;
    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("a book arrives behind the program's back; drop three books",
                  [&] {
                    // Another name in each round, so that every round adds one file. Round one:
                    // one.fb2 counted at the start, then two.fb2 and three stories. Round two
                    // starts with one.fb2 and two.fb2 and adds three.fb2 and three stories, 6 in
                    // all.
                    WriteBytes(lib / (recounts ? "three.fb2" : "two.fb2"), "2");
                    DropUrls(List()->viewport(), urls);
                  })
            .Until("the drop's lines",
                   [&] {
                     // Read on every tick just before the check, so it keeps the status of the
                     // very tick on which the lines were complete, before a later census could
                     // change it.
                     afterDrop = Status()->text();
                     return Listed(3);
                   })
            .Until("the other program's book counted",
                   [&] {
                     // The first round passes at once. The second waits until the census has found
                     // all six files, that is 5 known to the program and the one written behind
                     // its back.
                     return !recounts || Status()->text().startsWith(QStringLiteral("Книг - 6"));
                   })
            .Then("close", [] { MainWindow()->close(); })
            .Run();
    EXPECT_EQ(exitCode, 0);
    // The drop's lines and its figure come together; without a census
    // between, the book the program did not file is not in it yet.
    if (!recounts) {
      // 1 counted at the start + 3 copies = 4. With two.fb2 included it would be 5, which would
      // mean that a census had run between.
      EXPECT_EQ(afterDrop, QStringLiteral("Книг - 4    0.00 Mb"));
    }
    // Undone for the next round: its copies go, the books come back.
    stdfs::remove_all(lib / "Bunin Ivan");
    // Takes away the renamed originals too, so that the next line can write the stories afresh
    // under the names the URLs still point to.
    stdfs::remove_all(in);
    WriteStories(in, 3);
  }
}

// Five small books to drop and a sixth to drop while they are filed.
struct LongDrop {
  stdfs::path in, lib, late;
  QList<QUrl> first;
};

class LongDropTest : public WindowTest {
 protected:
  // The late book is by another author than the five stories, so its line and its copy can be told
  // from theirs. The library folder is only named, not created; the drop does that.
  LongDrop PrepareLongDrop() {
    LongDrop drop{RootPath() / "incoming", RootPath() / "library", {}, {}};
    UseLibrary(drop.lib);
    drop.first = WriteStories(drop.in, 5);
    drop.late = drop.in / "late.fb2";
    WriteBook(drop.late, kBooks[2], 64);
    return drop;
  }
};

// A second drop arrives while the first is being filed. It must not be lost or mixed in: its one
// line has to come after the five of the first.
TEST_F(LongDropTest, ADropDuringALongDropWaitsItsTurn) {
  const LongDrop drop = PrepareLongDrop();
  const stdfs::path &in = drop.in, &lib = drop.lib, &late = drop.late;
  const QList<QUrl>& first = drop.first;

  QString progress;
  // Stays -1 if the watcher never acts, which the check for >= 0 then reports.
  int linesWhenActing = -1;
  PaintWatcher watcher(QStringLiteral("Файл "), [&](const QString& text) {
    // Mid-drop: a second drop arrives.
    progress = text;
    // How many lines the first drop had when the second came in. Five at most, as the late book
    // cannot have been listed yet.
    linesWhenActing = List()->count();
    DropUrls(DeleteBox(), {FileUrl(late)});
  });
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop five books",
                [&] {
                  // Installed after start-up, since the label does not exist before, and before
                  // the drop, so the first progress text cannot be missed.
                  Status()->installEventFilter(&watcher);
                  DropUrls(List()->viewport(), first);
                })
          .Until("six lines", [] { return Listed(6); })
          .Then("look, close",
                [&] {
                  // Row order is the proof of the waiting: indexes 0 to 4 are the first drop's
                  // books, index 5 is the late one.
                  EXPECT_EQ(BookLines()[5], QPath(in / testing::ToFsPath(kBooks[2].FileName())));
                  MainWindow()->close();
                })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // Painted while the five were filed, before the late book's line.
  EXPECT_TRUE(progress.startsWith(QStringLiteral("Файл "))) << progress.toStdString();
  EXPECT_GE(linesWhenActing, 0);
  EXPECT_LE(linesWhenActing, 5);
  EXPECT_TRUE(stdfs::is_regular_file(lib / testing::ToFsPath(kBooks[2].Author()) /
                                     testing::ToFsPath(u" " + kBooks[2].FileName())));
}

// Closes the window from inside the insertion of the first line and then accounts for every file.
// A book may be filed in full or not touched at all, and a drop that was still waiting must not be
// started.
TEST_F(LongDropTest, ClosingDuringADropStopsIt) {
  constexpr int kStories = 3000;
  LongDrop drop = PrepareLongDrop();
  // Writes over the five stories of the fixture and adds the rest. So many are needed for the drop
  // to be still running when the close arrives.
  drop.first = WriteStories(drop.in, kStories);
  const stdfs::path &in = drop.in, &lib = drop.lib, &late = drop.late;

  int lines = 0;
  bool closed = false;
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("check the delete box, drop the books, close at the first line",
                [&] {
                  Click(DeleteBox());
                  // The connection sits on the list's model and goes with it when the window is
                  // destroyed, so the references it holds to this test's locals are not used after
                  // Run().
                  QObject::connect(List()->model(), &QAbstractItemModel::rowsInserted,
                                   [&](const QModelIndex&, int from, int to) {
                                     // Lines can arrive several at a time: rows 0 to 4 in one
                                     // signal give 4 - 0 + 1 = 5. Counting goes on after the
                                     // close, as books already filed are still listed.
                                     lines += to - from + 1;
                                     if (closed) return;
                                     // While the first lines are listed: a drop,
                                     // then the close button.
                                     closed = true;
                                     // This drop comes before the close, while the first is still
                                     // running, so it is left waiting when the window goes. The
                                     // late file must be found untouched at the end.
                                     DropUrls(List()->viewport(), {FileUrl(late)});
                                     MainWindow()->close();
                                   });
                  DropUrls(List()->viewport(), drop.first);
                })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // More than none and fewer than all: the drop had begun, and the close did stop it.
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, kStories);
  // Each book listed is in the library, its original gone; every other one
  // is still there under the name it was dropped with.
  std::size_t copies = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(lib))
    copies += entry.is_regular_file();
  // One copy for each line. The equality also shows that a closed drop ends without a heading or a
  // notice, which would be counted in `lines` as well.
  EXPECT_EQ(copies, static_cast<std::size_t>(lines));
  std::size_t untouched = 0, other = 0;
  // Sorts what is left in the source folder: names starting with "book" were not reached, the late
  // file is known, and whatever remains is in `other`, for instance a book that was renamed but
  // not moved. With 3000 books and 40 lines, 2960 must be untouched and `other` must be 0.
  for (const auto& entry : stdfs::directory_iterator(in)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("book")) {
      ++untouched;
    } else if (entry.path() != late) {
      ++other;
    }
  }
  EXPECT_EQ(untouched, static_cast<std::size_t>(kStories - lines));
  EXPECT_EQ(other, 0u);
  EXPECT_TRUE(stdfs::is_regular_file(late));
  // The delete box was checked before the drop, so the 1 shows that a close during a drop stores
  // the settings like any other close.
  EXPECT_EQ(StoredDeleteOrigin(), 1);
}

// The user should see the window before a census of a large library has finished. The test records
// each text the status label is painted with and looks at the first one.
TEST_F(WindowTest, TheWindowIsPaintedBeforeTheFirstCensus) {
  UseLibrary(RootPath() / "library");
  WriteBytes(RootPath() / "library" / "one.fb2", "1");
  // A prefix that no status text here begins with, so the watcher only records what is painted and
  // its action does not run.
  PaintWatcher watcher(QStringLiteral("\x01"), [](const QString&) {});
  // Watches the status text from its creation on.
  struct Installer : QObject {
    // The label is created while the program starts, before any session step could reach it. A
    // filter on the application sees the events of all objects and tries again at each child the
    // main window gets. Installing the same filter twice on one object is harmless: Qt moves it
    // instead of adding a second.
    PaintWatcher* watcher;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::ChildAdded && o->objectName() == QLatin1String("MainWindow")) {
        if (auto* label = o->findChild<QLabel*>(QStringLiteral("StatusText")))
          label->installEventFilter(watcher);
      }
      return false;
    }
  } installer;
  installer.watcher = &watcher;
  qApp->installEventFilter(&installer);
  const int exitCode = UserSession()
                           .Until("start-up done", Started)
                           .Then("close", [] { MainWindow()->close(); })
                           .Run();
  // Both filters are locals of this test, while the application object lives on, so the installer
  // is taken off before it goes out of scope.
  qApp->removeEventFilter(&installer);
  EXPECT_EQ(exitCode, 0);
  ASSERT_FALSE(watcher.painted.empty());
  // An empty first text means that the first paint came before the census had written its line.
  EXPECT_EQ(watcher.painted.front(), QString());
  EXPECT_EQ(std::count(watcher.painted.begin(), watcher.painted.end(), QStringLiteral("some text")),
            0);
}

// What the program asked the file manager to show, through the window
// layer's seam.
std::vector<std::u16string>& ShownItems() {
  // The seam takes a plain function, which cannot carry a reference to a test's local. What it
  // records therefore goes into one static list, which a test has to clear before use.
  static std::vector<std::u16string> shown;
  return shown;
}
void RecordShownItem(const std::u16string& file) { ShownItems().push_back(file); }

void DoubleClickLine(int row) {
  // The rectangle is in the viewport's coordinates, which is where the mouse events are sent. The
  // row has to be in view, so this suits short lists.
  const QRect line = List()->visualItemRect(List()->item(row));
  // A view takes a double-click only on the line that was pressed first.
  QTest::mousePress(List()->viewport(), Qt::LeftButton, Qt::NoModifier, line.center());
  QTest::mouseDClick(List()->viewport(), Qt::LeftButton, Qt::NoModifier, line.center());
}

// A good book, a folder without books and a missing file, dropped together. It checks how each
// line looks and which place a double-click on it shows.
TEST_F(WindowTest, FailedLinesStandOutAndEveryLineOpensItsFolder) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  WriteBook(in / "good.fb2", kBooks[0], 100);
  const stdfs::path empty = in / "no books here";
  stdfs::create_directories(empty);
  WriteBytes(empty / "notes.txt", "x");
  // A name of 200 characters is long enough for the line to run past the list's right edge. The
  // file is deliberately not created.
  const stdfs::path missing = in / (std::string(200, 'm') + ".fb2");
  const stdfs::path copy =
      lib / testing::ToFsPath(kBooks[0].Author()) / testing::ToFsPath(u" " + kBooks[0].FileName());
  ShownItems().clear();
  // From here on requests to the file manager end in the static list. The seam is set back after
  // Run(), so later tests reach the real D-Bus path again.
  SetFileManagerSeam(RecordShownItem);
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop a book, a folder without books and a file that is not there",
                [&] {
                  DropUrls(List()->viewport(),
                           {FileUrl(in / "good.fb2"), FileUrl(empty), FileUrl(missing)});
                })
          .Until("three lines", [] { return Listed(3); })
          .Then("look at the lines, double-click each",
                [&] {
                  const QColor normal = List()->palette().color(QPalette::Text);
                  const QListWidgetItem* good = List()->item(0);
                  EXPECT_EQ(good->text(), QPath(in / testing::ToFsPath(kBooks[0].FileName())));
                  // A good line has no colour of its own and follows the palette, so it stays
                  // readable when the desktop's colours change. The failed lines have one set, and
                  // it must differ from the normal text.
                  EXPECT_FALSE(good->data(Qt::ForegroundRole).isValid());
                  EXPECT_EQ(List()->item(1)->text(), QPath(empty) + QStringLiteral("  [книг нет]"));
                  for (int row : {1, 2}) {
                    SCOPED_TRACE(row);
                    const QColor colour = List()->item(row)->foreground().color();
                    EXPECT_TRUE(List()->item(row)->data(Qt::ForegroundRole).isValid());
                    EXPECT_NE(colour, normal);
                  }
                  EXPECT_TRUE(List()->item(2)->text().startsWith(QPath(missing) + "  ["));
                  // The long line runs past the list's right edge; its
                  // tooltip shows its path whole.
                  EXPECT_TRUE(List()->item(2)->toolTip().endsWith(QPath(missing)));
                  EXPECT_GT(QFontMetrics(List()->font()).horizontalAdvance(List()->item(2)->text()),
                            List()->viewport()->width());
                  // Rows 0 to 2 are the three items. Row 3 is the heading and is left out.
                  for (int row = 0; row < 3; ++row) DoubleClickLine(row);
                })
          .Until("three folders shown", [] { return ShownItems().size() == 3; })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  SetFileManagerSeam(nullptr);
  EXPECT_EQ(exitCode, 0);
  // What is shown depends on the line's fate: for a filed book the copy in the library and not the
  // original, for the folder the folder itself, for the missing file the path it was dropped with.
  const std::vector<std::u16string> expected = {
      testing::FromFsPath(copy), testing::FromFsPath(empty), testing::FromFsPath(missing)};
  EXPECT_EQ(ShownItems(), expected);
}

// The desktop's file manager on a private session bus: what it was asked.
class FileManagerService : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // QtDBus hands over the calls made to the registered path. Returning false leaves a call
  // unanswered by this object, so other members get the usual error. For ShowItems the first
  // argument, a list of URIs, is kept and an empty reply sent, which tells the caller that the
  // request was taken.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("ShowItems")) return false;
    asked.push_back(message.arguments().value(0).toStringList());
    connection.send(message.createReply());
    return true;
  }
  std::vector<QStringList> asked;
};

// The same double-click without the seam, through D-Bus to a service that the test puts on the bus
// under the name of the desktop's file manager.
TEST_F(WindowTest, DoubleClickAsksTheFileManagerToShowTheCopy) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected()) << "no private session bus (is dbus-daemon installed?)";
  FileManagerService service;
  // The object is registered before the name, so whoever sees the name on the bus also finds an
  // object that answers.
  ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &service));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  WriteBook(in / "good.fb2", kBooks[2], 100);
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop a book", [&] { DropUrls(List()->viewport(), {FileUrl(in / "good.fb2")}); })
          .Until("one line", [] { return Listed(1); })
          .Then("double-click it", [] { DoubleClickLine(0); })
          .Until("file manager asked", [&] { return !service.asked.empty(); })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  // The bus connection is shared by the whole process. With name and object left on it, the test
  // for a missing file manager would get an answer.
  bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
  bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  EXPECT_EQ(exitCode, 0);
  // ASSERT, because the next check reads element 0. One double-click must give exactly one
  // request.
  ASSERT_EQ(service.asked.size(), 1u);
  // Percent-encoded bytes of the path, as file managers take them.
  const stdfs::path copy =
      lib / testing::ToFsPath(kBooks[2].Author()) / testing::ToFsPath(u" " + kBooks[2].FileName());
  EXPECT_EQ(service.asked[0], QStringList{FileUrl(copy).toString(QUrl::FullyEncoded)});
}

// The opposite case: Enter on a line while nobody owns the file manager's name. The status has to
// say so for a while and then return to the count by itself.
TEST_F(WindowTest, EnterWithNoFileManagerAnsweringSaysSoInTheStatus) {
  // No file manager is registered on the session bus.
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no private session bus";
  const stdfs::path in = RootPath() / "incoming";
  UseLibrary(RootPath() / "library");
  WriteBook(in / "good.fb2", kBooks[2], 100);
  QString counted;
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop a book", [&] { DropUrls(List()->viewport(), {FileUrl(in / "good.fb2")}); })
          .Until("one line", [] { return Listed(1); })
          .Then("Enter on it",
                [&] {
                  // Taken before Enter, so the last wait can compare with the very text that the
                  // message replaced.
                  counted = Status()->text();
                  List()->setCurrentRow(0);
                  QTest::keyClick(List(), Qt::Key_Return);
                })
          .Until("the status says so", [] { return Status()->text() == Q(kNoFileManager); })
          // A few seconds later the count is back.
          .Until("the count is back", [&] { return Status()->text() == counted; })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // Makes sure that the text remembered was the count with the new book in it, and not a progress
  // or error text that happened to be there.
  EXPECT_TRUE(counted.startsWith(QStringLiteral("Книг - 1"))) << counted.toStdString();
}

// The pixel colours of a widget as drawn.
QImage Drawn(QWidget* w) {
  // Takes the picture from the whole window and 3 pixels beyond each side, since a style may draw
  // the focus frame outside the control. Two such images are equal only if their pixels are.
  return w->window()->grab(w->geometry().adjusted(-3, -3, 3, 3)).toImage();
}

TEST_F(WindowTest, TheSmallerThingsAreMended) {
  const stdfs::path lib = RootPath() / "shelf" / "library";
  stdfs::create_directories(lib);
  UseLibrary(lib);
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("look at fonts, focus and names",
                [&] {
                  EXPECT_EQ(QGuiApplication::desktopFileName(),
                            QStringLiteral("org.marrowdale.tomeshift"));
                  EXPECT_EQ(CopyBox()->font(), DeleteBox()->font());
                  // The focus frame shows on the button and on the empty list.
                  for (QWidget* w : std::initializer_list<QWidget*>{SetPath(), List()}) {
                    SCOPED_TRACE(w->objectName().toStdString());
                    // The focus is first put on another control, so that the first picture shows
                    // the widget without its frame. Only then does the difference between the
                    // pictures come from the focus.
                    CopyBox()->setFocus(Qt::OtherFocusReason);
                    const QImage without = Drawn(w);
                    w->setFocus(Qt::OtherFocusReason);
                    EXPECT_NE(Drawn(w), without);
                  }
                  Click(SetPath());
                })
          .Until("picker open", [] { return OpenFolderPicker() != nullptr; })
          .Then("look at the picker",
                [&] {
                  QFileDialog* picker = OpenFolderPicker();
                  // The picker starts in the library itself. The folder was created above, as a
                  // dialog cannot show a folder that does not exist.
                  EXPECT_EQ(picker->directory().absolutePath(), QPath(lib));
                  // Qt's own texts in the user's language.
                  auto* buttons = picker->findChild<QDialogButtonBox*>();
                  ASSERT_NE(buttons, nullptr);
                  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(),
                            QStringLiteral("Отмена"));
                  // Cancel, so the library stays as it was. The next step waits until the dialog
                  // is gone before the window is closed.
                  PressPickerButton(picker, QDialogButtonBox::Cancel);
                })
          .Until("picker closed", [] { return OpenFolderPicker() == nullptr; })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
}

// Builds a small icon theme whose icon is a single colour. If that colour shows in the window's
// icon, it was taken from the installed theme.
TEST_F(WindowTest, TheWindowTakesTheInstalledIcon) {
  // An installed theme icon in a colour of its own.
  const stdfs::path icons = RootPath() / "icons";
  for (int size : {16, 32}) {
    const stdfs::path folder =
        icons / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    stdfs::create_directories(folder);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30));
    ASSERT_TRUE(image.save(QPath(folder / "tomeshift.png")));
  }
  // Qt finds the pictures through this index, so it has to name both folders. Fixed sizes mean
  // that the 32-pixel icon is asked for and given without scaling.
  WriteBytes(icons / "hicolor" / "index.theme",
             "[Icon Theme]\nName=hicolor\nDirectories=16x16/apps,32x32/apps\n"
             "[16x16/apps]\nSize=16\nType=Fixed\n[32x32/apps]\nSize=32\nType=Fixed\n");
  // Search paths and theme name belong to the whole process. They are kept here and put back right
  // after Run(), before the checks.
  const QStringList oldPaths = QIcon::themeSearchPaths();
  const QString oldTheme = QIcon::themeName();
  QIcon::setThemeSearchPaths({QPath(icons)});
  QIcon::setThemeName(QStringLiteral("hicolor"));
  UseLibrary(RootPath() / "library");
  QColor shown;
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("look at the icon, close",
                [&] {
                  // The pixel in the middle of the 32 by 32 picture, away from edges where
                  // smoothing could mix in another colour.
                  shown = MainWindow()->windowIcon().pixmap(32).toImage().pixelColor(16, 16);
                  MainWindow()->close();
                })
          .Run();
  QIcon::setThemeSearchPaths(oldPaths);
  QIcon::setThemeName(oldTheme);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(shown, QColor(10, 200, 30));
}

// Goes through the picker in three ways (cancel, the folder shown, a folder clicked in its list)
// and also chooses the roots of volumes, where the library becomes a folder "Shelvorn" below the
// root instead of the root itself.
TEST_F(WindowTest, TheFolderPickerChangesTheLibraryOrNothing) {
  struct stat rootInfo {
  }, procInfo{};
  // /proc stands in as the root of a mounted volume. It serves only if it is on another device
  // than "/", which the two st_dev numbers tell; otherwise that case is skipped.
  const bool procIsVolume = ::stat("/", &rootInfo) == 0 && ::stat("/proc", &procInfo) == 0 &&
                            rootInfo.st_dev != procInfo.st_dev;
  enum class Action { Cancel, ChooseFolder, ChooseInside };
  struct Case {
    const char* what;
    Action action;
    std::string folder;      // chosen; relative ones are below the test's folder
    std::u16string library;  // LibraryRoot afterwards; relative as above
    const char* status;
  };
  // The counts come from the files written in the loop. Cancel gives 2, the old library's one.fb2
  // and the two.fb2 added before the click, so the count is taken anew even then. "picked" holds
  // a.fb2, b.fb2 and c/d.fb2, which makes 3 and includes the subfolder.
  const Case cases[] = {
      {"cancel", Action::Cancel, "", u"old/", "Книг - 2    0.00 Mb"},
      {"a folder", Action::ChooseFolder, "picked", u"picked/", "Книг - 3    0.00 Mb"},
      {"a folder clicked in the list", Action::ChooseInside, "picked", u"picked/",
       "Книг - 3    0.00 Mb"},
      {"the file-system root", Action::ChooseFolder, "/", u"/Shelvorn/", "Нет папки библиотеки"},
      {"a mounted volume's root", Action::ChooseFolder, "/proc", u"/proc/Shelvorn/",
       "Нет папки библиотеки"},
  };
  // The root case expects the status to say that there is no library folder, so one left there by
  // something else would spoil it. The same path is checked again after each case, as choosing a
  // folder must not create it.
  ASSERT_FALSE(stdfs::exists("/Shelvorn"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder == "/proc" && !procIsVolume) continue;
    // Paths that start with "/" are taken as they are, the others are put below this case's own
    // folder. The same convention is used for `library` when `expected` is built.
    auto below = [&](const std::string& relative) {
      return relative.starts_with('/') ? stdfs::path(relative) : RootPath() / c.what / relative;
    };
    const stdfs::path old = below("old");
    const std::u16string oldRoot = UseLibrary(old);
    WriteBytes(old / "one.fb2", "1");
    for (const char* name : {"a.fb2", "b.fb2", "c/d.fb2"}) WriteBytes(below("picked") / name, "1");
    const std::u16string expected =
        c.library.starts_with(u"/") ? c.library
                                    : testing::FromFsPath(RootPath() / c.what) + u"/" + c.library;

    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("a book arrives behind the program's back; click Set Path",
                  [&] {
                    // Written after the start-up census has counted one book. The status can
                    // therefore reach 2 only by counting again once the picker is closed.
                    WriteBytes(old / "two.fb2", "2");
                    Click(SetPath());
                  })
            .Until("picker open", [] { return OpenFolderPicker() != nullptr; })
            .Then("use the picker",
                  [&] {
                    QFileDialog* picker = OpenFolderPicker();
                    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Путь к библиотеке"));
                    EXPECT_EQ(picker->fileMode(), QFileDialog::Directory);
                    EXPECT_TRUE(picker->testOption(QFileDialog::ShowDirsOnly));
                    // The picker is modal, so the main window's controls cannot be used while it
                    // is open.
                    EXPECT_EQ(QApplication::activeModalWidget(), picker);
                    switch (c.action) {
                      case Action::Cancel:
                        PressPickerButton(picker, QDialogButtonBox::Cancel);
                        break;
                      case Action::ChooseFolder:
                        // Opens the folder in the picker and confirms without selecting anything
                        // in the list, which chooses the shown folder itself.
                        picker->setDirectory(QPath(below(c.folder)));
                        PressPickerButton(picker, QDialogButtonBox::Open);
                        break;
                      case Action::ChooseInside:
                        // Shows the folder's parent and leaves the click to the next step, because
                        // the picker fills its list some time after the directory is set.
                        picker->setDirectory(QPath(below(c.folder).parent_path()));
                        break;
                    }
                  })
            .Until("folder clicked in the picker",
                   [&] {
                     // The other cases have already confirmed or cancelled, so they pass at once.
                     // For this one a false from the click means that the folder is not listed
                     // yet, and the session tries again on its next tick.
                     if (c.action != Action::ChooseInside) return true;
                     if (!ClickFolderInPicker(OpenFolderPicker(), QPath(below(c.folder))))
                       return false;
                     PressPickerButton(OpenFolderPicker(), QDialogButtonBox::Open);
                     return true;
                   })
            .Until("label and status refreshed",
                   [&] {
                     // Both conditions are needed: the dialog gone and the new count shown. The
                     // count alone could be read before the program has taken over the new
                     // library.
                     return !OpenFolderPicker() && Status()->text() == QString::fromUtf8(c.status);
                   })
            .Then("look, close",
                  [&] {
                    // The last character of the stored form, the "/", is cut off for the label:
                    // "/proc/Shelvorn/" is shown as "/proc/Shelvorn".
                    EXPECT_EQ(PathText()->text(),
                              Q(u"Путь к блиотеке: " + expected.substr(0, expected.size() - 1)));
                    // A cancel must leave the stored path as it was, character for character. A
                    // chosen folder is stored at once, while the window is still open.
                    EXPECT_EQ(StoredPath(), c.action == Action::Cancel ? oldRoot : expected);
                    MainWindow()->close();
                  })
            .Run();
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(stdfs::exists("/Shelvorn"));
  }
}

// The copy of a book in its author's folder, n > 1 for a numbered name.
stdfs::path AuthorCopy(const stdfs::path& lib, const Book& b, int n = 1) {
  // The number goes before the last four characters, the ".fb2". With n = 2 the third book becomes
  // " Цветаева Марина. Вёрсты (2).fb2". For n = 1 the name stays plain. The space in front belongs
  // to author folders.
  std::u16string name = u" " + b.FileName();
  if (n > 1) name.insert(name.size() - 4, u" (" + testing::FromFsPath(std::to_string(n)) + u")");
  return lib / testing::ToFsPath(b.Author()) / testing::ToFsPath(name);
}

// Brings about each fate in one session: copied, already there, name taken by another book,
// missing, folder without books and, in a second drop, moved. The tooltips tell them apart, and
// the headings have to add them up.
TEST_F(WindowTest, EachLineTellsItsBooksFateInItsTooltip) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  for (int i = 0; i < 4; ++i) WriteBook(in / ("book" + std::to_string(i) + ".fb2"), kBooks[i], 100);
  // The same book is in the library already; another book holds the name of
  // the third.
  WriteBook(AuthorCopy(lib, kBooks[1]), kBooks[1], 100);
  // The same name as the third book but other contents. The program may not overwrite it or take
  // it for the same book, so the new copy gets the number 2.
  WriteBytes(AuthorCopy(lib, kBooks[2]), "another book");
  const stdfs::path missing = in / "gone.fb2";
  const stdfs::path empty = in / "no books here";
  stdfs::create_directories(empty);
  auto renamed = [&](int i) { return in / testing::ToFsPath(kBooks[i].FileName()); };
  std::vector<QString> tips, headings;
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop three books, a file that is not there and an empty folder",
                [&] {
                  DropUrls(List()->viewport(),
                           {FileUrl(in / "book0.fb2"), FileUrl(in / "book1.fb2"),
                            FileUrl(in / "book2.fb2"), FileUrl(missing), FileUrl(empty)});
                })
          .Until("five lines", [] { return Listed(5); })
          .Then("drop one more with its original to go",
                [&] {
                  // The box is clicked between two drops of one session, so the first has to be
                  // finished as a copy and the second as a move.
                  Click(DeleteBox());
                  DropUrls(List()->viewport(), {FileUrl(in / "book3.fb2")});
                })
          .Until("six lines, the drop over",
                 [] { return Listed(6) && Status()->text().startsWith("Книг - "); })
          .Then("read the tooltips and the headings, close",
                [&] {
                  // Rows 0 to 4 are the five items of the first drop and row 5 is its heading. Row
                  // 6 is the moved book and row 7 the second heading.
                  for (int row : {0, 1, 2, 3, 4, 6}) tips.push_back(List()->item(row)->toolTip());
                  for (int row : {5, 7}) headings.push_back(List()->item(row)->text());
                  MainWindow()->close();
                })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // ASSERT, as the checks below read both lists by index.
  ASSERT_EQ(tips.size(), 6u);
  // Each drop's heading counts its books by their fate; the empty folder is
  // no book.
  ASSERT_EQ(headings.size(), 2u);
  // The time of day changes with each run, so only its form is checked: one or two digits for the
  // hour, two for the minutes.
  const QRegularExpression dropName(QStringLiteral("^Сброс \\d{1,2}:\\d\\d, "));
  for (const QString& heading : headings)
    EXPECT_TRUE(dropName.match(heading).hasMatch()) << heading.toStdString();
  // The first drop: book0 copied, book2 numbered, book1 already there, gone.fb2 not copied, which
  // makes 4 books. The empty folder has a line, but is not among them.
  EXPECT_TRUE(headings[0].endsWith(QStringLiteral(
      ", 4 книги: скопировано 1, под номером 1, уже в библиотеке 1, не скопировано 1")))
      << headings[0].toStdString();
  EXPECT_TRUE(headings[1].endsWith(QStringLiteral(", 1 книга: перенесено 1, не скопировано 0")))
      << headings[1].toStdString();
  // In the order of the rows read above. For the moved book there is no line about an original,
  // since none is left.
  const QString expected[] = {
      "Скопирована в библиотеку: " + QPath(AuthorCopy(lib, kBooks[0])) +
          "\nОригинал: " + QPath(renamed(0)),
      "Такая же копия уже была в библиотеке: " + QPath(AuthorCopy(lib, kBooks[1])) +
          "\nОригинал: " + QPath(renamed(1)),
      "Имя было занято другой книгой, скопирована под номером: " +
          QPath(AuthorCopy(lib, kBooks[2], 2)) + "\nОригинал: " + QPath(renamed(2)),
      "Не в библиотеке: файл не найден\nФайл: " + QPath(missing),
      "В папке нет книг FB2, ничего не скопировано: " + QPath(empty),
      "Перемещена в библиотеку: " + QPath(AuthorCopy(lib, kBooks[3])),
  };
  for (int row = 0; row < 6; ++row) EXPECT_EQ(tips[row], expected[row]) << row;
  EXPECT_TRUE(stdfs::is_regular_file(AuthorCopy(lib, kBooks[2], 2)));
  EXPECT_FALSE(stdfs::exists(renamed(3)));
}

// Pixels of the list's middle that are not its background.
int InkInTheMiddle() {
  // Counts the pixels of the middle third that differ from the background. For a picture 300 high
  // these are rows 100 to 199. The hint of an empty list is drawn there, while the first lines of
  // a list stand above it, so they add nothing.
  QWidget* viewport = List()->viewport();
  const QImage image = viewport->grab().toImage();
  const QColor background = viewport->palette().color(viewport->backgroundRole());
  const QRect middle(0, image.height() / 3, image.width(), image.height() / 3);
  int ink = 0;
  for (int y = middle.top(); y <= middle.bottom(); ++y)
    for (int x = middle.left(); x <= middle.right(); ++x)
      if (image.pixelColor(x, y) != background) ++ink;
  return ink;
}

TEST_F(WindowTest, AnEmptyListShowsAHintThatGoesWithTheFirstLine) {
  const stdfs::path in = RootPath() / "incoming";
  UseLibrary(RootPath() / "library");
  WriteBook(in / "book.fb2", kBooks[0], 100);
  int inkEmpty = -1, inkWithLine = -1;
  const int exitCode = UserSession()
                           .Until("start-up done", Started)
                           .Then("look at the empty list, drop a book",
                                 [&] {
                                   // Both measurements start at -1 and are compared after the
                                   // session, so a step that did not run shows up as a failure.
                                   inkEmpty = InkInTheMiddle();
                                   DropUrls(List()->viewport(), {FileUrl(in / "book.fb2")});
                                 })
                           .Until("one line", [] { return Listed(1); })
                           .Then("look again, close",
                                 [&] {
                                   inkWithLine = InkInTheMiddle();
                                   MainWindow()->close();
                                 })
                           .Run();
  EXPECT_EQ(exitCode, 0);
  // Something is drawn in the empty list, and nothing is left of it once there is a line. A book's
  // line and its heading are both too near the top to be counted.
  EXPECT_GT(inkEmpty, 0);
  EXPECT_EQ(inkWithLine, 0);
}

// A static list again, since the seam calls a plain function; the test empties it before
// installing the seam.
std::vector<std::u16string>& Opened() {
  static std::vector<std::u16string> opened;
  return opened;
}
void RecordOpened(const std::u16string& file) { Opened().push_back(file); }

// The line's menu as a right click through the window system opens it.
QMenu* OpenLineMenu(int row) {
  // The click goes to the window and not to the list, so its position is mapped from the viewport
  // to the window. Qt then produces the request for the menu itself, as for a real mouse. The
  // result is nullptr if no popup has opened, which Choose() reports.
  const QRect line = List()->visualItemRect(List()->item(row));
  const QPoint at = List()->viewport()->mapTo(MainWindow(), line.center());
  QTest::mouseClick(MainWindow()->windowHandle(), Qt::RightButton, Qt::NoModifier, at);
  return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// The item with the text, or, for an undo, the one that names its drop.
void Choose(QMenu* menu, std::u16string_view text) {
  // An ASSERT in a helper ends the helper only; the step that called it goes on.
  ASSERT_NE(menu, nullptr) << "no menu";
  // The undo item carries the time and size of its drop, so its full text cannot be known
  // beforehand and is matched by its beginning.
  const bool undo = text == kMenuUndoDrop;
  for (QAction* action : menu->actions())
    if (action->text() == Q(text) ||
        (undo && action->text().startsWith(QStringLiteral("Отменить сброс ")))) {
      // trigger() runs the action but does not close the menu as a mouse click would. An open
      // popup would go on taking the input of later steps, so it is closed here.
      action->trigger();
      menu->close();
      return;
    }
  ADD_FAILURE() << "no item " << Q(text).toStdString();
}

// One session through the ways to act on a line: mouse, arrow keys, Ctrl+C, Enter, Shift+F10 and
// the menu. One line at most is selected at a time, and it is the one acted on.
TEST_F(WindowTest, KeysAndTheLineMenuActOnOneSelectedLine) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  for (int i = 0; i < 3; ++i) WriteBook(in / ("book" + std::to_string(i) + ".fb2"), kBooks[i], 100);
  auto line = [](int row) { return List()->item(row)->text(); };
  Opened().clear();
  SetFileManagerSeam(RecordOpened);
  QStringList menuTexts, menuKeys;
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop three books",
                [&] {
                  DropUrls(List()->viewport(),
                           {FileUrl(in / "book0.fb2"), FileUrl(in / "book1.fb2"),
                            FileUrl(in / "book2.fb2")});
                })
          .Until("three lines", [] { return Listed(3); })
          .Then("click the first line, go down one, copy it, press Enter",
                [&] {
                  QWidget* viewport = List()->viewport();
                  for (int row : {0, 1})
                    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier,
                                      List()->visualItemRect(List()->item(row)).center());
                  // One line at a time: the second click moved the selection.
                  EXPECT_EQ(List()->selectedItems(), QList<QListWidgetItem*>{List()->item(1)});
                  // From row 1, selected by the second click, to row 2, the last book.
                  QTest::keyClick(List(), Qt::Key_Down);
                  EXPECT_EQ(List()->selectedItems(), QList<QListWidgetItem*>{List()->item(2)});
                  // The line the keys reached tells its fate as one under the mouse does.
                  EXPECT_TRUE(QToolTip::isVisible());
                  EXPECT_EQ(QToolTip::text(), List()->item(2)->toolTip());
                  // Shift+F10 opens its menu, as the menu key does.
                  QTest::keyClick(List(), Qt::Key_F10, Qt::ShiftModifier);
                  auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                  EXPECT_NE(shown, nullptr);
                  // Closed at once, so that the keys after it reach the list and not the menu.
                  if (shown) shown->close();
                  // Cleared first, so the text found afterwards can only come from this Ctrl+C.
                  QGuiApplication::clipboard()->clear();
                  QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier);
                  EXPECT_EQ(QGuiApplication::clipboard()->text(), line(2));
                  QTest::keyClick(List(), Qt::Key_Return);
                })
          .Until("the third book shown", [] { return Opened().size() == 1; })
          .Then("copy the first line from its menu",
                [&] {
                  QMenu* menu = OpenLineMenu(0);
                  // Ends this step if there is no menu. The checks after the session then fail on
                  // the empty lists without anything having been read through a null pointer.
                  ASSERT_NE(menu, nullptr);
                  for (QAction* action : menu->actions()) {
                    // Separators are actions as well, but have neither text nor key to compare.
                    if (action->isSeparator()) continue;
                    EXPECT_TRUE(action->isShortcutVisibleInContextMenu());
                    menuKeys.push_back(action->shortcut().toString());
                    // The undo names the window's own last drop.
                    menuTexts.push_back(action->text().startsWith(QStringLiteral("Отменить сброс "))
                                            ? Q(kMenuUndoDrop)
                                            : action->text());
                  }
                  Choose(menu, kMenuCopyLine);
                  EXPECT_EQ(QGuiApplication::clipboard()->text(), line(0));
                  // A right click selects its line too, so the menu and the keys agree on which
                  // line is meant.
                  EXPECT_EQ(List()->selectedItems(), QList<QListWidgetItem*>{List()->item(0)});
                })
          .Then("show the first line's folder from its menu",
                [] { Choose(OpenLineMenu(0), kMenuShowInFolder); })
          .Until("the first book shown", [] { return Opened().size() == 2; })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  SetFileManagerSeam(nullptr);
  EXPECT_EQ(exitCode, 0);
  // Order, number and wording of the items. An item added to the menu has to be added here and in
  // the list of keys below, which runs in parallel.
  EXPECT_EQ(menuTexts, (QStringList{Q(kMenuShowInFolder), Q(kMenuCopyLine), Q(kMenuUndoDrop),
                                    Q(kMenuClearList)}));
  // Each item shows the key that does the same.
  EXPECT_EQ(menuKeys, (QStringList{QStringLiteral("Return"), QStringLiteral("Ctrl+C"),
                                   QStringLiteral("Ctrl+Z"), QString()}));
  // First the Enter on the third line, then the menu on the first. Both ask for the copy in the
  // library.
  const std::vector<std::u16string> expected = {testing::FromFsPath(AuthorCopy(lib, kBooks[2])),
                                                testing::FromFsPath(AuthorCopy(lib, kBooks[0]))};
  EXPECT_EQ(Opened(), expected);
}

// The window layer alone: what Ctrl+Z and the menu's undo hand the loop.
TEST_F(WindowTest, CtrlZAndTheMenuAskForUndo) {
  // No program loop runs here. The test opens the window, takes the events from it itself and
  // closes it, so the undo is asked for but not carried out.
  OpenMainWindow();
  // Gives the right click below a line to open its menu on.
  AppendListLine(u"/a/line", false, u"tip");
  QWidget* window = MainWindow();
  ASSERT_NE(window, nullptr);
  std::vector<EventKind> kinds;
  // From the list and from a check box: the window takes it from anywhere.
  for (QWidget* focus : std::initializer_list<QWidget*>{List(), CopyBox()}) {
    focus->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(focus, Qt::Key_Z, Qt::ControlModifier);
    // Collected after each key press, so each press is matched with the event it caused.
    kinds.push_back(WaitForEvent().kind);
  }
  Choose(OpenLineMenu(0), kMenuUndoDrop);
  // The menu selects its line first.
  WindowEvent event = WaitForEvent();
  while (event.kind == EventKind::ControlEvent) event = WaitForEvent();
  kinds.push_back(event.kind);
  CloseMainWindow();
  // Three requests in all: Ctrl+Z from the list, Ctrl+Z from the check box and the menu's item.
  EXPECT_EQ(kinds, std::vector<EventKind>(3, EventKind::UndoRequested));
}

// The library is deleted together with its parent folder while the window is idle. With a census
// every 50 ms the status must turn to "no library folder" without any action of the user.
TEST_F(WindowTest, ALibraryPulledOutSaysSoAtTheNextCensus) {
  const RecountEvery every(std::chrono::milliseconds(50));
  const stdfs::path lib = RootPath() / "card" / "library";
  WriteBytes(lib / "one.fb2", "1");
  UseLibrary(lib);
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("the card is pulled",
                [&] {
                  EXPECT_EQ(Status()->text(), QStringLiteral("Книг - 1    0.00 Mb"));
                  stdfs::remove_all(RootPath() / "card");
                })
          .Until("status recounted",
                 [] { return Status()->text() == QStringLiteral("Нет папки библиотеки"); })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
}

// As above, but the folder is moved away and later moved back, and the recount interval is left as
// it is. The window has to notice both changes without waiting for the regular census.
TEST_F(WindowTest, TheStatusFollowsALibraryThatGoesAwayAndComesBack) {
  const stdfs::path lib = RootPath() / "card" / "library";
  WriteBytes(lib / "one.fb2", "1");
  UseLibrary(lib);
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("the card is pulled",
                [&] {
                  EXPECT_EQ(Status()->text(), QStringLiteral("Книг - 1    0.00 Mb"));
                  // A rename takes the whole tree away in one go and keeps its contents, so the
                  // count after the return must be the one from before.
                  stdfs::rename(RootPath() / "card", RootPath() / "card away");
                })
          // No drop and no click: the window looks by itself.
          .Until("the status says so",
                 [] { return Status()->text() == QStringLiteral("Нет папки библиотеки"); })
          .Then("the card is back",
                [&] { stdfs::rename(RootPath() / "card away", RootPath() / "card"); })
          .Until("counted again",
                 [] { return Status()->text() == QStringLiteral("Книг - 1    0.00 Mb"); })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
}

// Enough books that the drop outlasts several paints.
constexpr int kLongDropBooks = 3000;

// Acts at the first paint of the drop's progress.
struct AtFirstProgress {
  // Wraps an action that needs no text into a PaintWatcher for the drop's "Файл ..." progress. A
  // test still has to install `watcher` on the status label, before the drop begins.
  explicit AtFirstProgress(std::function<void()> act)
      : watcher(QStringLiteral("Файл "), [act = std::move(act)](const QString&) { act(); }) {}
  PaintWatcher watcher;
};

// Books among `urls` that still have the names they were dropped with.
int StillUnfiled(const QList<QUrl>& urls) {
  // A filed book no longer has its dropped name, whether renamed or moved, and an undo gives the
  // name back. The same count thus serves to tell how much of a drop was not reached and how much
  // of an undo is done.
  return static_cast<int>(std::count_if(urls.begin(), urls.end(), [](const QUrl& u) {
    return stdfs::exists(stdfs::path(u.toLocalFile().toStdString()));
  }));
}

// Ends a running drop in three ways that do not come from the window's own controls. Each has to
// stop it between books, store the settings and let the program return 0.
TEST_F(LongDropTest, ACloseFromTheDesktopOrASignalEndsALongDrop) {
  struct Case {
    const char* what;
    // A plain function pointer: the lambdas in the table capture nothing and so convert to it, and
    // they look the window up when they are called.
    void (*stop)();
  };
  const Case cases[] = {
      // As the window manager's close arrives: queued in the window system.
      {"window manager's close",
       [] { QWindowSystemInterface::handleCloseEvent(MainWindow()->windowHandle()); }},
      {"SIGTERM", [] { ::raise(SIGTERM); }},
      {"SIGHUP", [] { ::raise(SIGHUP); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path in = RootPath() / c.what / "incoming";
    UseLibrary(RootPath() / c.what / "library");
    const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
    AtFirstProgress stop(c.stop);
    int lines = 0;
    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("drop many books",
                  [&] {
                    Status()->installEventFilter(&stop.watcher);
                    // Overwritten with the current number of rows at each insertion, so the last
                    // value remains after the window is gone.
                    QObject::connect(List()->model(), &QAbstractItemModel::rowsInserted,
                                     [&] { lines = List()->count(); });
                    DropUrls(List()->viewport(), urls);
                  })
            .Run();
    EXPECT_EQ(exitCode, 0);
    // Fewer rows than books means that the stop took effect before the drop had come to its end.
    EXPECT_LT(lines, kLongDropBooks);
    // The books not reached stay as they were.
    EXPECT_GT(StillUnfiled(urls), 0);
    // Stored as at a close.
    EXPECT_EQ(StoredDeleteOrigin(), 0);
  }
}

// A signal with no drop running. The check box is clicked before it, so the stored 1 shows that
// the signal goes through the ordinary close and does not just end the process.
TEST_F(WindowTest, SighupClosesAnIdleWindowAsItsCloseButtonDoes) {
  UseLibrary(RootPath() / "library");
  const int exitCode = UserSession()
                           .Until("start-up done", Started)
                           .Then("check the delete box; the session ends",
                                 [] {
                                   Click(DeleteBox());
                                   ::raise(SIGHUP);
                                 })
                           .Run();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(StoredDeleteOrigin(), 1);
}

// A left click on the control as the window system hands it over.
void ClickThroughTheWindowSystem(QWidget* control) {
  // Queues the events instead of sending them to the widget, so they take the way of real input:
  // Qt decides at delivery which widget is under the point and whether it may react.
  QPoint at = control->rect().center();
  if (auto* box = qobject_cast<QCheckBox*>(control)) {
    QStyleOptionButton option;
    option.initFrom(box);
    // A check box can be wider than its drawing, and its centre may be empty space, so the click
    // aims at the box that is drawn.
    at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
  }
  const QPoint point = control->mapTo(MainWindow(), at);
  QWindow* window = MainWindow()->windowHandle();
  const QPointF global = window->mapToGlobal(point);
  // The two button arguments are the buttons held after the event and the button that changed. At
  // the press both are the left one; at the release none is held any more.
  QWindowSystemInterface::handleMouseEvent(window, point, global, Qt::LeftButton, Qt::LeftButton,
                                           QEvent::MouseButtonPress);
  QWindowSystemInterface::handleMouseEvent(window, point, global, Qt::NoButton, Qt::LeftButton,
                                           QEvent::MouseButtonRelease);
}

QPushButton* StopButton() { return Control<QPushButton>("StopButton"); }

// During a drop the copy box and the path button cannot act, so they are disabled. Clicks made on
// them then must be lost for good, not take effect when the drop ends.
TEST_F(LongDropTest, ControlsThatCannotActAreDisabledDuringADropAndKeepNoClick) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
  struct {
    // Each value starts as the opposite of what is expected. Should the watcher never act, the
    // checks fail instead of passing unnoticed.
    bool copyEnabled = true, setPathEnabled = true, stopShown = false;
  } during;
  AtFirstProgress click([&during] {
    // The state is read before the clicks are queued, so it is that of the running drop. The
    // clicks are handled later, when the program next takes its events.
    during = {CopyBox()->isEnabled(), SetPath()->isEnabled(), StopButton()->isVisible()};
    ClickThroughTheWindowSystem(CopyBox());
    ClickThroughTheWindowSystem(SetPath());
  });
  // Again the unwanted results as a start, so that a look that did not take place counts as a
  // failure.
  bool pickerOpened = true, copyChecked = true, enabledAfter = false, stopShownAfter = true;
  const int exitCode = UserSession()
                           .Until("start-up done", Started)
                           .Then("drop many books",
                                 [&] {
                                   Status()->installEventFilter(&click.watcher);
                                   DropUrls(List()->viewport(), urls);
                                 })
                           .Until("all filed", [] { return Listed(kLongDropBooks); })
                           .Then("look, close",
                                 [&] {
                                   // A click kept for later would have opened the picker by now.
                                   pickerOpened = OpenFolderPicker() != nullptr;
                                   copyChecked = CopyBox()->isChecked();
                                   enabledAfter = CopyBox()->isEnabled() &&
                                                  DeleteBox()->isEnabled() &&
                                                  SetPath()->isEnabled();
                                   stopShownAfter = StopButton()->isVisible();
                                   MainWindow()->close();
                                 })
                           .Run();
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(during.copyEnabled);
  EXPECT_FALSE(during.setPathEnabled);
  EXPECT_TRUE(during.stopShown);
  EXPECT_FALSE(pickerOpened);
  EXPECT_FALSE(copyChecked);
  EXPECT_TRUE(enabledAfter);
  EXPECT_FALSE(stopShownAfter);
  // No "_Разное" folder: the click on the copy box did not change where the rest of the drop went.
  // All books were filed, so the clicks did not stop it either.
  EXPECT_FALSE(stdfs::exists(lib / "_Разное"));
  EXPECT_EQ(StillUnfiled(urls), 0);
}

// Stopping leaves the window open, unlike a close. It must therefore say how far the drop got,
// write a heading and hide the Stop button again.
TEST_F(LongDropTest, EscOrStopEndsADropAndSaysHowFarItGot) {
  struct Case {
    const char* what;
    void (*stop)();
  };
  const Case cases[] = {
      {"Esc",
       [] {
         // Press and release both, as a keyboard would send them, queued for the window and not
         // for a certain widget.
         QWindow* window = MainWindow()->windowHandle();
         QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyPress, Qt::Key_Escape,
                                                Qt::NoModifier);
         QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyRelease, Qt::Key_Escape,
                                                Qt::NoModifier);
       }},
      {"the Stop button", [] { ClickThroughTheWindowSystem(StopButton()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path in = RootPath() / c.what / "incoming";
    UseLibrary(RootPath() / c.what / "library");
    const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
    AtFirstProgress stop(c.stop);
    std::vector<QString> lines;
    bool stopShownAfter = true;
    const int exitCode = UserSession()
                             .Until("start-up done", Started)
                             .Then("drop many books",
                                   [&] {
                                     Status()->installEventFilter(&stop.watcher);
                                     DropUrls(List()->viewport(), urls);
                                   })
                             .Until("the drop's heading",
                                    [] {
                                      // Listed() cannot be used here, since nobody knows
                                      // beforehand how many books will be filed. The drop's one
                                      // heading, as the last row, marks its end.
                                      const int n = List()->count();
                                      return n > 0 && IsHeading(List()->item(n - 1));
                                    })
                             .Then("look, close",
                                   [&] {
                                     lines = ListLines();
                                     stopShownAfter = StopButton()->isVisible();
                                     MainWindow()->close();
                                   })
                             .Run();
    EXPECT_EQ(exitCode, 0);
    // The books' lines, the stop's line, the heading.
    ASSERT_GE(lines.size(), 2u);
    // Two rows are no books: the notice and the heading. With 414 rows, 412 books were listed, the
    // notice must read "Остановлено: 412 из 3000", and 2588 files must still have their dropped
    // names.
    const int listed = static_cast<int>(lines.size()) - 2;
    EXPECT_LT(listed, kLongDropBooks) << "the drop was not stopped";
    EXPECT_EQ(lines[lines.size() - 2],
              QStringLiteral("Остановлено: %1 из %2").arg(listed).arg(kLongDropBooks));
    // Every book not reached keeps its own name.
    EXPECT_EQ(StillUnfiled(urls), kLongDropBooks - listed);
    EXPECT_FALSE(stopShownAfter);
  }
}

// Drops journal into a state folder of the test's own, so that an undo takes
// back this test's drop and no other.
class UndoWindowTest : public LongDropTest {
 protected:
  // The state folder is redirected after the base class has made the test's own folder. The old
  // value is kept as an optional, because a variable that was not set differs from one that is set
  // to nothing.
  void SetUp() override {
    LongDropTest::SetUp();
    if (const char* state = std::getenv("XDG_STATE_HOME")) savedState_ = state;
    testing::PointStateFolderAt(testing::FromFsPath(RootPath() / "state"));
  }
  void TearDown() override {
    // Restores the variable exactly: set again if there was one, removed if not. This comes before
    // the base class's own TearDown, the reverse of the order in SetUp().
    if (savedState_)
      ::setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
    LongDropTest::TearDown();
  }

 private:
  std::optional<std::string> savedState_;
};

// Ctrl+Z as the window system hands it over, to whatever has the focus.
void PressCtrlZ() {
  // The events are only queued here; the undo is asked for when the program next handles input. A
  // step that calls this must be followed by one that waits for the result.
  QWindow* window = MainWindow()->windowHandle();
  QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
  QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyRelease, Qt::Key_Z,
                                         Qt::ControlModifier);
}

// The text of the line menu's undo item, the menu closed again.
QString UndoItemText() {
  // Opens the menu on the first row, so the list must have one. Without a menu or an undo item the
  // text is empty, which the caller's pattern then fails to match.
  QMenu* menu = OpenLineMenu(0);
  QString text;
  if (!menu) return text;
  const QList<QAction*> actions = menu->actions();
  for (QAction* action : actions)
    if (action->text().startsWith(QStringLiteral("Отменить"))) text = action->text();
  // Closed before returning, so that the next key press or menu is not taken by this one.
  menu->close();
  return text;
}

// Drops three books, undoes the drop and compares both folders with how they were. The library
// holds two files from before, one equal to a dropped book and one in the way of another, and
// neither may be changed or removed by the undo.
TEST_F(UndoWindowTest, CtrlZOrTheMenuTakesBackTheLastDrop) {
  struct Case {
    const char* what;
    bool deleteOriginal;
    void (*undo)();
  };
  const Case cases[] = {
      {"Ctrl+Z, originals kept", false, PressCtrlZ},
      {"Ctrl+Z, originals deleted", true, PressCtrlZ},
      {"the menu, originals deleted", true, [] { Choose(OpenLineMenu(0), kMenuUndoDrop); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path in = RootPath() / c.what / "incoming";
    const stdfs::path lib = RootPath() / c.what / "library";
    UseLibrary(lib);
    QList<QUrl> urls;
    for (int i = 0; i < 3; ++i) {
      WriteBook(in / ("book" + std::to_string(i) + ".fb2"), kBooks[i], 100);
      urls.push_back(FileUrl(in / ("book" + std::to_string(i) + ".fb2")));
    }
    // Copies the library held before: one the drop finds identical, one
    // whose name it has to number past.
    WriteBook(AuthorCopy(lib, kBooks[0]), kBooks[0], 100);
    WriteBytes(AuthorCopy(lib, kBooks[1]), "another book");
    // Taken after the library's earlier files are written and before the drop, so it is the state
    // the undo has to bring back.
    const testing::Tree inBefore = testing::ReadTree(in), libBefore = testing::ReadTree(lib);
    std::vector<QString> lines;
    QString undoItem, heading;
    std::vector<QString> greyedTips;
    const int exitCode =
        UserSession()
            .Until("start-up done", Started)
            .Then("drop three books",
                  [&] {
                    if (c.deleteOriginal) Click(DeleteBox());
                    DropUrls(List()->viewport(), urls);
                  })
            .Until("three lines", [] { return Listed(3); })
            .Then("undo",
                  [&] {
                    // Without this check the comparison at the end would also pass if the drop had
                    // done nothing.
                    EXPECT_NE(testing::ReadTree(in), inBefore) << "nothing filed";
                    // Read before the undo, while the drop can still be named in the menu.
                    undoItem = UndoItemText();
                    c.undo();
                  })
            .Until("six lines, the undo's heading last", [] { return Listed(6); })
            .Then("close",
                  [&] {
                    lines = BookLines();
                    heading = List()->item(List()->count() - 1)->text();
                    // The colour of disabled text marks lines that were undone. Rows 0 to 2 are
                    // the drop's books; row 3 is its heading and is not looked at.
                    const QColor grey = List()->palette().color(QPalette::Disabled, QPalette::Text);
                    for (int row = 0; row < 3; ++row)
                      if (List()->item(row)->foreground().color() == grey)
                        greyedTips.push_back(List()->item(row)->toolTip());
                    MainWindow()->close();
                  })
            .Run();
    EXPECT_EQ(exitCode, 0);
    // The undo's lines after the drop's, its last book first.
    ASSERT_EQ(lines.size(), 6u);

    // The undo runs backwards: lines[3] is book2.fb2, lines[4] is book1.fb2 and lines[5] is
    // book0.fb2. They show the names the books were dropped with, not those made from author and
    // title.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(lines[static_cast<std::size_t>(3 + i)],
                QPath(in / ("book" + std::to_string(2 - i) + ".fb2")));
    EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(in)), "");
    EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(lib)), "");
    // The menu names the drop; the drop's lines say they are undone; one
    // heading counts the books put back.
    const QRegularExpression named(QStringLiteral("^Отменить сброс \\d{1,2}:\\d\\d, 3 книги$"));
    // Compared as a pattern because of the time. The number of books and the form of the word
    // after it are fixed by the three books.
    EXPECT_TRUE(named.match(undoItem).hasMatch()) << undoItem.toStdString();
    EXPECT_EQ(greyedTips, std::vector<QString>(3, Q(kUndoneLineTip)));
    EXPECT_TRUE(heading.startsWith(QStringLiteral("Отменён сброс "))) << heading.toStdString();
    EXPECT_TRUE(heading.endsWith(QStringLiteral(", 3 книги: возвращено 3")))
        << heading.toStdString();
  }
}

// A drop by another program (tomeshift-file) into the same state folder.
class SilentSink : public DropSink {
 public:
  // FileDrop() reports its lines to a sink. Nothing is shown for this drop, and its summary is
  // enough to check it.
  void Line(const DropLine&) override {}
};
// Files one book without the window but with a journal in the same state folder, so that folder's
// latest drop is no longer the window's. The journal is started before the filing and ended after
// it, as a finished drop; the checks make sure that one book was really filed.
void DropByAnotherProgram(const stdfs::path& book, const stdfs::path& library) {
  const std::u16string root = testing::FromFsPath(library) + u"/";
  DropJournal journal;
  ASSERT_TRUE(journal.Start(fs::StateFolder(), root, {}));
  SilentSink sink;
  const std::atomic<bool> stop{false};
  const DropSummary summary = FileDrop({testing::FromFsPath(book)}, root, {}, sink, stop,
                                       DropTuning::ForThisHost(), &journal);
  journal.End(true);
  ASSERT_EQ(summary.filed, 1);
}

// The window must remember which drop is its own. An undo that simply took the newest entry of the
// state folder would take back the other program's book here.
TEST_F(UndoWindowTest, CtrlZTakesBackTheWindowsOwnDropNotAnotherProgramsLaterOne) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  const stdfs::path otherLib = RootPath() / "other library";
  UseLibrary(lib);
  WriteBook(in / "mine.fb2", kBooks[0], 100);
  WriteBook(in / "theirs.fb2", kBooks[1], 100);
  const testing::Tree libBefore = testing::ReadTree(lib);
  std::vector<QString> lines;
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("drop a book", [&] { DropUrls(List()->viewport(), {FileUrl(in / "mine.fb2")}); })
          .Until("one line", [] { return Listed(1); })
          .Then("another program files one; Ctrl+Z",
                [&] {
                  // Runs in the step itself and is finished before Ctrl+Z is queued, so the other
                  // drop is certainly the later one.
                  DropByAnotherProgram(in / "theirs.fb2", otherLib);
                  PressCtrlZ();
                })
          .Until("the undo's heading", [] { return Listed(2); })
          .Then("Ctrl+Z once more", [&] { PressCtrlZ(); })
          .Until("nothing more to undo", [] { return BookLines().size() == 3u; })
          .Then("close",
                [&] {
                  lines = BookLines();
                  MainWindow()->close();
                })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // The window's own book is back; the other program's stays filed.
  EXPECT_TRUE(stdfs::is_regular_file(in / "mine.fb2"));
  // The window's library is as it was, and the copy in the other library is still there: the undo
  // worked on the right drop.
  EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(lib)), "");
  EXPECT_TRUE(stdfs::is_regular_file(AuthorCopy(otherLib, kBooks[1])));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], QStringLiteral("Отмена: отменять нечего"));
}

// Ctrl+Z in the middle of a drop does two things: it stops the filing and then takes back what was
// filed so far. Both folders must end as they began.
TEST_F(UndoWindowTest, CtrlZDuringALongDropStopsItAndTakesItBack) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
  // A file the drop has nothing to do with. The comparison of the library at the end shows that it
  // was left alone.
  WriteBytes(lib / "kept.fb2", "a book the library held before");
  const testing::Tree inBefore = testing::ReadTree(in), libBefore = testing::ReadTree(lib);
  AtFirstProgress undo(PressCtrlZ);
  // Drop lines name the renamed books, undo lines the names they were
  // dropped with.
  const auto counts = [] {
    // Gives (lines of filed books, lines of books taken back). A filed one looks like "Bunin Ivan.
    // Story 7.fb2", one taken back like "book7.fb2", so the beginning of the file name decides.
    // The note about the move at the end of a line does not matter.
    std::pair<int, int> filedAndBack{0, 0};
    for (const QString& line : BookLines()) {
      // The line that says how far the stopped drop got is no book's.
      if (line.startsWith(QStringLiteral("Остановлено"))) continue;
      ++(QFileInfo(line).fileName().startsWith(QStringLiteral("book")) ? filedAndBack.second
                                                                       : filedAndBack.first);
    }
    return filedAndBack;
  };
  std::pair<int, int> seen{0, 0};
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("check the delete box, drop many books",
                [&] {
                  Click(DeleteBox());
                  Status()->installEventFilter(&undo.watcher);
                  DropUrls(List()->viewport(), urls);
                })
          // The undo has ended once the status shows the count again.
          .Until("the undo's lines",
                 [&] {
                   // Kept from the last tick, because the list is gone once the window has closed.
                   // At least one undo line and the count in the status together mark the end.
                   seen = counts();
                   return seen.second > 0 && Status()->text().startsWith(QStringLiteral("Книг - "));
                 })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // Some books were filed before the key arrived, but not all of them; otherwise this would be an
  // undo after a finished drop.
  EXPECT_GT(seen.first, 0);
  EXPECT_LT(seen.first, kLongDropBooks) << "the drop was not stopped";
  // Books the copy had taken when it stopped are taken back too, listed or not.
  EXPECT_GE(seen.second, seen.first);
  // Each of the 3000 has the name it was dropped with, whether it was never reached or was filed
  // and taken back.
  EXPECT_EQ(StillUnfiled(urls), kLongDropBooks);
  EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(in)), "");
  EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(lib)), "");
}

// Files that lie below folder, at any depth.
int FilesBelow(const stdfs::path& folder) {
  // The recursive iterator throws for a folder that does not exist, so a library that was never
  // created, or was removed, counts as 0. The default-made iterator marks the end.
  if (!stdfs::exists(folder)) return 0;
  return static_cast<int>(std::count_if(stdfs::recursive_directory_iterator(folder),
                                        stdfs::recursive_directory_iterator(),
                                        [](const auto& e) { return e.is_regular_file(); }));
}

// A session that drops the books with the delete box checked and takes
// them back with Ctrl+Z once the drop is over; the watcher sees the status
// from the Ctrl+Z on.
UserSession DropAndUndo(const QList<QUrl>& urls, PaintWatcher& watcher) {
  // Returned for the caller to add further steps or to run at once. The steps hold references to
  // the URLs and the watcher, so both must live until Run() has returned.
  UserSession session;
  session.Until("start-up done", Started)
      .Then("check the delete box, drop many books",
            [&urls] {
              Click(DeleteBox());
              DropUrls(List()->viewport(), urls);
            })
      .Until("the drop is over",
             [&urls] {
               // Waits for the heading and also for the count in the status, so that Ctrl+Z does
               // not reach a drop that is still finishing and stop it instead.
               return Listed(static_cast<std::size_t>(urls.size())) &&
                      Status()->text().startsWith(QStringLiteral("Книг - "));
             })
      .Then("Ctrl+Z", [&watcher] {
        // Installed just before the key, so the watcher records no text of the drop, only what is
        // painted from the undo on.
        Status()->installEventFilter(&watcher);
        PressCtrlZ();
      });
  return session;
}

// Stops an undo halfway, looks at the state between, and presses Ctrl+Z again. The second press
// must go on with the same drop and bring back the rest, not look for another one.
TEST_F(UndoWindowTest, EscStopsAnUndoAndTheNextCtrlZGoesOnWithIt) {
  const stdfs::path in = RootPath() / "incoming";
  UseLibrary(RootPath() / "library");
  const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
  bool stopShown = false;
  PaintWatcher progress(QStringLiteral("Отмена: "), [&stopShown](const QString&) {
    // Read at the undo's first progress text, before Esc is queued: the Stop button serves an undo
    // as well as a drop.
    stopShown = StopButton()->isVisible();
    QWindow* window = MainWindow()->windowHandle();
    QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyPress, Qt::Key_Escape,
                                           Qt::NoModifier);
    QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyRelease, Qt::Key_Escape,
                                           Qt::NoModifier);
  });
  bool stopShownAfter = true;
  int back = 0;
  QString stopLine;
  const auto stopped = [] {
    // The list has the lines of the drop at this point, so back() has something to return. The
    // drop itself was not stopped, so such a line can only come from the undo.
    return ListLines().back().startsWith(QStringLiteral("Остановлено: "));
  };
  const int exitCode =
      DropAndUndo(urls, progress)
          .Until("the undo stopped", stopped)
          .Then("look; Ctrl+Z goes on with the same drop",
                [&] {
                  stopShownAfter = StopButton()->isVisible();
                  stopLine = ListLines().back();
                  // Books under their own names again.
                  back = StillUnfiled(urls);
                  // Pressed after `back` is taken, so that the figure is the one the stop's line
                  // has to name.
                  PressCtrlZ();
                })
          .Until("the rest back", [&] { return StillUnfiled(urls) == kLongDropBooks; })
          .Until("its heading", [] { return IsHeading(List()->item(List()->count() - 1)); })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(stopShown);
  EXPECT_FALSE(stopShownAfter);
  // Stopped between two books: some are back, the rest still filed.
  EXPECT_GT(back, 0);
  EXPECT_LT(back, kLongDropBooks) << "the undo was not stopped";
  // The notice has to agree with the disk: if 250 books have their dropped names again, it must
  // read "Остановлено: 250 из 3000".
  EXPECT_EQ(stopLine, QStringLiteral("Остановлено: %1 из %2").arg(back).arg(kLongDropBooks));
}

// While an undo runs, a second start of the program hands over a book. The window has to answer,
// finish the undo completely and file that book once afterwards.
TEST_F(UndoWindowTest, AnUndoShowsHowFarItGotAndAnOpenWithWaitsForIt) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
  const testing::Tree inBefore = testing::ReadTree(in);
  // Kept outside the incoming folder, so that the comparison of that folder before and after does
  // not see it.
  const stdfs::path late = RootPath() / "late" / "late.fb2";
  WriteBook(late, kBooks[2], 100);
  // A later start hands its book over from a thread of its own, as a second
  // process would, while the undo runs.
  std::atomic<bool> answered{false}, handed{false};
  std::thread laterStart;
  PaintWatcher progress(QStringLiteral("Отмена: "), [&](const QString&) {
    // Started from within the paint, which has to return so that the window can go on with its
    // loop and give the answer. The result is stored before `answered`, so whoever sees `answered`
    // as true reads the final value of `handed`.
    laterStart = std::thread([&] {
      handed = HandPathsToOpenWindow({testing::FromFsPath(late)});
      answered = true;
    });
  });
  // The delete box is checked: moved in, on the library's volume.
  const QString lateBook = QPath(RootPath() / "late" / kBooks[2].FileName());
  // Matches by the path alone, while `lateLine` is the full text with the note about the move.
  // Both must be found exactly once, so the book was filed a single time and was moved.
  const auto isLateLine = [&](const QString& line) { return line.startsWith(lateBook); };
  const QString lateLine = lateBook + Q(u"  [перемещена в библиотеку]");
  std::vector<QString> lines;
  // A drop of one book may end, and its heading follow its line, before
  // the window is looked at again.
  const int exitCode = DropAndUndo(urls, progress)
                           .Until("the later start's answer", [&] { return answered.load(); })
                           .Until("the handed book filed",
                                  [&] {
                                    // Taken on each tick, so the last copy holds the list as it
                                    // was when the book's line was found.
                                    lines = ListLines();
                                    return std::any_of(lines.begin(), lines.end(), isLateLine);
                                  })
                           .Then("close", [] { MainWindow()->close(); })
                           .Run();
  // If no progress was ever painted, no thread was started and there is nothing to join. One that
  // was started must be joined, since destroying a joinable std::thread ends the process.
  if (laterStart.joinable()) laterStart.join();
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(handed) << "the window did not take the paths";
  // The window answered (during the undo, or after it where the later
  // start came too late for it) and filed the book once, after the undo's
  // lines.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isLateLine), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lateLine), 1);
  // 3000 lines of the drop, 3000 of the undo and one for the late book are 6001 at least; headings
  // come on top.
  EXPECT_GE(lines.size(), 2u * urls.size() + 1);
  // The first digit may not be 0, so a progress text that stayed at "0 из 3000" would not be
  // enough.
  const QRegularExpression shown(QStringLiteral("^Отмена: [1-9][0-9]* из %1$").arg(kLongDropBooks));
  const auto& painted = progress.painted;
  EXPECT_TRUE(std::any_of(painted.begin(), painted.end(),
                          [&](const QString& text) { return shown.match(text).hasMatch(); }));
  EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(in)), "");
  // The undo has emptied the library of the stories, and the one file left is the book handed over
  // meanwhile.
  EXPECT_EQ(FilesBelow(lib), 1);
}

// Closes the window during an undo and then follows the unfinished rest: a new window must not
// touch it, and an undo from outside the window must be able to complete it.
TEST_F(UndoWindowTest, ACloseStopsAnUndoBetweenTwoBooksAndTheNextUndoEndsIt) {
  const stdfs::path in = RootPath() / "incoming";
  const stdfs::path lib = RootPath() / "library";
  UseLibrary(lib);
  const QList<QUrl> urls = WriteStories(in, kLongDropBooks);
  const testing::Tree inBefore = testing::ReadTree(in);
  // Closes at the first progress text. That is why the session below has no closing step of its
  // own.
  PaintWatcher progress(QStringLiteral("Отмена: "), [](const QString&) { MainWindow()->close(); });
  EXPECT_EQ(DropAndUndo(urls, progress).Run(), 0);
  // Each book whole, either back under its own name or still filed; none
  // both, none lost.
  const int back = kLongDropBooks - StillUnfiled(urls);
  // The number is 3000 less the books under their dropped names, so it counts those still filed.
  // It must lie strictly between 0 and 3000 for the undo to have been cut off in the middle.
  EXPECT_GT(back, 0);
  EXPECT_LT(back, kLongDropBooks) << "the undo was not stopped";
  // Every story is in exactly one of the two folders. A book copied back but not removed from the
  // library would make the sum too large, a lost one too small.
  EXPECT_EQ(FilesBelow(in) + FilesBelow(lib), kLongDropBooks);

  // A new window's Ctrl+Z takes back only that window's own drops: the
  // earlier one stays as it is.
  const int exitCode =
      UserSession()
          .Until("start-up done", Started)
          .Then("Ctrl+Z", PressCtrlZ)
          .Until("nothing of its own to undo",
                 [] {
                   // The one row is the message itself: a new window starts with an empty list and
                   // has no drop of its own.
                   return List()->count() == 1 &&
                          List()->item(0)->text() == QStringLiteral("Отмена: отменять нечего");
                 })
          .Then("close", [] { MainWindow()->close(); })
          .Run();
  EXPECT_EQ(exitCode, 0);
  // The same number as before the second window, so its Ctrl+Z moved nothing.
  EXPECT_EQ(kLongDropBooks - StillUnfiled(urls), back);
  // The drop is not undone yet: the next undo (tomeshift-file --undo's)
  // takes back the rest, the books back already counted as back.
  int lines = 0;
  // Never set, so this undo runs to its end.
  const std::atomic<bool> stop{false};
  EXPECT_EQ(
      UndoDrop(
          fs::StateFolder(), u"", [&lines](const UndoLine&) { ++lines; }, [](int, int) {}, stop),
      UndoRefusal::None);
  // One line for each of the 3000 books, those that the first undo had already put back included,
  // and not just the remaining ones.
  EXPECT_EQ(lines, kLongDropBooks);
  EXPECT_EQ(StillUnfiled(urls), kLongDropBooks);
  // After both parts of the undo the source folder is as it was before the drop, and the library
  // holds no files any more.
  EXPECT_EQ(testing::Differences(inBefore, testing::ReadTree(in)), "");
  EXPECT_EQ(FilesBelow(lib), 0);
}

}  // namespace
}  // namespace tomeshift
