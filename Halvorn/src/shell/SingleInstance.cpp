#include "shell/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace halvorn::app {

namespace {
constexpr int answerTimeoutMs = 2000;
constexpr char showRequest[] = "show\n";
}  // namespace

SingleInstance::SingleInstance(QString folder) : folder_(std::move(folder)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->readAll().startsWith("show") && onShowRequested) onShowRequested();
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
      });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::defaultFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder;
}

QString SingleInstance::lockPath() const { return folder_ + "/halvorn.lock"; }
QString SingleInstance::socketPath() const { return folder_ + "/halvorn.socket"; }

bool SingleInstance::acquire() {
  if (fd_ >= 0) return true;
  QDir().mkpath(folder_);
  const QByteArray path = QFile::encodeName(lockPath());
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // A socket left by a process that died is ours to replace now.
  QLocalServer::removeServer(socketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socketPath());
  return true;
}

void SingleInstance::release() {
  server_.close();
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

bool SingleInstance::signalRunning() const {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(answerTimeoutMs)) return false;
  socket.write(showRequest);
  socket.flush();
  return socket.waitForReadyRead(answerTimeoutMs);
}

}  // namespace halvorn::app
