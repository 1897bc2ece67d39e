#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "player/source/mmsh.h"
#include "player/source/ownedfd.h"
#include "player/source/reservemeter.h"
#include "player/source/tsjoin.h"
#include "player/source/tstimeline.h"

class QSocketNotifier;

namespace vireon {

class ByteSource;

// Carries a stream whose HTTP connection is already open to libVLC, so that
// libVLC reads only what the player hands it and never connects (or follows
// a server's redirect) itself. A transport stream is joined at a key frame
// (TsJoin), its clock made one where it breaks (TsTimeline: a recording
// looped, an encoder started again; not again for a source that mends its
// own, ByteSource::keepsOneClock()); MMS-over-HTTP chunks are turned into
// the plain ASF stream they carry (mmsh::Deframer); anything else goes as it
// came. Lives on the GUI
// thread, where the connection's bytes arrive (Qt's network thread does the
// reading).
//
// The bytes go straight into one end of a local socket pair and libVLC reads
// the other as "fd://N": libVLC's input for file descriptors honours its file
// cache setting, so the stream is held back no longer than that.
//
// When libVLC falls behind (a paused player), the feed stops taking bytes
// from the connection, so the server is held back by TCP instead of memory
// growing here. How much stream time it has handed libVLC
// (passedOnMs()) tells the engine what libVLC holds ahead of the picture.
//
// Nor does it take a stream from the connection faster than the stream's
// time runs (ReserveMeter::clockRunMs(): transport streams, program streams
// and ASF, also in MMS-over-HTTP chunks), once what it took has run
// kMaxAheadMs ahead of the wall clock (counted from the feed's start, with a
// hundredth more for a server whose clock runs fast). A server's burst at
// the join, or what a stall of the network held back, is far less; a server
// that sends a stream far faster than its time (a short clip looped, say) is
// held back by TCP, where libVLC would otherwise take it all in as fast as it
// came and hold it.
//
// While a transport stream's bytes do not come, the feed hands libVLC a
// batch of null packets (PID 0x1FFF, which carry nothing and which every
// demuxer drops) whenever it has read all it was given (Linux only).
// libVLC's input thread takes its orders (pause, pace) only between reads;
// left blocked on an empty socket, it would not pause for the engine until
// the stall was over.
//
// A live stream has no end of its own: when its connection breaks off, or
// nothing comes for kQuietMs while the feed is reading, dropped() says so
// (libVLC still reads what was held); the owner may connect again. An
// answer that came whole (ByteSource::completed()) just ends.
class HttpFeed : public QObject {
    Q_OBJECT
public:
    enum class Carriage { TransportStream, MmsFramed, AsIs };

    // Takes `source` (an HTTP answer already coming, or finished, or bytes
    // put together otherwise) and `head`, the bytes read from it so far.
    HttpFeed(ByteSource* source, const QByteArray& head, Carriage carriage = Carriage::TransportStream,
             QObject* parent = nullptr);
    ~HttpFeed() override;

    // False when no socket pair could be made: the feed then carries nothing.
    bool isValid() const { return bool(m_playerEnd); }
    // The socket end libVLC reads ("fd://N"). Whoever stops libVLC's player
    // lets go of it after the stop: its number must not be reused while
    // libVLC may still open it.
    std::shared_ptr<OwnedFd> playerEnd() const { return m_playerEnd; }
    qsizetype pending() const { return m_unsent.size() - m_sentFrom; }  // bytes libVLC has not taken yet
    qint64 received() const { return m_received; }                      // bytes of the answer taken in so far
    // Stream time passed on to libVLC so far, on libVLC's clock (ms; -1
    // while not known): see ReserveMeter::passedOnMs().
    qint64 passedOnMs() const { return m_meter.passedOnMs(); }
    // The stream's own rate and how fast it came lately, bits/s (-1: not known).
    qint64 streamBitrate() const { return m_meter.streamBitrate(); }
    qint64 arrivalBitrate() const { return m_meter.arrivalBitrate(m_since.elapsed()); }
    // The stream ended, whole or not: no more bytes come.
    bool sourceEnded() const { return m_finished; }

    // How long a key frame is waited for before the stream goes on as it
    // came; longer where the join reads the pictures (TsJoin::readsPictures()),
    // so that a key-frame interval or refresh period of up to about 5 s is
    // joined as well as a short one. Given up on, such a stream is only worse
    // off: libVLC cannot start decoding it any sooner, and it shows one
    // refreshed by intra blocks only seconds after the next recovery point.
    static constexpr int kJoinWaitMs = 2000;
    static constexpr int kPicturesJoinWaitMs = 6000;
    static constexpr qsizetype kHighWater = 8 * 1024 * 1024;
    static constexpr qint64 kMaxAheadMs = 10000;
    static constexpr qint64 kReadPiece = 64 * 1024;
    // Nothing at all for this long, while reading, is a dropped stream.
    static constexpr int kQuietMs = 5000;
    // Nothing for this long, and libVLC has read everything: null packets.
    static constexpr int kIdleMs = 40;
    // How long ago bytes last came from the source (ms).
    qint64 idleMs() const { return m_since.elapsed() - m_lastArrivalMs; }

signals:
    // The stream broke off (`why`, in words) before its server ended it.
    void dropped(const QString& why);

private:
    void pump();
    void onFinished();
    void forward(const QByteArray& bytes);
    // What is held back for good once the connection has ended.
    QByteArray rest();
    void flush();
    void closeOurEnd();
    void append(const QByteArray& bytes);
    void endSource(bool whole, const QString& why);
    void keepPlayerReading();
    // What has been taken is as far ahead of the wall clock as it may be.
    bool aheadOfTime() const;

    QPointer<ByteSource> m_reply;
    std::shared_ptr<OwnedFd> m_playerEnd;
    int m_ourEnd = -1;
    QSocketNotifier* m_writable = nullptr;
    QByteArray m_unsent;       // for the socket, in order
    qsizetype m_sentFrom = 0;  // m_unsent before this has been sent
    qint64 m_received = 0;
    bool m_finished = false;  // the connection ended: close once all is sent
    Carriage m_carriage;
    TsTimeline m_timeline;  // before the join, so that it sees one clock
    bool m_mendClock;       // the source's clock may break (not one that mends its own)
    TsJoin m_join;
    mmsh::Deframer m_deframer;
    QElapsedTimer m_since;
    QTimer m_retry;  // while libVLC is behind
    QTimer m_quiet;  // while reading: nothing came
    QTimer m_idle;   // null packets while nothing comes
    QTimer m_joinWait;  // a key frame held for more of a burst
    qint64 m_lastArrivalMs = 0;
    ReserveMeter m_meter;
    // The stream as it was taken from the connection, for its time: the
    // join may hold it back, or let it go, while it looks for a key frame.
    ReserveMeter m_taken;
};

}  // namespace vireon
