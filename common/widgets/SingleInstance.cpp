#include "common/widgets/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <cstring>

namespace orvex {

namespace {

// A request is one short line; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 64;

}  // namespace

CSingleInstance::CSingleInstance(const QString& strName, QObject* pParent) : QObject(pParent), m_strName(strName) {}

CSingleInstance::~CSingleInstance() {
    if (m_pServer) m_pServer->close();
}

QString CSingleInstance::RuntimeFolder() {
    // Qt checks that the folder is the user's own and private, and makes a
    // private one under the temporary folder when the session has none.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString CSingleInstance::ServerPath() const {
    const QString strFolder = RuntimeFolder();
    return strFolder.isEmpty() ? QString() : QDir(strFolder).filePath(m_strName);
}

bool CSingleInstance::Acquire() {
    if (IsHeld()) return true;
    const QString strPath = ServerPath();
    if (strPath.isEmpty()) return false;
    const QByteArray lockPath = QFile::encodeName(strPath + QStringLiteral(".lock"));
    CUniqueFd fd(::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    m_fdLock = std::move(fd);

    // A socket left behind by a holder that crashed would refuse the listen.
    QLocalServer::removeServer(strPath);
    m_pServer = new QLocalServer(this);
    m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_pServer, &QLocalServer::newConnection, this, &CSingleInstance::OnNewConnection);
    // Without the socket the name is still held; later starts then end
    // without being able to show this one, which is all they could do anyway.
    m_pServer->listen(strPath);
    return true;
}

void CSingleInstance::OnNewConnection() {
    while (QLocalSocket* pSocket = m_pServer->nextPendingConnection()) {
        connect(pSocket, &QLocalSocket::disconnected, pSocket, &QObject::deleteLater);
        connect(pSocket, &QLocalSocket::readyRead, this, [this, pSocket] {
            if (pSocket->bytesAvailable() > kMaxRequestBytes) {
                pSocket->abort();
                return;
            }
            if (!pSocket->canReadLine()) return;
            const QByteArray line = pSocket->readLine(kMaxRequestBytes);
            pSocket->disconnectFromServer();
            if (line == kActivateRequest) emit ActivationRequested();
        });
    }
}

bool CSingleInstance::RequestActivation(int nTimeoutMs) const {
    const QString strPath = ServerPath();
    if (strPath.isEmpty()) return false;
    const QDeadlineTimer deadline(nTimeoutMs);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(strPath);
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
            socket.write(kActivateRequest, static_cast<qint64>(std::strlen(kActivateRequest)));
            const bool bSent = socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0))) ||
                               socket.bytesToWrite() == 0;
            socket.disconnectFromServer();
            return bSent;
        }
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
}

}  // namespace orvex
