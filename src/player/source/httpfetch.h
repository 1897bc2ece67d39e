#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <utility>

#include "player/source/bytesource.h"
#include "player/source/failure.h"

namespace vireon {

// An answer read whole: the address asked for, where the answer came from
// after redirects (what the addresses in it are relative to), and its body.
struct WholeAnswer {
    QUrl asked;
    QUrl url;
    QByteArray body;
};

// One HTTP GET whose every answer is read with limits, on libcurl: however a
// server answers (header lines without end, "100 Continue" without end,
// endless redirects, a body without end, a drip), the fetch ends within its
// limits with a cause in words, and no other fetch waits for it.
//
// Each fetch runs its transfer on a thread of its own, so a flooding or
// silent server holds up nothing but its own fetch, and Qt's one network
// thread is not involved at all. The object itself lives on the thread that
// starts it (the GUI thread) and reports there through queued signals.
// cancel() and the destructor only raise a flag and wake the transfer's
// thread, which lets go of its connection and ends by itself: they never
// wait for the network.
//
// Reading is pulled: the answer's bytes wait in a buffer of
// Limits::bufferBytes until read(); while the buffer is full the transfer is
// paused and the server is held back by TCP, so a consumer that stops
// reading (a paused player) costs no more memory.
//
// What is refused: any scheme but http and https, for the address and every
// redirect (a redirect to "file:", "fd:" and the like ends the fetch with
// RedirectLocal and its target in redirectTarget()); a redirect from https
// to http; more than Limits::maxRedirects redirects; content encodings (none
// is asked for and none is decoded, so no answer can grow on the way in).
// HTTP/1.1 only; no proxy (not even from the environment), no cookies.
//
// Use, in place of a QNetworkReply:
//
//   auto* fetch = new HttpFetch(this);
//   HttpFetch::Limits limits;
//   limits.maxBytes = 64 * 1024;                 // a playlist; 0 for a live stream
//   fetch->setLimits(limits);
//   fetch->setRawHeader("User-Agent", userAgent);
//   connect(fetch, &HttpFetch::headReceived, ...);  // head(): status, headers, final URL
//   connect(fetch, &HttpFetch::readyRead, ...);     // read() / readAll()
//   connect(fetch, &HttpFetch::finished, ...);      // cause(), errorString()
//   fetch->start(url);
//
// - SourceResolver::fetch: maxBytes = the playlist limit + 1 (a larger
//   answer then ends with TooLarge), readyRead feeds the classifier, and a
//   stream's fetch is handed on (streamReady) instead of the reply; the
//   resolver's own timer is no longer needed, as the fetch's time limits say
//   what happened ("no answer", "kept sending") in words.
// - StreamSource's mms fetch: the mmsh::askForStream headers through
//   setRawHeader(), maxBytes 0; the first readyRead hands the fetch to the
//   feed.
// - HttpFeed: reads from the fetch as from the reply (readyRead, read(),
//   finished); it simply stops reading while libVLC is behind, which pauses
//   the transfer (no retry timer needed).
class HttpFetch : public ByteSource {
    Q_OBJECT
public:
    struct Limits {
        int connectTimeoutMs = 5000;  // name lookup, TCP and TLS for one request
        int headTimeoutMs = 8000;     // from start() to the final answer's head, redirects included
        // Of one request's heads, "1xx" answers included; at most
        // kHeaderBytesCeiling, below libcurl's own limits (one line, and all
        // of a request's heads), so it is always this limit that speaks.
        int maxHeaderBytes = 64 * 1024;
        int maxHeaderLines = 100;  // of one answer's head
        int maxInterim = 5;        // "1xx" answers before the real one
        int maxRedirects = 5;
        qint64 maxBytes = 0;  // of the body; 0: no limit (a live stream)
        // After the head: fewer than lowSpeedBytes within lowSpeedMs (while
        // the reader keeps up) ends the fetch. 0 turns the check off.
        qint64 lowSpeedBytes = 1024;
        int lowSpeedMs = 15000;
        qint64 bufferBytes = 1024 * 1024;  // unread bytes held before the transfer pauses
    };

    static constexpr int kHeaderBytesCeiling = 100 * 1024;

    // Why a fetch ended. failure() gives each its words.
    enum class Cause {
        None,        // the whole answer came (or is still coming)
        Cancelled,   // cancel() was called
        BadAddress,  // not an http or https address
        HostNotFound,
        Refused,
        ConnectTimeout,       // no connection within connectTimeoutMs
        NoAnswer,             // no head within headTimeoutMs, and no header line in the last second of it
        ClosedWithoutAnswer,  // closed before a complete head
        NotHttp,              // what came is not HTTP
        TlsFailed,            // the handshake or the certificate check: see certificateRejected()
        HeaderLinesTooMany,
        HeaderTooLarge,
        InterimTooMany,
        HeadIncomplete,  // header lines kept coming, but the head was not complete within headTimeoutMs
        RedirectsTooMany,
        RedirectLocal,     // to any scheme but http and https: see redirectTarget()
        RedirectInsecure,  // from https to http: see redirectTarget()
        BadRedirect,       // to an address that is not one
        HttpStatus,        // the final answer is not 2xx: see head()
        TooLarge,          // the body is (or says it is) larger than maxBytes
        TooSlow,           // fewer than lowSpeedBytes came within lowSpeedMs
        Stalled,           // nothing came within lowSpeedMs
        BrokeOff,          // the connection broke during the body
        Other,             // anything else libcurl reported: see errorString()
    };

    // The final answer's head.
    struct Head {
        int status = 0;
        QByteArray reason;
        QList<std::pair<QByteArray, QByteArray>> headers;  // in the order sent
        QUrl url;                                          // where it came from, after redirects

        // The first value of `name` (any case), or a null array.
        QByteArray header(const QByteArray& name) const;
        // Content-Length, or -1 when absent or not a number.
        qint64 contentLength() const;
        // The body comes in chunks (Transfer-Encoding ending in "chunked"),
        // so it ends with a last chunk of its own.
        bool chunked() const;
    };

    explicit HttpFetch(QObject* parent = nullptr);
    ~HttpFetch() override;

    // Before start().
    void setLimits(const Limits& limits);
    // A request header, e.g. "User-Agent"; set again to replace it.
    void setRawHeader(const QByteArray& name, const QByteArray& value);
    // A PEM file of certificate authorities trusted besides the system's.
    void setExtraCaFile(const QString& path);
    // For a thread without an event loop (libavformat's, in RemuxReader):
    // no signal is posted; waitForNews() takes the transfer's news instead.
    void setBlocking() { m_blocking = true; }

    // Starts the one GET of this object; signals follow on this object's
    // thread: headReceived() (a 2xx answer whose body follows), readyRead()
    // as the body arrives, then finished(). An answer that fails before its
    // body gets only finished().
    void start(const QUrl& url);
    // Drops the transfer at once; no signal follows.
    void cancel() override;
    // Blocking fetches only: waits up to `ms` for news from the transfer and
    // takes it, as the owner's event loop would.
    void waitForNews(int ms);

    bool isFinished() const override { return m_finished; }
    const Head& head() const { return m_head; }
    // Body bytes waiting to be read.
    qint64 bytesAvailable() const override;
    QByteArray read(qint64 maxSize) override;
    // Body bytes taken from the connection so far (read or waiting).
    qint64 bytesReceived() const;

    Cause cause() const { return m_cause; }
    // It ended on a redirect it refuses: to a local resource, from https to
    // http, or to what is not an address (the server sends the player where
    // it must not go, not a glitch).
    bool redirectRefused() const
    {
        return m_cause == Cause::RedirectLocal || m_cause == Cause::RedirectInsecure || m_cause == Cause::BadRedirect;
    }
    // The address whose answer failed (the last of a redirect chain).
    QUrl failedAt() const { return m_failedAt; }
    // The target of a refused redirect.
    QUrl redirectTarget() const { return m_redirectTarget; }
    // TlsFailed because the server's certificate did not verify for its host
    // (not signed by a trusted authority, expired, made for another name),
    // as against a handshake that failed before the check.
    bool certificateRejected() const { return m_certificateRejected; }
    // The cause as the player's failure and its words' arguments; None and
    // Cancelled give NothingToPlay.
    std::pair<Failure, QStringList> failure() const;
    // The cause in words, for the status line; empty for None.
    QString errorString() const override;
    // The answer came whole: with the length its head announced, or to the
    // last chunk of a chunked answer. A live stream has neither: its end is
    // a connection that closed.
    bool completed() const override;

    const Limits& limits() const { return m_limits; }

signals:
    void headReceived();

protected:
    bool event(QEvent* e) override;

private:
    struct Shared;
    class Transfer;

    void takeNews();

    Limits m_limits;
    QList<std::pair<QByteArray, QByteArray>> m_requestHeaders;
    QString m_extraCaFile;
    std::shared_ptr<Shared> m_shared;
    Head m_head;
    bool m_started = false;
    bool m_blocking = false;
    bool m_headSignalled = false;
    bool m_finished = false;
    bool m_cancelled = false;
    Cause m_cause = Cause::None;
    QString m_detail;  // libcurl's words, for TlsFailed and Other
    bool m_certificateRejected = false;
    QUrl m_failedAt;
    QUrl m_redirectTarget;
};

}  // namespace vireon
