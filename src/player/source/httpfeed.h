#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "player/source/ownedfd.h"
#include "player/source/tsjoin.h"

class QNetworkReply;
class QSocketNotifier;

namespace vireon {

// Carries an HTTP transport stream that is already open to libVLC, joined
// at a key frame (TsJoin). Lives on the GUI thread, where the connection's
// bytes arrive (Qt's network thread does the reading).
//
// The bytes go straight into one end of a local socket pair and libVLC reads
// the other as "fd://N": libVLC's input for file descriptors honours its file
// cache setting, so the stream is held back no longer than that.
//
// When libVLC falls behind (a paused player), the feed stops taking bytes
// from the connection, so the server is held back by TCP instead of memory
// growing here.
class HttpFeed : public QObject {
    Q_OBJECT
public:
    // Takes `reply` (already answering) and `head`, the bytes read from it so far.
    HttpFeed(QNetworkReply* reply, const QByteArray& head, QObject* parent = nullptr);
    ~HttpFeed() override;

    // False when no socket pair could be made: the feed then carries nothing.
    bool isValid() const { return bool(m_playerEnd); }
    // The socket end libVLC reads ("fd://N"). Whoever stops libVLC's player
    // lets go of it after the stop: its number must not be reused while
    // libVLC may still open it.
    std::shared_ptr<OwnedFd> playerEnd() const { return m_playerEnd; }
    qsizetype pending() const { return m_unsent.size() - m_sentFrom; }  // bytes libVLC has not taken yet

    // How long a key frame is waited for before the stream goes on as it came.
    static constexpr int kJoinWaitMs = 2000;
    static constexpr qsizetype kHighWater = 8 * 1024 * 1024;

private:
    void pump();
    void onFinished();
    void forward(const QByteArray& bytes);
    void flush();
    void closeOurEnd();

    QPointer<QNetworkReply> m_reply;
    std::shared_ptr<OwnedFd> m_playerEnd;
    int m_ourEnd = -1;
    QSocketNotifier* m_writable = nullptr;
    QByteArray m_unsent;       // for the socket, in order
    qsizetype m_sentFrom = 0;  // m_unsent before this has been sent
    bool m_finished = false;   // the connection ended: close once all is sent
    TsJoin m_join;
    QElapsedTimer m_since;
    QTimer m_retry;  // while libVLC is behind
};

}  // namespace vireon
