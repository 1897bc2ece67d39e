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
#include <thread>

#include "player/tsjoin.h"

class QNetworkReply;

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

// Hands a FeedBuffer to libVLC as a local socket ("fd://N"), copying on a
// thread of its own. libVLC's memory-callback input holds every stream back
// by a fixed 300 ms; its file-descriptor input honours a caching time, so a
// joined stream can start sooner. Only where there are local sockets.
class FeedSocket {
public:
    explicit FeedSocket(std::shared_ptr<FeedBuffer> buffer);
    ~FeedSocket();  // stops the copying; the player reading it must be stopped first
    FeedSocket(const FeedSocket&) = delete;
    FeedSocket& operator=(const FeedSocket&) = delete;

    bool isOpen() const { return m_playerEnd >= 0; }
    // The address libVLC opens (it reads a duplicate of the descriptor).
    QByteArray location() const;
    static bool available();

private:
    void copy();

    std::shared_ptr<FeedBuffer> m_buffer;
    int m_playerEnd = -1;
    int m_ourEnd = -1;
    std::thread m_thread;
};

// Carries an HTTP transport stream the source resolver has already opened
// into a FeedBuffer, joined at a key frame (TsJoin). Lives on the GUI
// thread; Qt's network thread does the reading, this only moves the bytes
// on. When libVLC falls behind (a paused player), it stops taking bytes from
// the connection, so the server is held back by TCP instead of this growing.
class HttpFeed : public QObject {
    Q_OBJECT
public:
    // Takes `reply` (already answering) and `head`, the bytes read from it so far.
    HttpFeed(QNetworkReply* reply, const QByteArray& head, QObject* parent = nullptr);
    ~HttpFeed() override;

    std::shared_ptr<FeedBuffer> buffer() const { return m_buffer; }
    const TsJoin& join() const { return m_join; }

    // How long a key frame is waited for before the stream goes on as it came.
    static constexpr int kJoinWaitMs = 2000;
    static constexpr qsizetype kHighWater = 8 * 1024 * 1024;

private:
    void pump();
    void onFinished();
    void forward(const QByteArray& bytes);

    QPointer<QNetworkReply> m_reply;
    std::shared_ptr<FeedBuffer> m_buffer = std::make_shared<FeedBuffer>();
    TsJoin m_join;
    QElapsedTimer m_since;
    QTimer m_retry;  // while libVLC is behind
};

}  // namespace vireon
