#include "player/source/httpfeed.h"

#include "player/source/bytesource.h"
#include "player/source/failure.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cerrno>
#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#endif

namespace vireon {

namespace {
// QT_LOGGING_RULES="vireon.feed.debug=true" shows where each stream was joined.
Q_LOGGING_CATEGORY(lcFeed, "vireon.feed", QtInfoMsg)

// libVLC 3's transport stream demuxer goes back to its input thread after a
// frame or after 50 packets, whichever comes first: null packets complete no
// frame, so a few more than 50 at a time.
constexpr int kNullPackets = 56;

QByteArray nullPackets()
{
    QByteArray one(TsJoin::kPacketSize, char(0xFF));
    one[0] = 0x47;
    one[1] = 0x1F;  // PID 0x1FFF
    one[2] = char(0xFF);
    one[3] = 0x10;  // payload only
    return one.repeated(kNullPackets);
}
}  // namespace

HttpFeed::HttpFeed(ByteSource* reply, const QByteArray& head, Carriage carriage, QObject* parent)
    : QObject(parent),
      m_reply(reply),
      m_carriage(carriage),
      m_mendClock(!reply || !reply->keepsOneClock()),
      m_meter(carriage == Carriage::TransportStream ? ReserveMeter::Format::TransportStream
                                                    : ReserveMeter::Format::Other),
      m_taken(carriage == Carriage::TransportStream ? ReserveMeter::Format::TransportStream
              : carriage == Carriage::MmsFramed     ? ReserveMeter::Format::Asf
                                                    : ReserveMeter::formatOf(head))
{
    m_since.start();
#if defined(Q_OS_UNIX)
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        m_playerEnd = std::make_shared<OwnedFd>(ends[0]);
        m_ourEnd = ends[1];
        ::fcntl(m_ourEnd, F_SETFL, ::fcntl(m_ourEnd, F_GETFL) | O_NONBLOCK);
        m_writable = new QSocketNotifier(qintptr(m_ourEnd), QSocketNotifier::Write, this);
        m_writable->setEnabled(false);
        connect(m_writable, &QSocketNotifier::activated, this, [this] {
            m_writable->setEnabled(false);
            flush();
            pump();  // reading may have waited for this
        });
    }
#endif
    reply->setParent(this);
    if (m_ourEnd < 0) return;  // nothing to carry the bytes: the owner sees !isValid()

    connect(reply, &ByteSource::readyRead, this, &HttpFeed::pump);
    connect(reply, &ByteSource::finished, this, &HttpFeed::onFinished);
    m_retry.setInterval(50);
    connect(&m_retry, &QTimer::timeout, this, &HttpFeed::pump);
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietMs);
    connect(&m_quiet, &QTimer::timeout, this, [this] {
        if (m_reply) {
            m_reply->disconnect(this);
            m_reply->cancel();
        }
        endSource(false, describe(Failure::Stalled, {}, {QString::number(kQuietMs / 1000)}));
    });
    m_quiet.start();
#if defined(Q_OS_LINUX)
    if (carriage == Carriage::TransportStream) {
        m_idle.setInterval(kIdleMs);
        connect(&m_idle, &QTimer::timeout, this, &HttpFeed::keepPlayerReading);
        m_idle.start();
    }
#endif
    m_joinWait.setSingleShot(true);
    m_joinWait.setTimerType(Qt::PreciseTimer);  // not before the join's wait is over
    m_joinWait.setInterval(int(TsJoin::kBurstWaitMs) + 5);
    connect(&m_joinWait, &QTimer::timeout, this, [this] {
        if (!m_finished && m_join.holdingKeyFrame()) forward({});
    });
    // Give up waiting for a key frame even if the bytes stop coming. (A
    // coarse timer may fire a little early, before the limit, and so in
    // vain.)
    QTimer::singleShot(kJoinWaitMs, Qt::PreciseTimer, this, &HttpFeed::pump);
    QTimer::singleShot(kPicturesJoinWaitMs, Qt::PreciseTimer, this, &HttpFeed::pump);
    forward(head);
    pump();
    // A short answer may have ended before it was handed over.
    if (reply->isFinished()) QMetaObject::invokeMethod(this, &HttpFeed::onFinished, Qt::QueuedConnection);
}

HttpFeed::~HttpFeed()
{
    closeOurEnd();  // libVLC reads the end of the stream
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->cancel();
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

void HttpFeed::append(const QByteArray& bytes)
{
    if (bytes.isEmpty()) return;
    m_unsent += bytes;
    m_meter.passedOn(bytes);
}

void HttpFeed::keepPlayerReading()
{
#if defined(Q_OS_LINUX)
    if (m_ourEnd < 0 || m_finished) {
        m_idle.stop();
        return;
    }
    // Only while the source is quiet, only once libVLC has read everything,
    // and only between whole packets: once joined, the join passes on whole
    // packets only, holding back the rest of one until it comes.
    if (idleMs() < kIdleMs || pending() > 0 || m_join.state() != TsJoin::State::Joined || m_join.holdingKeyFrame())
        return;
    int unread = 0;
    if (::ioctl(m_ourEnd, SIOCOUTQ, &unread) != 0 || unread > 0) return;
    static const QByteArray nulls = nullPackets();
    ::send(m_ourEnd, nulls.constData(), size_t(nulls.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
}

void HttpFeed::forward(const QByteArray& bytes)
{
    m_received += bytes.size();
    if (!bytes.isEmpty()) {
        m_lastArrivalMs = m_since.elapsed();
        m_meter.arrived(bytes.size(), m_lastArrivalMs);
        if (m_carriage != Carriage::MmsFramed) m_taken.passedOn(bytes);
        if (!m_finished) m_quiet.start();
    }
    switch (m_carriage) {
    case Carriage::AsIs:
        append(bytes);
        break;
    case Carriage::MmsFramed: {
        const QByteArray asf = m_deframer.push(bytes);
        m_taken.passedOn(asf);  // its time is that of the ASF stream in the chunks
        append(asf);
        if (m_deframer.state() != mmsh::Deframer::State::Reading && !m_finished) {
            const bool failed = m_deframer.state() == mmsh::Deframer::State::Failed;
            if (failed) qCDebug(lcFeed) << "MMS over HTTP:" << m_deframer.error();
            // The stream is over: libVLC reads what came, then the end.
            if (m_reply) {
                m_reply->disconnect(this);
                m_reply->cancel();
            }
            endSource(!failed, failed ? m_deframer.error() : QString());
        }
        break;
    }
    case Carriage::TransportStream: {
        const bool searching = m_join.state() == TsJoin::State::Searching;
        QByteArray out = m_join.push(m_mendClock ? m_timeline.push(bytes) : bytes, m_since.elapsed());
        if ((m_join.state() == TsJoin::State::Searching || m_join.holdingKeyFrame()) &&
            m_since.elapsed() >= (m_join.readsPictures() ? kPicturesJoinWaitMs : kJoinWaitMs))
            out += m_join.giveUp();
        if (searching && m_join.state() == TsJoin::State::Joined)
            qCDebug(lcFeed) << "joined at a key frame after" << m_since.elapsed() << "ms, skipping" << m_join.skipped()
                            << "bytes";
        else if (searching && m_join.state() == TsJoin::State::GaveUp)
            qCDebug(lcFeed) << "no key frame found after" << m_since.elapsed() << "ms; passing the stream as it came";
        // Held for more of a burst: looked at again when it has waited
        // long enough, if nothing else comes.
        if (m_join.holdingKeyFrame() && !m_joinWait.isActive()) m_joinWait.start();
        append(out);
        break;
    }
    }
    flush();
}

QByteArray HttpFeed::rest()
{
    if (m_carriage != Carriage::TransportStream) return {};
    const QByteArray held = m_mendClock ? m_join.push(m_timeline.release()) : QByteArray();
    return held + m_join.giveUp();
}

void HttpFeed::flush()
{
#if defined(Q_OS_UNIX)
    while (m_ourEnd >= 0 && m_sentFrom < m_unsent.size()) {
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
        m_unsent.remove(0, m_sentFrom);
        m_sentFrom = 0;
    }
    if (m_finished && m_unsent.isEmpty() && m_ourEnd >= 0) ::shutdown(m_ourEnd, SHUT_WR);
#endif
}

bool HttpFeed::aheadOfTime() const
{
    const qint64 now = m_since.elapsed();
    return m_taken.clockRunMs() > now + now / 100 + kMaxAheadMs;
}

void HttpFeed::pump()
{
    if (!m_reply || m_finished) return;
    // In pieces, so that a stream is held back close to where it got ahead of its time.
    do {
        if (pending() >= kHighWater || aheadOfTime()) {
            m_retry.start();  // libVLC is behind, or the server ahead of time; the connection waits
            m_quiet.stop();   // and is quiet for that reason
            return;
        }
        m_retry.stop();
        if (!m_quiet.isActive()) m_quiet.start();
        forward(m_reply->read(kReadPiece));
    } while (m_reply && !m_finished && m_reply->bytesAvailable() > 0);
}

void HttpFeed::onFinished()
{
    if (!m_reply || m_finished) return;
    forward(m_reply->readAll());
    if (m_finished) return;
    endSource(m_reply->completed(), m_reply->errorString());
}

void HttpFeed::endSource(bool whole, const QString& why)
{
    if (m_finished) return;
    m_finished = true;
    m_quiet.stop();
    m_retry.stop();
    m_idle.stop();
    append(rest());
    flush();
    if (!whole) emit dropped(why.isEmpty() ? describe(Failure::BrokeOff) : why);
}

}  // namespace vireon
