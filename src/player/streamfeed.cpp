#include "player/streamfeed.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <cerrno>
#include <cstring>
#if defined(Q_OS_UNIX)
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
    m_ready.wait(lock, [this] { return m_aborted || m_finished || m_size > 0; });
    if (m_aborted) return -1;
    qsizetype done = 0;
    while (done < size && !m_chunks.empty()) {
        const QByteArray& chunk = m_chunks.front();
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

#if defined(Q_OS_UNIX)
bool FeedSocket::available() { return true; }

FeedSocket::FeedSocket(std::shared_ptr<FeedBuffer> buffer) : m_buffer(std::move(buffer))
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    m_playerEnd = ends[0];
    m_ourEnd = ends[1];
    m_thread = std::thread([this] { copy(); });
}

FeedSocket::~FeedSocket()
{
    if (m_buffer) m_buffer->abort();  // a read in progress returns
    if (m_ourEnd >= 0) ::shutdown(m_ourEnd, SHUT_RDWR);  // so does a send
    if (m_thread.joinable()) m_thread.join();
    if (m_ourEnd >= 0) ::close(m_ourEnd);
    if (m_playerEnd >= 0) ::close(m_playerEnd);
}

QByteArray FeedSocket::location() const { return "fd://" + QByteArray::number(m_playerEnd); }

void FeedSocket::copy()
{
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const qint64 n = m_buffer->read(chunk.data(), qsizetype(chunk.size()));
        if (n <= 0) break;
        for (qint64 sent = 0; sent < n;) {
            const ssize_t k = ::send(m_ourEnd, chunk.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return;  // the player went away
            sent += k;
        }
    }
    ::shutdown(m_ourEnd, SHUT_WR);  // the player reads the end of the stream
}
#else
bool FeedSocket::available() { return false; }
FeedSocket::FeedSocket(std::shared_ptr<FeedBuffer> buffer) : m_buffer(std::move(buffer)) {}
FeedSocket::~FeedSocket() = default;
QByteArray FeedSocket::location() const { return {}; }
void FeedSocket::copy() {}
#endif

HttpFeed::HttpFeed(QNetworkReply* reply, const QByteArray& head, QObject* parent) : QObject(parent), m_reply(reply)
{
    m_since.start();
    reply->setParent(this);
    reply->setReadBufferSize(1024 * 1024);
    connect(reply, &QNetworkReply::readyRead, this, &HttpFeed::pump);
    connect(reply, &QNetworkReply::finished, this, &HttpFeed::onFinished);
    m_retry.setInterval(50);
    connect(&m_retry, &QTimer::timeout, this, &HttpFeed::pump);
    // Give up waiting for a key frame even if the bytes stop coming.
    QTimer::singleShot(kJoinWaitMs, this, &HttpFeed::pump);
    forward(head);
    pump();
}

HttpFeed::~HttpFeed()
{
    m_buffer->abort();
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void HttpFeed::forward(const QByteArray& bytes)
{
    const bool searching = m_join.state() == TsJoin::State::Searching;
    QByteArray out = m_join.push(bytes);
    if (m_join.state() == TsJoin::State::Searching && m_since.elapsed() >= kJoinWaitMs) out += m_join.giveUp();
    if (searching && m_join.state() == TsJoin::State::Joined)
        qCDebug(lcFeed) << "joined at a key frame after" << m_since.elapsed() << "ms, skipping" << m_join.skipped() << "bytes";
    else if (searching && m_join.state() == TsJoin::State::GaveUp)
        qCDebug(lcFeed) << "no key frame found after" << m_since.elapsed() << "ms; passing the stream as it came";
    m_buffer->push(std::move(out));
}

void HttpFeed::pump()
{
    if (!m_reply) return;
    if (m_buffer->buffered() >= kHighWater) {
        m_retry.start();  // libVLC is behind; the connection waits
        return;
    }
    m_retry.stop();
    forward(m_reply->readAll());
}

void HttpFeed::onFinished()
{
    if (!m_reply) return;
    forward(m_reply->readAll());
    m_buffer->push(m_join.giveUp());
    m_buffer->finish();
}

}  // namespace vireon
