// The main window on Qt Widgets. The event loop lives in the shell; this layer
// turns Qt's events into a queue that WaitForEvent hands out one at a time,
// so nothing of the shell runs from inside a Qt callback.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMoveEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QToolTip>
#include <QTranslator>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/held_texts.h"
#include "platform/ignore.h"
#include "platform/linux/utf8_path.h"
#include "platform/qt/qt_strings.h"
#include "platform/window.h"

namespace tomeshift {

namespace {

// Below this a text is no longer comfortable to read; it is elided instead.
constexpr qreal kSmallestPointSize = 7.0;
// A long drop repaints this often, whatever the number of books.
constexpr qint64 kPaintIntervalMs = 40;
// Lines of books that were not filed.
const QColor kWarningColour(176, 0, 32);

using qt::FromQString;
using qt::ToQString;

// File managers send the path's bytes percent-encoded; decoding them through
// QString would turn bytes that are not UTF-8 into U+FFFD and lose the file.
std::u16string LocalPathOf(const QUrl& url) {
  const QString host = url.host();
  if (!host.isEmpty() && host != QLatin1String("localhost")) return FromQString(url.toLocalFile());
  const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  return posix::PathFromBytes(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Any list of URLs is taken. Items without a local path (a file manager's
// trash or network entries) make a drop of no items, as virtual items do on
// Windows: nothing is filed, the library is counted again.
bool CarriesUrls(const QMimeData* mime) { return mime && mime->hasUrls(); }

class MainWindowWidget;
class FittingLabel;
class ResultList;
class FocusRing;

struct WindowState {
  // Kept for the whole process: QApplication holds on to argc and argv.
  QApplication* app = nullptr;
  int argc = 0;
  std::vector<std::string> arguments;
  std::vector<char*> argv;

  MainWindowWidget* window = nullptr;
  ResultList* list = nullptr;
  QCheckBox* copyToMisc = nullptr;
  QCheckBox* deleteOriginal = nullptr;
  FittingLabel* pathLabel = nullptr;
  FittingLabel* statusText = nullptr;
  QPushButton* setPath = nullptr;

  std::deque<WindowEvent> queue;
  // Since the last paint of a drop, and whether the newest line waits to be
  // scrolled into view.
  QElapsedTimer sincePaint;
  bool scrollPending = false;
  // Texts set between two paints of a drop, shown at the next paint: fitting
  // a text costs more than filing a small book.
  HeldTexts heldTexts;
  FileManagerSeam fileManagerSeam = nullptr;
  QPushButton* stop = nullptr;
  FocusRing* ring = nullptr;
  // Each control's place at the window's first size, after fitting its
  // text: a larger window moves or widens it from there.
  std::vector<std::pair<QWidget*, QRect>> firstPlaces;
  bool busy = false;
  // The line menu's undo item, naming the drop it takes back.
  QString undoMenuText;
  bool signalsCaught = false;
  // Written by the SIGTERM and SIGHUP handlers, read on the loop's thread.
  int signalPipe[2] = {-1, -1};
};

// Set by the SIGTERM and SIGHUP handlers: seen by CloseRequestWaiting at
// once, before the loop has read the pipe.
volatile std::sig_atomic_t stopSignalled = 0;
int stopSignalWriteEnd = -1;

WindowState& State() {
  static WindowState state;
  return state;
}

void Queue(WindowEvent event) { State().queue.push_back(std::move(event)); }

void QueueKind(EventKind kind) {
  WindowEvent event;
  event.kind = kind;
  Queue(std::move(event));
}

bool Waiting(EventKind kind) {
  const auto& queue = State().queue;
  return std::any_of(queue.begin(), queue.end(),
                     [kind](const WindowEvent& e) { return e.kind == kind; });
}

void OnStopSignal(int) {
  const int saved = errno;
  stopSignalled = 1;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopSignalWriteEnd, &byte, 1);
  errno = saved;
}

// What the pipe holds is taken; false when it held nothing.
bool DrainStopSignals() {
  char bytes[16];
  bool any = false;
  while (::read(State().signalPipe[0], bytes, sizeof bytes) > 0) any = true;
  stopSignalled = 0;
  return any;
}

// SIGTERM (a session that ends) and SIGHUP (its terminal gone) close the
// window as its close button does: a drop stops, the settings are stored.
void CloseOnStopSignals(QObject* owner) {
  WindowState& s = State();
  if (s.signalPipe[0] >= 0 || ::pipe2(s.signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(s.signalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
    if (DrainStopSignals()) QueueKind(EventKind::CloseRequested);
  });
  stopSignalWriteEnd = s.signalPipe[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  Ignore(::sigaction(SIGTERM, &action, nullptr), "fails only for a number that is no signal");
  Ignore(::sigaction(SIGHUP, &action, nullptr), "fails only for a number that is no signal");
}

// Placement of the frame centred on the primary screen, kept on it when the
// frame is larger than the screen.
void CentreOnPrimaryScreen(QWidget* window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  const QRect frame = window->frameGeometry();
  const int width = std::min(frame.width(), area.width());
  const int height = std::min(frame.height(), area.height());
  window->move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
}

class MainWindowWidget : public QWidget {
 public:
  MainWindowWidget()
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                             Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint) {
    // A drop from the file manager leaves the window inactive: its lines
    // still tell their fate on hover.
    setAttribute(Qt::WA_AlwaysShowToolTips);
  }

  void PlaceCentred() {
    if (remembered_) return;
    CentreOnPrimaryScreen(this);
    framePlaced_ = frameGeometry().size() != size();
  }
  // Where the user left it: never centred again.
  void PlaceAt(QPoint frameCorner) {
    remembered_ = true;
    move(frameCorner);
  }

 protected:
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    // On X11 the window manager tells the frame's size only after the
    // window is shown; centre the frame once it is known.
    if (!framePlaced_ && frameGeometry().size() != size()) PlaceCentred();
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (CarriesUrls(event->mimeData())) event->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (CarriesUrls(event->mimeData())) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    if (!CarriesUrls(event->mimeData())) return;
    std::vector<std::u16string> paths;
    for (const QUrl& url : event->mimeData()->urls())
      if (url.isLocalFile()) paths.push_back(LocalPathOf(url));
    WindowEvent dropped;
    dropped.kind = EventKind::FilesDropped;
    dropped.droppedPaths = std::move(paths);
    Queue(std::move(dropped));
    event->acceptProposedAction();
  }
  void closeEvent(QCloseEvent* event) override {
    // The window stays until the shell has stored its settings.
    event->ignore();
    Queue({EventKind::CloseRequested});
  }
  // Keys no control took, from any control.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Undo)) {
      QueueKind(EventKind::UndoRequested);
      return;
    }
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
      QueueKind(EventKind::StopRequested);
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool framePlaced_ = false;
  bool remembered_ = false;
};

// The installed icon's drawing (packaging/icons, made by
// scripts/make-icon.py), for a program run where it is not installed.
QPixmap BookIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);
  p.setPen(Qt::NoPen);
  const struct {
    QRectF rect;
    qreal radius;
    QColor colour;
  } shapes[] = {
      {{56.32, 25.6, 168.96, 215.04}, 12.8, QColor(0xf4, 0xec, 0xd8)},    // pages
      {{202.24, 35.84, 7.68, 189.44}, 2.56, QColor(0xc9, 0xbc, 0x9c)},    // page edge
      {{30.72, 10.24, 163.84, 215.04}, 17.92, QColor(0x1f, 0x5f, 0x8b)},  // cover
      {{30.72, 10.24, 35.84, 215.04}, 17.92, QColor(0x15, 0x43, 0x64)},   // spine
      {{81.92, 56.32, 61.44, 40.96}, 7.68, QColor(0xe8, 0xc5, 0x6a)},     // title plate
  };
  for (const auto& shape : shapes) {
    p.setBrush(shape.colour);
    p.drawRoundedRect(shape.rect, shape.radius, shape.radius);
  }
  // The bookmark ribbon with its notched end.
  const QPointF ribbon[] = {{153.6, 0}, {181.76, 0}, {181.76, 256}, {167.68, 232.96}, {153.6, 256}};
  p.setBrush(QColor(0xc8, 0x32, 0x2b));
  p.drawPolygon(ribbon, 5);
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  icon.addPixmap(BookIcon(32));
  icon.addPixmap(BookIcon(16));
  return icon;
}

// The rectangle in which the style draws the control's text.
QRect TextRect(QWidget* w) {
  if (auto* box = qobject_cast<QCheckBox*>(w)) {
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
  }
  if (auto* button = qobject_cast<QPushButton*>(w)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    if (button->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
    if (button->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
    return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  }
  return w->contentsRect();
}

QString TextOf(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  return {};
}

// Width the text lacks in its control; 0 when it fits. A text taller than
// its control counts as not fitting.
int MissingWidth(QWidget* w) {
  const QFontMetrics metrics(w->font());
  const QRect room = TextRect(w);
  const int width = metrics.horizontalAdvance(TextOf(w));
  if (metrics.height() > room.height()) return std::max(1, width - room.width());
  return std::max(0, width - room.width());
}

// Smaller steps of the control's font until its text fits or the font gets
// too small to read.
void ShrinkFontToFit(QWidget* w) {
  QFont font = QApplication::font(w);
  w->setFont(font);
  const bool points = font.pointSizeF() > 0;
  qreal size = points ? font.pointSizeF() : font.pixelSize();
  const qreal smallest = points ? kSmallestPointSize : kSmallestPointSize * 4 / 3;
  while (MissingWidth(w) > 0 && size - 0.5 >= smallest) {
    size -= 0.5;
    if (points) {
      font.setPointSizeF(size);
    } else {
      font.setPixelSize(static_cast<int>(size));
    }
    w->setFont(font);
  }
}

// A check box may grow to the right, short of the next control, before its
// font gets smaller.
void FitCheckBox(QCheckBox* box, const QWidget* next) {
  constexpr int kGap = 8;
  const int missing = MissingWidth(box);
  if (missing > 0)
    box->resize(std::min(box->width() + missing, next->x() - kGap - box->x()), box->height());
  ShrinkFontToFit(box);
}

// A static text too long even for the smallest font: it shows its middle
// elided and the whole text in its tool tip.
class FittingLabel : public QLabel {
 public:
  FittingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // A folder named like markup is still shown as its name.
    setTextFormat(Qt::PlainText);
  }

  void SetFittedText(const QString& text) {
    setText(text);
    // Refitting sets the font, which costs a relayout: only when needed, as
    // the progress of a long drop sets a text for every book.
    if (font() != QApplication::font(this) || MissingWidth(this) > 0) ShrinkFontToFit(this);
    setToolTip(MissingWidth(this) > 0 ? text : QString());
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QFontMetrics metrics(font());
    const QRect room = contentsRect();
    if (metrics.horizontalAdvance(text()) <= room.width()) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                          metrics.elidedText(text(), Qt::ElideMiddle, room.width()),
                          foregroundRole());
  }
};

// The result list: a hint while it is empty, Ctrl+C and a menu on its lines.
class ResultList : public QListWidget {
 public:
  explicit ResultList(QWidget* parent) : QListWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    QListWidget::paintEvent(event);
    if (count() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap,
                     ToQString(kListHint));
  }
  void keyPressEvent(QKeyEvent* event) override {
    // The selected line, not merely the current one, as the menu does.
    if (event->matches(QKeySequence::Copy)) {
      CopyLine(selectedItems().value(0));
      return;
    }
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
      QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QCursor::pos());
      contextMenuEvent(&menu);
      return;
    }
    QListWidgetItem* before = currentItem();
    QListWidget::keyPressEvent(event);
    // A line reached with the keys tells its fate as one under the mouse does.
    if (currentItem() && currentItem() != before) ShowTip(currentItem());
  }
  void focusOutEvent(QFocusEvent* event) override {
    QToolTip::hideText();
    QListWidget::focusOutEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    QListWidgetItem* line = event->reason() == QContextMenuEvent::Mouse
                                ? itemAt(event->pos())
                                : selectedItems().value(0, currentItem());
    if (!line) return;
    setCurrentItem(line);
    const int row = this->row(line);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("LineMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Only queued or done here: nothing of the shell runs from the menu.
    // The keys are those the list itself takes.
    AddItem(menu, ToQString(kMenuShowInFolder), QKeySequence(Qt::Key_Return), [row] {
      WindowEvent opened;
      opened.kind = EventKind::LineOpened;
      opened.line = row;
      Queue(std::move(opened));
    });
    const QString text = line->text();
    AddItem(menu, ToQString(kMenuCopyLine), QKeySequence::Copy,
            [text] { QGuiApplication::clipboard()->setText(text); });
    menu->addSeparator();
    const QString undo = tomeshift::State().undoMenuText;
    AddItem(menu, undo.isEmpty() ? ToQString(kMenuUndoDrop) : undo, QKeySequence::Undo,
            [] { QueueKind(EventKind::UndoRequested); });
    // Lines of a drop that runs stay until it is over.
    AddItem(menu, ToQString(kMenuClearList), QKeySequence(), [] {
      QueueKind(EventKind::ClearRequested);
    })->setEnabled(!tomeshift::State().busy);
    const QPoint at = event->reason() == QContextMenuEvent::Mouse
                          ? event->globalPos()
                          : viewport()->mapToGlobal(visualItemRect(line).center());
    menu->popup(at);
  }

 private:
  template <class Act>
  static QAction* AddItem(QMenu* menu, const QString& text, const QKeySequence& keys, Act act) {
    QAction* item = menu->addAction(text, act);
    item->setShortcut(keys);
    // Shown only: the list and the window take these keys themselves.
    item->setShortcutContext(Qt::WidgetShortcut);
    item->setShortcutVisibleInContextMenu(true);
    return item;
  }
  void ShowTip(QListWidgetItem* line) {
    const QRect rect = visualItemRect(line);
    if (line->toolTip().isEmpty()) return;
    QToolTip::showText(viewport()->mapToGlobal(rect.bottomLeft() + QPoint(16, 2)), line->toolTip(),
                       viewport(), rect);
  }
  static void CopyLine(const QListWidgetItem* line) {
    if (line) QGuiApplication::clipboard()->setText(line->text());
  }
};

QCheckBox* CheckBoxOf(Control control) {
  WindowState& s = State();
  if (control == Control::CopyToMiscCheckBox) return s.copyToMisc;
  if (control == Control::DeleteOriginalCheckBox) return s.deleteOriginal;
  return nullptr;
}

// Both check boxes in one font: the larger of the two that fit.
void FitCheckBoxes(QCheckBox* first, QCheckBox* second, const QWidget* next) {
  FitCheckBox(first, second);
  FitCheckBox(second, next);
  const QFont& smaller =
      first->font().pointSizeF() <= second->font().pointSizeF() ? first->font() : second->font();
  first->setFont(smaller);
  second->setFont(smaller);
}

// The focused control's frame, drawn around it in the highlight colour: the
// styles draw focus only after a Tab, and not at all on an empty list.
class FocusRing : public QWidget {
 public:
  explicit FocusRing(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("FocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }

  void Follow(QWidget* focused) {
    if (!focused || focused->window() != window() || focused == window()) {
      hide();
      return;
    }
    setGeometry(focused->geometry().adjusted(-kWidth, -kWidth, kWidth, kWidth));
    raise();
    show();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QPen(palette().color(QPalette::Highlight), kWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0));
  }

 private:
  static constexpr int kWidth = 2;
};

// The installed icon of the desktop's theme; the painted one where the
// program is not installed.
QIcon WindowIcon() { return QIcon::fromTheme(QStringLiteral("tomeshift"), ProgramIcon()); }

// Qt's own dialogs in the user's language, when the system has them.
void LoadQtTranslations(QApplication* app) {
  auto* translator = new QTranslator(app);
  if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(translator);
  else
    delete translator;
}

// The folder itself when it exists, else its nearest existing parent: the
// library folder is created only by the first filed book.
QString ExistingFolderFor(const QString& folder) {
  QDir dir(folder);
  while (!dir.exists() && !dir.isRoot() && dir.cdUp()) {
  }
  return dir.exists() ? dir.absolutePath() : QString();
}

// file:// URL from the path's bytes, for names that are not UTF-8 too.
QString FileUrlOf(const std::u16string& path) {
  const std::string bytes = posix::PathToBytes(path);
  return QStringLiteral("file://") +
         QString::fromLatin1(
             QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toPercentEncoding("/"));
}

// The folder that holds the file, as a URL.
QUrl FolderUrlOf(const std::u16string& file) {
  QString url = FileUrlOf(file);
  if (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return QUrl(url.left(url.lastIndexOf(QLatin1Char('/')) + 1), QUrl::StrictMode);
}

// Every control in its place for the window's size; at the first size, the
// places of the layout.
void LayOutControls() {
  WindowState& s = State();
  if (!s.window) return;
  const int extraWidth = std::max(0, s.window->width() - kClientWidth);
  const int extraHeight = std::max(0, s.window->height() - kClientHeight);
  for (const auto& [control, first] : s.firstPlaces) {
    const ControlRect r =
        GrownPlace(static_cast<Control>(control->property("control").toInt()),
                   {first.x(), first.y(), first.width(), first.height()}, extraWidth, extraHeight);
    control->setGeometry(r.x, r.y, r.width, r.height);
  }
  if (s.ring) s.ring->Follow(QApplication::focusWidget());
}

// A remembered place is taken only while a screen still shows the window's
// title bar there.
bool OnSomeScreen(const WindowPlacement& placement) {
  return QGuiApplication::screenAt(QPoint(placement.x + 40, placement.y + 10)) != nullptr;
}

// Past the limit the oldest lines go, many at once: removing one line at a
// time would cost a relayout for every book.
void TrimList() {
  WindowState& s = State();
  if (s.list->count() <= kListLineLimit) return;
  s.list->model()->removeRows(0, kListLinesTrimmed);
}

}  // namespace

void MainWindowWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOutControls();
}

void PrepareWindowSystem(int argc, char** argv) {
  WindowState& s = State();
  if (s.app) return;
  for (int i = 0; i < argc; ++i) s.arguments.emplace_back(argv[i]);
  if (s.arguments.empty()) s.arguments.emplace_back("tomeshift");
  for (std::string& a : s.arguments) s.argv.push_back(a.data());
  s.argv.push_back(nullptr);
  s.argc = static_cast<int>(s.arguments.size());
  // Ties the window to its desktop entry (Wayland's app id, X11's class).
  QGuiApplication::setDesktopFileName(QStringLiteral("org.marrowdale.tomeshift"));
  s.app = new QApplication(s.argc, s.argv.data());
  // QApplication takes LC_NUMERIC from the environment; numbers the program
  // formats must not follow the user's decimal comma.
  std::setlocale(LC_NUMERIC, "C");
  // The shell decides when the program ends, not the last window.
  QApplication::setQuitOnLastWindowClosed(false);
  LoadQtTranslations(s.app);
}

std::vector<std::u16string> ProgramArguments(int, char**) {
  // QApplication took its own options out of the copy it was given.
  const WindowState& s = State();
  std::vector<std::u16string> arguments;
  for (int i = 1; i < s.argc && s.argv[static_cast<std::size_t>(i)]; ++i)
    arguments.push_back(posix::PathFromBytes(s.argv[static_cast<std::size_t>(i)]));
  return arguments;
}

void OpenMainWindow(const WindowPlacement& remembered) {
  WindowState& s = State();
  if (s.window) return;
  s.queue.clear();
  s.busy = false;
  s.undoMenuText.clear();
  s.firstPlaces.clear();
  // A signal meant for a window closed before.
  if (s.signalPipe[0] >= 0) DrainStopSignals();
  s.heldTexts.Clear();
  s.scrollPending = false;
  s.sincePaint.invalidate();

  auto* window = new MainWindowWidget;
  window->setObjectName(QStringLiteral("MainWindow"));
  window->setWindowTitle(ToQString(kWindowTitle));
  window->setWindowIcon(WindowIcon());
  // The first size is the smallest: every control keeps its place in it.
  window->setMinimumSize(kClientWidth, kClientHeight);
  window->resize(kClientWidth, kClientHeight);
  s.window = window;

  for (const ControlPlace& place : kControlLayout) {
    const QString text = ToQString(place.text);
    QWidget* control = nullptr;
    switch (place.id) {
      case Control::ResultList: control = s.list = new ResultList(window); break;
      case Control::CopyToMiscCheckBox: control = s.copyToMisc = new QCheckBox(text, window); break;
      case Control::DeleteOriginalCheckBox:
        control = s.deleteOriginal = new QCheckBox(text, window);
        break;
      case Control::PathLabel: control = s.pathLabel = new FittingLabel(text, window); break;
      case Control::StatusText: control = s.statusText = new FittingLabel(text, window); break;
      case Control::SetPathButton: control = s.setPath = new QPushButton(text, window); break;
      case Control::StopButton: break;
    }
    control->setGeometry(place.x, place.y, place.width, place.height);
    control->setProperty("control", static_cast<int>(place.id));
  }
  s.stop = new QPushButton(ToQString(kStopButtonPlace.text), window);
  s.stop->setObjectName(QStringLiteral("StopButton"));
  s.stop->setProperty("control", static_cast<int>(Control::StopButton));
  s.stop->setGeometry(kStopButtonPlace.x, kStopButtonPlace.y, kStopButtonPlace.width,
                      kStopButtonPlace.height);
  s.stop->setAutoDefault(false);
  s.stop->setFocusPolicy(Qt::StrongFocus);
  s.stop->hide();
  s.list->setObjectName(QStringLiteral("ResultList"));
  // One line at a time, moved with the arrow keys.
  s.list->setSelectionMode(QAbstractItemView::SingleSelection);
  s.list->setSortingEnabled(false);
  // Every line one text line high: adding a line lays out only that line.
  s.list->setUniformItemSizes(true);
  s.list->setFocusPolicy(Qt::StrongFocus);
  s.copyToMisc->setObjectName(QStringLiteral("CopyToMiscCheckBox"));
  s.copyToMisc->setFocusPolicy(Qt::StrongFocus);
  s.deleteOriginal->setObjectName(QStringLiteral("DeleteOriginalCheckBox"));
  s.deleteOriginal->setFocusPolicy(Qt::StrongFocus);
  s.pathLabel->setObjectName(QStringLiteral("PathLabel"));
  s.pathLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  s.statusText->setObjectName(QStringLiteral("StatusText"));
  s.statusText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  s.setPath->setObjectName(QStringLiteral("SetPathButton"));
  s.setPath->setDefault(true);
  s.setPath->setFocusPolicy(Qt::StrongFocus);

  QWidget::setTabOrder(s.list, s.copyToMisc);
  QWidget::setTabOrder(s.copyToMisc, s.deleteOriginal);
  QWidget::setTabOrder(s.deleteOriginal, s.stop);
  QWidget::setTabOrder(s.stop, s.setPath);

  FitCheckBoxes(s.copyToMisc, s.deleteOriginal, s.setPath);
  ShrinkFontToFit(s.pathLabel);
  ShrinkFontToFit(s.statusText);
  ShrinkFontToFit(s.setPath);
  ShrinkFontToFit(s.stop);
  for (QWidget* control : std::initializer_list<QWidget*>{
           s.list, s.copyToMisc, s.deleteOriginal, s.pathLabel, s.statusText, s.setPath, s.stop})
    s.firstPlaces.emplace_back(control, control->geometry());

  auto* ring = s.ring = new FocusRing(window);
  QObject::connect(s.app, &QApplication::focusChanged, ring,
                   [ring](QWidget*, QWidget* now) { ring->Follow(now); });

  auto controlEvent = [](Control source) {
    WindowEvent event;
    event.kind = EventKind::ControlEvent;
    event.source = source;
    Queue(std::move(event));
  };
  QObject::connect(s.list, &QListWidget::itemSelectionChanged, window,
                   [=] { controlEvent(Control::ResultList); });
  // Double-click, or Enter on the current line.
  QObject::connect(s.list, &QListWidget::activated, window, [](const QModelIndex& index) {
    WindowEvent event;
    event.kind = EventKind::LineOpened;
    event.line = index.row();
    Queue(std::move(event));
  });
  // clicked, not toggled: the shell's own SetControlState is no user action.
  QObject::connect(s.copyToMisc, &QCheckBox::clicked, window,
                   [=] { controlEvent(Control::CopyToMiscCheckBox); });
  QObject::connect(s.deleteOriginal, &QCheckBox::clicked, window,
                   [=] { controlEvent(Control::DeleteOriginalCheckBox); });
  QObject::connect(s.setPath, &QPushButton::clicked, window,
                   [=] { controlEvent(Control::SetPathButton); });
  QObject::connect(s.stop, &QPushButton::clicked, window,
                   [] { QueueKind(EventKind::StopRequested); });
  if (!s.signalsCaught) {
    s.signalsCaught = true;
    CloseOnStopSignals(s.app);
  }

  window->setAcceptDrops(true);
  if (remembered.known && OnSomeScreen(remembered)) {
    window->resize(std::max(remembered.width, kClientWidth),
                   std::max(remembered.height, kClientHeight));
    window->PlaceAt({remembered.x, remembered.y});
  } else {
    window->PlaceCentred();
  }
  if (remembered.known && remembered.maximized) {
    window->showMaximized();
  } else {
    window->show();
  }
  // Some platforms know the frame as soon as the window is shown.
  window->PlaceCentred();
}

WindowPlacement GetWindowPlacement() {
  const WindowState& s = State();
  WindowPlacement placement;
  if (!s.window) return placement;
  placement.known = true;
  placement.maximized = s.window->isMaximized();
  // The frame's corner, as move() takes it; the normal size while maximized.
  const QRect normal = placement.maximized ? s.window->normalGeometry() : s.window->geometry();
  const QPoint frameOffset = s.window->geometry().topLeft() - s.window->frameGeometry().topLeft();
  placement.x = normal.x() - frameOffset.x();
  placement.y = normal.y() - frameOffset.y();
  placement.width = normal.width();
  placement.height = normal.height();
  return placement;
}

namespace {

void ShowText(Control staticText, const std::u16string& text) {
  WindowState& s = State();
  FittingLabel* label = staticText == Control::PathLabel    ? s.pathLabel
                        : staticText == Control::StatusText ? s.statusText
                                                            : nullptr;
  if (label) label->SetFittedText(ToQString(text));
}

void ShowHeldTexts() {
  WindowState& s = State();
  s.heldTexts.Release(ShowText);
}

void ScrollToNewestLine() {
  WindowState& s = State();
  ShowHeldTexts();
  if (!s.scrollPending || !s.list) return;
  s.list->scrollToBottom();
  s.scrollPending = false;
}

}  // namespace

WindowEvent WaitForEvent() {
  WindowState& s = State();
  ScrollToNewestLine();
  s.sincePaint.invalidate();
  while (s.queue.empty()) {
    // Without a window no event can come; waiting would never end.
    if (!s.window) return {EventKind::CloseRequested};
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  WindowEvent event = std::move(s.queue.front());
  s.queue.pop_front();
  return event;
}

void QueueDroppedPaths(std::vector<std::u16string> paths) {
  WindowState& s = State();
  WindowEvent dropped;
  dropped.kind = EventKind::FilesDropped;
  dropped.droppedPaths = std::move(paths);
  Queue(std::move(dropped));
  if (!s.window) return;
  s.window->raise();
  s.window->activateWindow();
}

void WakeWindow() {
  // Posted to the application object's thread, the window's: the queue is
  // only touched there.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app,
        [] {
          if (State().window) QueueKind(EventKind::Woken);
        },
        Qt::QueuedConnection);
}

bool CloseRequestWaiting() {
  if (stopSignalled) return true;
  const auto& queue = State().queue;
  return std::any_of(queue.begin(), queue.end(),
                     [](const WindowEvent& e) { return e.kind == EventKind::CloseRequested; });
}

bool UndoRequestWaiting() { return Waiting(EventKind::UndoRequested); }

bool StopRequestWaiting() { return Waiting(EventKind::StopRequested); }

void SetBusy(bool busy) {
  WindowState& s = State();
  if (!s.window || s.busy == busy) return;
  s.busy = busy;
  for (QWidget* control :
       std::initializer_list<QWidget*>{s.copyToMisc, s.deleteOriginal, s.setPath})
    control->setEnabled(!busy);
  s.stop->setVisible(busy);
}

bool GetControlState(Control checkBox) {
  const QCheckBox* box = CheckBoxOf(checkBox);
  return box && box->isChecked();
}

void SetControlState(Control checkBox, bool checked) {
  if (QCheckBox* box = CheckBoxOf(checkBox)) box->setChecked(checked);
}

void SetControlText(Control staticText, const std::u16string& text) {
  WindowState& s = State();
  // Between two paints of a drop: shown at the next one.
  if (s.sincePaint.isValid()) {
    s.heldTexts.Hold(staticText, text);
    return;
  }
  ShowText(staticText, text);
}

void AppendListLine(const std::u16string& text, bool failed, const std::u16string& tooltip) {
  WindowState& s = State();
  if (!s.list) return;
  auto* item = new QListWidgetItem(ToQString(text));
  item->setToolTip(ToQString(tooltip));
  if (failed) item->setForeground(kWarningColour);
  s.list->addItem(item);
  TrimList();
  // Scrolling lays the list out again: once a paint, not once a line.
  s.scrollPending = true;
}

void AppendHeadingLine(const std::u16string& text, const std::u16string& tooltip) {
  WindowState& s = State();
  if (!s.list) return;
  AppendListLine(text, false, tooltip);
  QListWidgetItem* item = s.list->item(s.list->count() - 1);
  QFont bold = s.list->font();
  bold.setBold(true);
  item->setFont(bold);
  item->setBackground(s.list->palette().color(QPalette::AlternateBase));
}

void MarkLineUndone(int line, const std::u16string& tooltip) {
  WindowState& s = State();
  QListWidgetItem* item = s.list ? s.list->item(line) : nullptr;
  if (!item) return;
  item->setForeground(s.list->palette().color(QPalette::Disabled, QPalette::Text));
  item->setToolTip(ToQString(tooltip));
}

void ClearList() {
  WindowState& s = State();
  if (s.list) s.list->clear();
  s.scrollPending = false;
}

void SetUndoMenuText(const std::u16string& text) { State().undoMenuText = ToQString(text); }

void RepaintWithoutInput() {
  WindowState& s = State();
  if (!s.window) return;
  if (s.sincePaint.isValid() && s.sincePaint.elapsed() < kPaintIntervalMs) return;
  // Everything the window system has: a close, a stop or a drop lands behind
  // the current event in the queue; clicks reach the controls that can act.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  ScrollToNewestLine();
  s.window->repaint();
  s.sincePaint.start();
}

std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder) {
  QFileDialog dialog(State().window, ToQString(prompt),
                     ExistingFolderFor(ToQString(initialFolder)));
  dialog.setObjectName(QStringLiteral("FolderPicker"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return {};
  QString folder = chosen.first();
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return FromQString(folder);
}

namespace {

// Shown in the status for a while, unless something else is shown there first.
void SayNoFileManager() {
  WindowState& s = State();
  if (!s.statusText) return;
  constexpr int kShownMs = 5000;
  const QString told = ToQString(kNoFileManager);
  const QString before = s.statusText->text();
  s.statusText->SetFittedText(told);
  QTimer::singleShot(kShownMs, s.statusText, [before, told] {
    FittingLabel* status = State().statusText;
    if (status && status->text() == told) status->SetFittedText(before);
  });
}

}  // namespace

void ShowInFileManager(const std::u16string& file) {
  WindowState& s = State();
  if (s.fileManagerSeam) {
    s.fileManagerSeam(file);
    return;
  }
  // The desktop's file manager shows the folder with the file selected; where
  // none answers on the session bus, the folder is opened as any URL is.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{FileUrlOf(file)} << QString();
  const QUrl folder = FolderUrlOf(file);
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), s.window);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [folder](QDBusPendingCallWatcher* done) {
                     if (done->isError()) {
                       SayNoFileManager();
                       QDesktopServices::openUrl(folder);
                     }
                     done->deleteLater();
                   });
}

void SetFileManagerSeam(FileManagerSeam seam) { State().fileManagerSeam = seam; }

void CloseMainWindow() {
  WindowState& s = State();
  if (!s.window) return;
  delete s.window;
  s.window = nullptr;
  s.list = nullptr;
  s.copyToMisc = s.deleteOriginal = nullptr;
  s.pathLabel = s.statusText = nullptr;
  s.setPath = s.stop = nullptr;
  s.ring = nullptr;
  s.firstPlaces.clear();
  s.busy = false;
  s.queue.clear();
  s.heldTexts.Clear();
}

}  // namespace tomeshift
