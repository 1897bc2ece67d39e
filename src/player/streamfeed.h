#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "player/tsjoin.h"

class QNetworkReply;
class QSocketNotifier;

namespace vireon {

// Bytes on their way from a network connection (GUI thread) to libVLC's
// input thread, which reads them through libVLC's media callbacks.
// read() blocks until there are bytes, the end, or abort(); libVLC's stop
// waits for a read to return, so whoever stops a player aborts its feed
// first.
class FeedBuffer {
public:
    void push(QByteArray bytes);
    // No more bytes will come: reads return the rest, then the end.
    void finish();
    // Reads return an error at once, now and from now on.
    void abort();
    qsizetype buffered() const;

    // Up to `size` bytes into `out`: the count, 0 at the end, -1 when aborted.
    qint64 read(char* out, qsizetype size);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<QByteArray> m_chunks;
    qsizetype m_offset = 0;  // into the first chunk
    qsizetype m_size = 0;
    bool m_finished = false;
    bool m_aborted = false;
};

// A file descriptor that closes when the last holder lets go of it.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Carries an HTTP transport stream the source resolver has already opened
// to libVLC, joined at a key frame (TsJoin). Lives on the GUI thread, where
// the connection's bytes arrive (Qt's network thread does the reading).
//
// Where there are local sockets, the bytes go straight into one end of a
// socket pair and libVLC reads the other as "fd://N": libVLC's input for
// memory callbacks holds every stream back by a fixed 300 ms, its input for
// file descriptors honours the file cache setting. Elsewhere they go into a
// FeedBuffer that libVLC reads through media callbacks.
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

    // The socket end libVLC reads ("fd://N"), or null where the feed goes
    // through buffer(). Whoever stops libVLC's player lets go of it after
    // the stop: its number must not be reused while libVLC may still open it.
    std::shared_ptr<OwnedFd> playerEnd() const { return m_playerEnd; }
    std::shared_ptr<FeedBuffer> buffer() const { return m_buffer; }
    qsizetype pending() const;  // bytes libVLC has not taken yet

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
    std::shared_ptr<FeedBuffer> m_buffer;
    std::shared_ptr<OwnedFd> m_playerEnd;
    int m_ourEnd = -1;
    QSocketNotifier* m_writable = nullptr;
    QByteArray m_unsent;    // for the socket, in order
    qsizetype m_sentFrom = 0;  // m_unsent before this has been sent
    bool m_finished = false;   // the connection ended: close once all is sent
    TsJoin m_join;
    QElapsedTimer m_since;
    QTimer m_retry;  // while libVLC is behind
};

}  // namespace vireon
