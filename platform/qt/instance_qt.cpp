// The handover between starts on Linux: a local socket that only this user
// can reach, in the user's runtime folder. Both ends check that the other
// runs as the same user before a path crosses.
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/handed_paths.h"
#include "platform/instance.h"
#include "platform/posix/utf8_path.h"
#include "platform/window.h"

namespace tomeshift {

namespace {

// A window busy with a drop answers between two books.
constexpr int kAnswerMs = 10000;
// Before the units: their count, as 32 bits little-endian.
constexpr qsizetype kCountBytes = 4;
// The window's answer once the paths are queued.
constexpr char kTaken = '1';

// $XDG_RUNTIME_DIR is the user's own (mode 0700); without one, a name of
// this user's in the temporary folder.
QString SocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return QString::fromLocal8Bit(runtime) + "/tomeshift";
  return QDir::tempPath() + QStringLiteral("/tomeshift-%1").arg(::getuid());
}

// Whether the process at the other end of the socket runs as this user.
bool PeerIsThisUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  const auto fd = static_cast<int>(socket.socketDescriptor());
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof(peer) && peer.uid == ::getuid();
}

std::u16string FullPath(const std::u16string& path) {
  if (path.empty() || fs::IsAbsolutePath(path)) return path;
  std::string folder(4096, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return path;
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::char_traits<char>::length(folder.c_str()));
  return fs::WithTrailingSeparator(posix::PathFromBytes(folder)) + path;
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

}  // namespace

bool HandPathsToOpenWindow(const std::vector<std::u16string>& paths) {
  QLocalSocket socket;
  socket.connectToServer(SocketPath());
  if (!socket.waitForConnected(kAnswerMs) || !PeerIsThisUser(socket)) return false;
  std::vector<std::u16string> full;
  for (const std::u16string& path : paths) full.push_back(FullPath(path));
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
  const QString path = SocketPath();
  if (!server->listen(path)) {
    // A socket left by a window that ended without removing it is taken
    // over; one that a window still answers on stays that window's.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (!probe.waitForConnected(kAnswerMs / 10)) {
      QLocalServer::removeServer(path);
      server->listen(path);
    }
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [] {
    while (QLocalSocket* socket = server->nextPendingConnection()) Serve(socket);
  });
}

void StopReceivingPaths() {
  delete server;
  server = nullptr;
}

}  // namespace tomeshift
