// The handover between starts on Linux: a local socket that only this user
// can reach, in a folder only this user can enter. Both ends check that the
// other runs as the same user before a path crosses. One window at a time
// holds the name; while another does, a window waits to take it over.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/handed_paths.h"
#include "platform/ignore.h"
#include "platform/instance.h"
#include "platform/linux/utf8_path.h"
#include "platform/state_files.h"
#include "platform/window.h"

namespace tomeshift {

namespace {

// A window busy with a drop answers between two books.
constexpr int kAnswerMs = 10000;
// Before the units: their count, as 32 bits little-endian.
constexpr qsizetype kCountBytes = 4;
// The window's answer once the paths are queued.
constexpr char kTaken = '1';

// A folder this user owns and nobody else may enter or write in.
bool IsPrivateFolder(const std::string& path) {
  struct stat about {};
  return ::lstat(path.c_str(), &about) == 0 && S_ISDIR(about.st_mode) &&
         about.st_uid == ::getuid() && (about.st_mode & 077) == 0;
}

// This user's private folder at path, made when missing; false where the
// name is another user's or the folder is open to others. A socket of this
// user's left there by an earlier version gives way to the folder.
bool MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno == EEXIST) {
    struct stat about {};
    if (::lstat(path.c_str(), &about) == 0 && S_ISSOCK(about.st_mode) &&
        about.st_uid == ::getuid() && ::unlink(path.c_str()) == 0)
      Ignore(::mkdir(path.c_str(), 0700), "whether it is a private folder is asked below");
  }
  return IsPrivateFolder(path);
}

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? value : "";
}

// Where the socket and its lock lie: $XDG_RUNTIME_DIR, the user's own;
// without it, a private folder of this user's in the temporary folder; and
// where another user took that name first, one in the user's cache folder,
// named for this machine should the home be shared. Empty when none is
// this user's alone: no handover then.
std::string HandoverFolder() {
  if (const std::string runtime = AbsoluteVariable("XDG_RUNTIME_DIR");
      !runtime.empty() && IsPrivateFolder(runtime))
    return runtime;
  const std::string temp =
      QDir::tempPath().toLocal8Bit().toStdString() + "/tomeshift-" + std::to_string(::getuid());
  if (MakePrivateFolder(temp)) return temp;
  std::string cache = AbsoluteVariable("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = AbsoluteVariable("HOME");
    if (home.empty()) return {};
    cache = home + "/.cache";
    Ignore(::mkdir(cache.c_str(), 0700), "the folder made in it is asked whether it is private");
  }
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  const std::string own = cache + "/tomeshift-" + host;
  return MakePrivateFolder(own) ? own : std::string();
}

QString SocketPath(const std::string& folder) {
  return QString::fromLocal8Bit(folder + "/tomeshift");
}

// Held while a window takes the name or gives it up: two windows started
// together cannot both find it free, nor one remove the socket the other
// just made. Should the lock file not open, the name is taken without it.
class NameLock {
 public:
  explicit NameLock(const std::string& folder)
      : fd_(::open((folder + "/tomeshift.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~NameLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  const int fd_;
};

// Whether the process at the other end of the socket runs as this user.
bool PeerIsThisUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  const auto fd = static_cast<int>(socket.socketDescriptor());
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof(peer) && peer.uid == ::getuid();
}

QByteArray Message(const std::vector<std::u16string>& paths) {
  const std::u16string units = JoinHandedPaths(paths);
  QByteArray message(kCountBytes, '\0');
  qToLittleEndian(static_cast<quint32>(units.size()), message.data());
  for (char16_t unit : units) {
    char bytes[2];
    qToLittleEndian(static_cast<quint16>(unit), bytes);
    message.append(bytes, 2);
  }
  return message;
}

// The paths of a whole message; false while it is not whole yet, and for
// one that claims more than any start sends.
bool ReadMessage(const QByteArray& message, std::vector<std::u16string>& paths, bool& refused) {
  if (message.size() < kCountBytes) return false;
  const quint32 count = qFromLittleEndian<quint32>(message.constData());
  if (count > kMaxHandedUnits) {
    refused = true;
    return false;
  }
  if (message.size() < kCountBytes + 2 * static_cast<qsizetype>(count)) return false;
  std::u16string units(count, u'\0');
  for (quint32 i = 0; i < count; ++i)
    units[i] = qFromLittleEndian<quint16>(message.constData() + kCountBytes + 2 * i);
  paths = SplitHandedPaths(units);
  return true;
}

// One start's connection: its paths, then the answer.
void Serve(QLocalSocket* socket) {
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  if (!PeerIsThisUser(*socket)) {
    socket->abort();
    return;
  }
  auto* received = new QByteArray;
  QObject::connect(socket, &QObject::destroyed, [received] { delete received; });
  const auto take = [socket, received] {
    received->append(socket->readAll());
    std::vector<std::u16string> paths;
    bool refused = false;
    if (!ReadMessage(*received, paths, refused)) {
      if (refused) socket->abort();
      return;
    }
    QueueDroppedPaths(std::move(paths));
    socket->write(&kTaken, 1);
    socket->flush();
    socket->disconnectFromServer();
  };
  QObject::connect(socket, &QLocalSocket::readyRead, socket, take);
  // What came before the connection was made.
  if (socket->bytesAvailable() > 0) take();
}

QLocalServer* server = nullptr;
// The folder of the name this window holds.
std::string heldFolder;
// Tries again now and then while another window holds the name.
QTimer* retry = nullptr;
// How often.
constexpr int kRetryMs = 2000;

enum class Taking { Taken, HeldByAnother, Failed };

// Takes the name unless a window answers on it. A socket left by a window
// that ended without removing it is taken over.
Taking TakeName() {
  const std::string folder = HandoverFolder();
  if (folder.empty()) return Taking::Failed;
  const NameLock lock(folder);
  const QString path = SocketPath(folder);
  QLocalSocket probe;
  probe.connectToServer(path);
  if (probe.waitForConnected(kAnswerMs / 10)) return Taking::HeldByAnother;
  // Listening puts its socket in place over whatever holds the name.
  QLocalServer::removeServer(path);
  if (!server->listen(path)) return Taking::Failed;
  heldFolder = folder;
  return Taking::Taken;
}

}  // namespace

bool HandPathsToOpenWindow(const std::vector<std::u16string>& paths) {
  const std::string folder = HandoverFolder();
  if (folder.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(SocketPath(folder));
  if (!socket.waitForConnected(kAnswerMs) || !PeerIsThisUser(socket)) return false;
  std::vector<std::u16string> full;
  for (const std::u16string& path : paths) full.push_back(fs::FullPath(path));
  socket.write(Message(full));
  // Without the window's word the paths are filed here instead.
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(kAnswerMs)) return false;
  char answer = 0;
  return socket.read(&answer, 1) == 1 && answer == kTaken;
}

void StartReceivingPaths() {
  if (server != nullptr) return;
  server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(server, &QLocalServer::newConnection, server, [] {
    while (QLocalSocket* socket = server->nextPendingConnection()) Serve(socket);
  });
  if (TakeName() != Taking::HeldByAnother) return;
  // The window that holds it may end first: later starts then reach this one.
  retry = new QTimer;
  QObject::connect(retry, &QTimer::timeout, retry, [] {
    if (TakeName() != Taking::HeldByAnother) retry->stop();
  });
  retry->start(kRetryMs);
}

void StopReceivingPaths() {
  delete retry;
  retry = nullptr;
  if (server == nullptr) return;
  // Closing removes the socket: not while another window takes the name.
  if (server->isListening()) {
    const NameLock lock(heldFolder);
    server->close();
  }
  heldFolder.clear();
  delete server;
  server = nullptr;
}

}  // namespace tomeshift
