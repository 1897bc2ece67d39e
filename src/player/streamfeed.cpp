/*
 * Moves bytes from a network reply through a key frame search to the player, over a socket pair
 * or, failing that, a locked queue. Arriving data makes pump call forward, which filters it
 * through m_join and then pushes it to the queue or has flush send it. While too much is pending,
 * pump leaves bytes in the reply and tries again later. At the end of the connection, onFinished
 * passes on what is left before it signals the end.
 */
#include "player/streamfeed.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <cerrno>
#include <cstring>
#include <QSocketNotifier>
#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vireon {

namespace {
// QT_LOGGING_RULES="vireon.feed.debug=true" shows where each stream was joined.
Q_LOGGING_CATEGORY(lcFeed, "vireon.feed", QtInfoMsg)
}  // namespace

void FeedBuffer::push(QByteArray bytes)
{
    if (bytes.isEmpty()) return;
    {
        std::lock_guard lock(m_mutex);
        // After finish() or abort() late bytes are dropped, so a reader that was told of the end
        // never sees more data.
        if (m_finished || m_aborted) return;
        m_size += bytes.size();
        m_chunks.push_back(std::move(bytes));
    }
    m_ready.notify_all();
}

void FeedBuffer::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_ready.notify_all();
}

void FeedBuffer::abort()
{
    {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        m_chunks.clear();
        m_size = 0;
        m_offset = 0;
    }
    m_ready.notify_all();
}

qsizetype FeedBuffer::buffered() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

qint64 FeedBuffer::read(char* out, qsizetype size)
{
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping and after each wake-up, so an earlier notify is not
    // missed. Buffered bytes are still delivered after finish(), but abort() wins over both.
    m_ready.wait(lock, [this] { return m_aborted || m_finished || m_size > 0; });
    if (m_aborted) return -1;
    qsizetype done = 0;
    while (done < size && !m_chunks.empty()) {
        const QByteArray& chunk = m_chunks.front();
        // One read can span chunks: with chunks of 5 and 4 bytes and a size of 7, it copies 5,
        // drops the first chunk, copies 2 and leaves m_offset and m_size at 2.
        const qsizetype n = std::min(size - done, chunk.size() - m_offset);
        std::memcpy(out + done, chunk.constData() + m_offset, size_t(n));
        done += n;
        m_offset += n;
        m_size -= n;
        if (m_offset == chunk.size()) {
            m_chunks.pop_front();
            m_offset = 0;
        }
    }
    return done;  // 0 only when finished and drained
}

OwnedFd::~OwnedFd()
{
#if defined(Q_OS_UNIX)
    if (m_fd >= 0) ::close(m_fd);
#endif
}

HttpFeed::HttpFeed(QNetworkReply* reply, const QByteArray& head, QObject* parent) : QObject(parent), m_reply(reply)
{
    m_since.start();
#if defined(Q_OS_UNIX)
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        m_playerEnd = std::make_shared<OwnedFd>(ends[0]);
        m_ourEnd = ends[1];
        ::fcntl(m_ourEnd, F_SETFL, ::fcntl(m_ourEnd, F_GETFL) | O_NONBLOCK);
        m_writable = new QSocketNotifier(qintptr(m_ourEnd), QSocketNotifier::Write, this);
        // A socket with room counts as writable all the time, so the notifier stays off until
        // flush() finds the socket full.
        m_writable->setEnabled(false);
        connect(m_writable, &QSocketNotifier::activated, this, [this] {
            m_writable->setEnabled(false);
            flush();
            pump();  // reading may have waited for this
        });
    }
#endif
    // Also the way out when socketpair() fails, as m_ourEnd is then still -1.
    if (m_ourEnd < 0) m_buffer = std::make_shared<FeedBuffer>();

    reply->setParent(this);
    // With a bounded read buffer, Qt stops reading from the connection once pump() leaves bytes
    // there; an unlimited one would keep growing.
    reply->setReadBufferSize(1024 * 1024);
    connect(reply, &QNetworkReply::readyRead, this, &HttpFeed::pump);
    connect(reply, &QNetworkReply::finished, this, &HttpFeed::onFinished);
    m_retry.setInterval(50);
    connect(&m_retry, &QTimer::timeout, this, &HttpFeed::pump);
    // Give up waiting for a key frame even if the bytes stop coming.
    QTimer::singleShot(kJoinWaitMs, this, &HttpFeed::pump);
    forward(head);
    pump();
    // A short answer may have ended before it was handed over.
    if (reply->isFinished()) QMetaObject::invokeMethod(this, &HttpFeed::onFinished, Qt::QueuedConnection);
}

HttpFeed::~HttpFeed()
{
    // Wakes a reader blocked in read(), which may hold the buffer beyond the life of this feed.
    if (m_buffer) m_buffer->abort();
    closeOurEnd();  // libVLC reads the end of the stream
    if (m_reply) {
        // abort() emits finished() at once, which would otherwise run onFinished() during
        // destruction.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void HttpFeed::closeOurEnd()
{
#if defined(Q_OS_UNIX)
    if (m_ourEnd < 0) return;
    delete m_writable;
    m_writable = nullptr;
    ::close(m_ourEnd);
    m_ourEnd = -1;
#endif
}

qsizetype HttpFeed::pending() const
{
    return m_buffer ? m_buffer->buffered() : m_unsent.size() - m_sentFrom;
}

void HttpFeed::forward(const QByteArray& bytes)
{
    // Taken before the push, so the change of state is logged once.
    const bool searching = m_join.state() == TsJoin::State::Searching;
    QByteArray out = m_join.push(bytes);
    if (m_join.state() == TsJoin::State::Searching && m_since.elapsed() >= kJoinWaitMs) out += m_join.giveUp();
    if (searching && m_join.state() == TsJoin::State::Joined)
        qCDebug(lcFeed) << "joined at a key frame after" << m_since.elapsed() << "ms, skipping" << m_join.skipped() << "bytes";
    else if (searching && m_join.state() == TsJoin::State::GaveUp)
        qCDebug(lcFeed) << "no key frame found after" << m_since.elapsed() << "ms; passing the stream as it came";
    if (m_buffer) {
        m_buffer->push(std::move(out));
        return;
    }
    m_unsent += out;
    flush();
}

void HttpFeed::flush()
{
#if defined(Q_OS_UNIX)
    while (m_ourEnd >= 0 && m_sentFrom < m_unsent.size()) {
        // Without MSG_NOSIGNAL, a send after the other end has closed would raise SIGPIPE and by
        // default end the program.
        const ssize_t n = ::send(m_ourEnd, m_unsent.constData() + m_sentFrom, size_t(m_unsent.size() - m_sentFrom),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_sentFrom += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writable->setEnabled(true);  // libVLC has not caught up; go on when it has
            break;
        }
        // libVLC let go of its end: nothing more to send.
        closeOurEnd();
        m_unsent.clear();
        m_sentFrom = 0;
        return;
    }
    if (m_sentFrom == m_unsent.size()) {
        m_unsent.clear();
        m_sentFrom = 0;
    } else if (m_sentFrom > 1024 * 1024) {
        // Drops the sent part once it exceeds 1 MiB; m_sentFrom returns to 0 with it, so pending()
        // stays the same.
        m_unsent.remove(0, m_sentFrom);
        m_sentFrom = 0;
    }
    // Ends only the sending direction: the player can still read what the socket holds, then sees
    // the end.
    if (m_finished && m_unsent.isEmpty() && m_ourEnd >= 0) ::shutdown(m_ourEnd, SHUT_WR);
#endif
}

void HttpFeed::pump()
{
    if (!m_reply) return;
    if (pending() >= kHighWater) {
        // The queue does not signal when it drains, so the level is polled every 50 ms.
        m_retry.start();  // libVLC is behind; the connection waits
        return;
    }
    m_retry.stop();
    forward(m_reply->readAll());
}

void HttpFeed::onFinished()
{
    // Both the signal and the constructor's queued call can lead here; the second does nothing.
    if (!m_reply || m_finished) return;
    forward(m_reply->readAll());
    // Set after forward(), whose flush() could otherwise shut the socket before the rest is sent,
    // and before the last flush(), which needs it to do so.
    m_finished = true;
    const QByteArray rest = m_join.giveUp();
    if (m_buffer) {
        m_buffer->push(rest);
        m_buffer->finish();
        return;
    }
    m_unsent += rest;
    flush();
}

}  // namespace vireon
