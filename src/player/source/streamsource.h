#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "player/source/httpfeed.h"
#include "player/source/playerinput.h"
#include "player/source/sourceresolver.h"

namespace vireon {

class ByteSource;
class HlsReader;
class HttpFetch;
class RemuxReader;

// From an address to what libVLC opens. An address is read first with limits
// (SourceResolver): a Windows-Media playlist is expanded and its entries are
// offered one after the other. A stream keeps the connection it was read on
// and reaches libVLC through an HttpFeed (a transport stream joined at a key
// frame); an mms address is asked for over HTTP here and its chunks are fed
// to libVLC as plain ASF. So libVLC reads only the local socket it is given
// and never connects to a server (nor follows a server's redirect to a local
// file or descriptor) itself. An HLS playlist is read here too (HlsReader):
// its segments reach libVLC as one transport stream through a feed. An
// MPEG-DASH manifest and rtsp and rtmp addresses are read through
// libavformat (RemuxReader) and reach libVLC the same way. Owns the network
// access, the resolver and the feed of the current try. Every HTTP request
// is an HttpFetch: read with limits, on a thread of its own. Lives on the
// GUI thread; knows nothing of libVLC.
class StreamSource : public QObject {
    Q_OBJECT
public:
    using Limits = SourceResolver::Limits;

    explicit StreamSource(Limits limits, QObject* parent = nullptr);
    ~StreamSource() override;

    // Starts over with `address`: ready() or failed() follows.
    void start(const QString& address);
    // The last input could not be played (`why`, in words): the feed goes,
    // and the next entry is offered, or failed() follows.
    void next(const QString& why);
    // Drops everything: the fetch, the entries left and the feed.
    void cancel();
    // More entries may follow the current one.
    bool hasAlternatives() const;
    // Bytes the current stream's server has sent so far (0 while none is fed).
    qint64 bytesReceived() const;
    // How long ago the current stream's bytes last came (ms; -1 while none is fed).
    qint64 idleMs() const;

    // Stream time fed to libVLC so far, on libVLC's clock (ms; -1 while not
    // known): what libVLC holds is this less the time it has played.
    qint64 fedMs() const;
    // The current stream's own rate and how fast it came lately, bits/s;
    // -1 while not known.
    qint64 streamBitrate() const;
    qint64 arrivalBitrate() const;
    // The current stream is fed, and its bytes have stopped for good.
    bool streamEnded() const;

    // Asks the address of the input that was last ready (the same entry of
    // a playlist) again after it dropped: ready() with a new input, or
    // reconnectFailed(), follows. The input libVLC reads now stays until
    // then, so the last picture and the reserve play on.
    void reconnect();

signals:
    // In words, for the status line.
    void progress(const QString& words);
    void ready(const vireon::PlayerInput& input);
    void failed(const QString& why);
    // The stream being fed broke off before its server ended it.
    void dropped(const QString& why);
    void reconnectFailed(const QString& why);

private:
    void onCandidate(const QString& location);
    void onStreamReady(const QString& location, HttpFetch* fetch, const QByteArray& head);
    // Asks for the stream behind an mms or mmsh address over HTTP.
    void fetchMms(const QString& location);
    void onMmsAnswer();
    // Reads an HLS channel; its first bytes go to a feed. `playlist`: its
    // playlist, when it was read whole already.
    void readHls(const QString& location, const WholeAnswer& playlist = {});
    // Reads a DASH manifest, an HLS channel HlsReader handed over, or an
    // rtsp or rtmp address, through libavformat; its first bytes go to a
    // feed. `answers`: what was read whole of it already.
    void readRemux(const QString& location, const QList<WholeAnswer>& answers = {});
    // A reader of either kind, waited for until its first bytes.
    void awaitReader(const QString& location, ByteSource* reader);
    void onReaderAnswer();
    void dropReader();
    void dropFeed();
    void dropMmsFetch();
    void dropReconnect();
    void onReconnectAnswer();
    // A new feed for the stream behind `fetch`; false when none could be made.
    bool feed(const QString& location, ByteSource* source, const QByteArray& head, HttpFeed::Carriage carriage);

    Limits m_limits;
    SourceResolver* m_resolver;
    std::unique_ptr<HttpFeed> m_feed;  // what libVLC reads
    QPointer<HttpFetch> m_mmsReply;
    QString m_mmsLocation;
    QString m_fedLocation;  // of the input last ready
    // What reads that input: a new one is made to connect again.
    enum class Reader { None, Hls, Remux };
    Reader m_fedBy = Reader::None;
    QPointer<HttpFetch> m_reconnect;
    QPointer<ByteSource> m_reader;  // until its first bytes
    QString m_readerLocation;
    bool m_readerAgain = false;  // the reader asks again for a stream that broke off
    qint64 m_pathRate = 0;       // bits per second, while the path held HLS or DASH below its first choice
};

}  // namespace vireon
