#include "support/scriptedserver.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace vireon::test {

ScriptedServer::ScriptedServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ScriptedServer::accept);
}

ScriptedServer::~ScriptedServer() = default;

bool ScriptedServer::listen() { return m_server->listen(QHostAddress::LocalHost); }

QString ScriptedServer::url(const QString& path, const QString& scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(m_server->serverPort()).arg(path);
}

void ScriptedServer::add(const QByteArray& path, const Answer& answer) { m_answers.insert(path, answer); }

void ScriptedServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The keys are bare addresses: an entry left behind could make a new socket at the same
        // address look answered.
        connect(socket, &QObject::destroyed, this, [this, socket] {
            m_requests.remove(socket);
            m_answered.remove(socket);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (m_answered.contains(socket)) {
                socket->readAll();
                return;
            }
            QByteArray& request = m_requests[socket];
            request += socket->readAll();
            if (request.size() > 64 * 1024) {
                socket->disconnectFromHost();
                return;
            }
            if (!request.contains("\r\n\r\n")) return;
            // "GET /a.asx HTTP/1.0" gives /a.asx. A line without a second word gives an empty
            // path, which gets the 404 unless one was added.
            const QByteArray path = request.left(request.indexOf('\r')).split(' ').value(1);
            m_requests.remove(socket);
            m_answered.insert(socket);
            answer(socket, path);
        });
    }
}

void ScriptedServer::answer(QTcpSocket* socket, const QByteArray& path)
{
    Answer notFound;
    notFound.bytes = "HTTP/1.0 404 Not Found\r\n\r\n";
    ++m_hits[path];
    const Answer a = m_answers.value(path, notFound);
    if (a.bytesPerSecond > 0) {
        auto* timer = new QTimer(socket);
        auto clock = std::make_shared<QElapsedTimer>();
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, clock, sent, a] {
            const qsizetype due = std::min<qint64>(a.bytes.size(), a.bytesPerSecond * clock->elapsed() / 1000);
            socket->write(a.bytes.mid(*sent, due - *sent));
            *sent = due;
            if (*sent < a.bytes.size()) return;
            timer->stop();
            if (a.hangUp) socket->disconnectFromHost();
        });
        clock->start();
        timer->start(20);
        return;
    }
    socket->write(a.bytes);
    if (a.dripEveryMs > 0 && !a.drip.isEmpty()) {
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, a] {
            if (*sent >= a.drip.size()) {
                timer->stop();
                if (a.hangUp) socket->disconnectFromHost();
                return;
            }
            socket->write(a.drip.mid((*sent)++, 1));
        });
        timer->start(a.dripEveryMs);
        return;
    }
    if (a.hangUp) socket->disconnectFromHost();
}

}  // namespace vireon::test
