// The main window on Qt Widgets. The event loop lives in the shell; this layer
// turns Qt's events into a queue that WaitForEvent hands out one at a time,
// so nothing of the shell runs from inside a Qt callback.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMoveEvent>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <clocale>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/qt/qt_strings.h"
#include "platform/posix/utf8_path.h"
#include "platform/window.h"

namespace tomeshift {

namespace {

constexpr int kClientWidth = 600;
constexpr int kClientHeight = 400;
// Below this a text is no longer comfortable to read; it is elided instead.
constexpr qreal kSmallestPointSize = 7.0;

using qt::FromQString;
using qt::ToQString;

// File managers send the path's bytes percent-encoded; decoding them through
// QString would turn bytes that are not UTF-8 into U+FFFD and lose the file.
std::u16string LocalPathOf(const QUrl& url) {
  const QString host = url.host();
  if (!host.isEmpty() && host != QLatin1String("localhost")) return FromQString(url.toLocalFile());
  const QByteArray bytes =
      QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  return posix::PathFromBytes(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Any list of URLs is taken. Items without a local path (a file manager's
// trash or network entries) make a drop of no items, as virtual items do on
// Windows: nothing is filed, the library is counted again.
bool CarriesUrls(const QMimeData* mime) { return mime && mime->hasUrls(); }

struct QueuedEvent {
  EventKind kind = EventKind::Other;
  int control = 0;
  DropHandle drop = 0;
};

class MainWindowWidget;
class FittingLabel;

struct WindowState {
  // Kept for the whole process: QApplication holds on to argc and argv.
  QApplication* app = nullptr;
  int argc = 0;
  std::vector<std::string> arguments;
  std::vector<char*> argv;

  MainWindowWidget* window = nullptr;
  QListWidget* list = nullptr;
  QCheckBox* copyToMisc = nullptr;
  QCheckBox* deleteOriginal = nullptr;
  FittingLabel* pathLabel = nullptr;
  FittingLabel* statusText = nullptr;
  QPushButton* setPath = nullptr;

  std::deque<QueuedEvent> queue;
  std::map<DropHandle, std::vector<std::u16string>> drops;
  DropHandle nextDrop = 1;
  QueuedEvent last;
};

WindowState& State() {
  static WindowState state;
  return state;
}

void Queue(QueuedEvent event) { State().queue.push_back(event); }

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
                             Qt::WindowCloseButtonHint) {}

  void PlaceCentred() {
    CentreOnPrimaryScreen(this);
    framePlaced_ = frameGeometry().size() != size();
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
    WindowState& s = State();
    const DropHandle drop = s.nextDrop++;
    s.drops.emplace(drop, std::move(paths));
    Queue({EventKind::FilesDropped, 0, drop});
    event->acceptProposedAction();
  }
  void closeEvent(QCloseEvent* event) override {
    // The window stays until the shell has stored its settings.
    event->ignore();
    Queue({EventKind::CloseRequested});
  }

 private:
  bool framePlaced_ = false;
};

// A book in red covers with a golden band, drawn for one icon size.
QPixmap BookIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  // Pages showing at the fore-edge.
  p.setPen(QPen(QColor(120, 110, 90), 1));
  p.setBrush(QColor(250, 244, 225));
  p.drawRoundedRect(QRectF(8.5, 4.5, 20, 25), 2, 2);
  // Cover and spine.
  p.setPen(QPen(QColor(90, 20, 20), 1));
  p.setBrush(QColor(170, 35, 35));
  p.drawRoundedRect(QRectF(4.5, 2.5, 21, 25), 2.5, 2.5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 20, 20));
  p.drawRect(QRectF(5, 3, 4, 24));
  p.setBrush(QColor(235, 190, 60));
  p.drawRect(QRectF(12, 9, 10, 3));
  p.drawRect(QRectF(12, 14, 10, 1.5));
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
    ShrinkFontToFit(this);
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

QCheckBox* CheckBoxOf(int control) {
  WindowState& s = State();
  if (control == CopyToMiscCheckBox) return s.copyToMisc;
  if (control == DeleteOriginalCheckBox) return s.deleteOriginal;
  return nullptr;
}

}  // namespace

void PrepareWindowSystem(int argc, char** argv) {
  WindowState& s = State();
  if (s.app) return;
  for (int i = 0; i < argc; ++i) s.arguments.emplace_back(argv[i]);
  if (s.arguments.empty()) s.arguments.emplace_back("tomeshift");
  for (std::string& a : s.arguments) s.argv.push_back(a.data());
  s.argv.push_back(nullptr);
  s.argc = static_cast<int>(s.arguments.size());
  s.app = new QApplication(s.argc, s.argv.data());
  // QApplication takes LC_NUMERIC from the environment; numbers the program
  // formats must not follow the user's decimal comma.
  std::setlocale(LC_NUMERIC, "C");
  // The shell decides when the program ends, not the last window.
  QApplication::setQuitOnLastWindowClosed(false);
}

void OpenMainWindow() {
  WindowState& s = State();
  if (s.window) return;
  s.queue.clear();
  s.drops.clear();
  s.last = {};

  auto* window = new MainWindowWidget;
  window->setObjectName(QStringLiteral("MainWindow"));
  window->setWindowTitle(QStringLiteral("Tomeshift v 2.2 sum"));
  window->setWindowIcon(ProgramIcon());
  window->setFixedSize(kClientWidth, kClientHeight);
  s.window = window;

  s.list = new QListWidget(window);
  s.list->setObjectName(QStringLiteral("ResultList"));
  s.list->setGeometry(10, 30, 580, 340);
  s.list->setSelectionMode(QAbstractItemView::MultiSelection);
  s.list->setSortingEnabled(false);
  s.list->setFocusPolicy(Qt::StrongFocus);

  s.copyToMisc = new QCheckBox(QStringLiteral(" Копировать в '_Разное'"), window);
  s.copyToMisc->setObjectName(QStringLiteral("CopyToMiscCheckBox"));
  s.copyToMisc->setGeometry(10, 375, 142, 20);
  s.copyToMisc->setFocusPolicy(Qt::StrongFocus);

  s.deleteOriginal = new QCheckBox(QStringLiteral(" Удалить оригинал"), window);
  s.deleteOriginal->setObjectName(QStringLiteral("DeleteOriginalCheckBox"));
  s.deleteOriginal->setGeometry(180, 375, 142, 20);
  s.deleteOriginal->setFocusPolicy(Qt::StrongFocus);

  s.pathLabel = new FittingLabel(QStringLiteral("Путь к блиотеке: "), window);
  s.pathLabel->setObjectName(QStringLiteral("PathLabel"));
  s.pathLabel->setGeometry(10, 10, 400, 20);
  s.pathLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  s.statusText = new FittingLabel(QStringLiteral("some text"), window);
  s.statusText->setObjectName(QStringLiteral("StatusText"));
  s.statusText->setGeometry(420, 10, 170, 20);
  s.statusText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  s.setPath = new QPushButton(QStringLiteral("Set Path"), window);
  s.setPath->setObjectName(QStringLiteral("SetPathButton"));
  s.setPath->setGeometry(500, 375, 90, 20);
  s.setPath->setDefault(true);
  s.setPath->setFocusPolicy(Qt::StrongFocus);

  QWidget::setTabOrder(s.list, s.copyToMisc);
  QWidget::setTabOrder(s.copyToMisc, s.deleteOriginal);
  QWidget::setTabOrder(s.deleteOriginal, s.setPath);

  FitCheckBox(s.copyToMisc, s.deleteOriginal);
  FitCheckBox(s.deleteOriginal, s.setPath);
  ShrinkFontToFit(s.pathLabel);
  ShrinkFontToFit(s.statusText);
  ShrinkFontToFit(s.setPath);

  QObject::connect(s.list, &QListWidget::itemSelectionChanged, window,
                   [] { Queue({EventKind::ControlEvent, ResultList}); });
  QObject::connect(s.list, &QListWidget::itemDoubleClicked, window,
                   [] { Queue({EventKind::ControlEvent, ResultList}); });
  // clicked, not toggled: the shell's own SetControlState is no user action.
  QObject::connect(s.copyToMisc, &QCheckBox::clicked, window,
                   [] { Queue({EventKind::ControlEvent, CopyToMiscCheckBox}); });
  QObject::connect(s.deleteOriginal, &QCheckBox::clicked, window,
                   [] { Queue({EventKind::ControlEvent, DeleteOriginalCheckBox}); });
  QObject::connect(s.setPath, &QPushButton::clicked, window,
                   [] { Queue({EventKind::ControlEvent, SetPathButton}); });

  window->setAcceptDrops(true);
  window->PlaceCentred();
  window->show();
  // Some platforms know the frame as soon as the window is shown.
  window->PlaceCentred();
}

EventKind WaitForEvent() {
  WindowState& s = State();
  while (s.queue.empty()) {
    // Without a window no event can come; waiting would never end.
    if (!s.window) return EventKind::CloseRequested;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  s.last = s.queue.front();
  s.queue.pop_front();
  return s.last.kind;
}

int EventControlNumber() { return State().last.control; }

DropHandle EventDrop() { return State().last.drop; }

int DropItemCount(DropHandle drop) {
  const auto& drops = State().drops;
  const auto it = drops.find(drop);
  return it == drops.end() ? 0 : static_cast<int>(it->second.size());
}

std::u16string DroppedFilePath(DropHandle drop, int index) {
  const auto& drops = State().drops;
  const auto it = drops.find(drop);
  if (it == drops.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.size())
    return {};
  return it->second[static_cast<std::size_t>(index)];
}

void FinishDrop(DropHandle drop) { State().drops.erase(drop); }

int GetControlState(int control) {
  const QCheckBox* box = CheckBoxOf(control);
  return box && box->isChecked() ? 1 : 0;
}

void SetControlState(int control, int state) {
  if (QCheckBox* box = CheckBoxOf(control)) box->setChecked(state == 1);
}

void SetControlText(int control, const std::u16string& text) {
  WindowState& s = State();
  FittingLabel* label = control == PathLabel    ? s.pathLabel
                        : control == StatusText ? s.statusText
                                                : nullptr;
  if (label) label->SetFittedText(ToQString(text));
}

void AppendListLine(int control, const std::u16string& text) {
  WindowState& s = State();
  if (control != ResultList || !s.list) return;
  s.list->addItem(ToQString(text));
  s.list->scrollToBottom();
}

void RepaintWithoutInput() {
  WindowState& s = State();
  if (!s.window) return;
  // Paints and timers only; clicks and keys stay queued in the window system,
  // and drops or close requests that do come through land behind the current
  // event in the queue.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  s.window->repaint();
}

std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder) {
  QFileDialog dialog(State().window, ToQString(prompt), ToQString(initialFolder));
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

void CloseMainWindow() {
  WindowState& s = State();
  if (!s.window) return;
  delete s.window;
  s.window = nullptr;
  s.list = nullptr;
  s.copyToMisc = s.deleteOriginal = nullptr;
  s.pathLabel = s.statusText = nullptr;
  s.setPath = nullptr;
  s.queue.clear();
  s.drops.clear();
  s.last = {};
}

}  // namespace tomeshift
