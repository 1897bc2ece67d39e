#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

namespace vireon::test {

// Answers each request for a path with fixed bytes, as written: answers the
// stream server has no behaviour for (a head of a few very long lines, a
// stream that stops sending but keeps its connection, a playlist that comes
// a byte at a time). Loopback only; lives on the thread that made it.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        QByteArray bytes;  // sent at once
        QByteArray drip;   // then, with dripEveryMs > 0, one byte of this every dripEveryMs
        int dripEveryMs = 0;
        bool hangUp = true;  // close once everything is sent; else keep the connection open
        // With > 0, `bytes` go out at this pace instead of at once (and no drip follows).
        qint64 bytesPerSecond = 0;
    };

    explicit ScriptedServer(QObject* parent = nullptr);
    ~ScriptedServer() override;

    bool listen();
    QString url(const QString& path, const QString& scheme = QStringLiteral("http")) const;
    void add(const QByteArray& path, const Answer& answer);
    // How many requests asked for `path` so far.
    int hits(const QByteArray& path) const { return m_hits.value(path); }

private:
    void accept();
    void answer(QTcpSocket* socket, const QByteArray& path);

    QTcpServer* m_server;
    QHash<QByteArray, Answer> m_answers;
    QHash<QTcpSocket*, QByteArray> m_requests;  // until their head is complete
    QSet<QTcpSocket*> m_answered;
    QHash<QByteArray, int> m_hits;
};

}  // namespace vireon::test
