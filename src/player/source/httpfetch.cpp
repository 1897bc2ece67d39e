#include "player/source/httpfetch.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vireon {

namespace {

// QT_LOGGING_RULES="vireon.fetch.debug=true" shows how each fetch ended.
Q_LOGGING_CATEGORY(lcFetch, "vireon.fetch", QtInfoMsg)

using Clock = std::chrono::steady_clock;

// A request sent over a kept connection that brings no answer within this
// long is sent again over a new one.
constexpr int kKeptAnswerMs = 2500;

// The transfer's news for its owner: one event at a time is on its way.
const QEvent::Type kNews = QEvent::Type(QEvent::registerEventType());

QString seconds(int ms) { return QString::number((ms + 999) / 1000); }

bool isWebScheme(const QString& scheme) { return scheme == QLatin1String("http") || scheme == QLatin1String("https"); }

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void initCurlOnce()
{
    // Never cleaned up: transfers that were let go may still be ending on
    // their threads when the program exits.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What every transfer shares, each on its own thread: the connections
// libcurl keeps open after a whole answer (so the next request to that
// server, an HLS playlist's reload or its next segment, needs no new TCP and
// TLS handshake), the TLS sessions, and the names looked up. libcurl takes a
// kept connection only for the same scheme, host, port and TLS settings
// (certificate authorities included), and keeps at most CURLOPT_MAXCONNECTS
// (5) idle, none for longer than two minutes. Made once and never freed,
// like libcurl itself.
class SharedCache {
public:
    static CURLSH* handle()
    {
        static SharedCache* cache = new SharedCache;
        return cache->m_share;
    }

private:
    SharedCache() : m_share(curl_share_init())
    {
        if (!m_share) return;
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
            curl_share_setopt(m_share, CURLSHOPT_SHARE, d);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<SharedCache*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<SharedCache*>(self)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) { return m_mutexes[size_t(data) % m_mutexes.size()]; }

    CURLSH* m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_mutexes;
};

}  // namespace

// What the owner and the transfer's thread share; every field under `mutex`.
struct HttpFetch::Shared {
    std::mutex mutex;
    HttpFetch* owner = nullptr;  // null once the owner has let go: then nothing is posted
    bool notifyPending = false;
    CURLM* multi = nullptr;  // for waking the transfer; null once it is gone
    qint64 bufferBytes = 0;
    bool blocking = false;             // the owner waits for news instead of an event
    std::condition_variable newsCame;  // for a blocking owner

    // From the owner.
    bool cancel = false;
    bool resume = false;

    // From the transfer.
    bool paused = false;     // the buffer was full; the transfer waits for resume
    bool headReady = false;  // a 2xx head whose body follows
    bool headKnown = false;  // `head` holds the final answer's head
    Head head;
    QList<QByteArray> chunks;  // the unread body, in order
    qsizetype frontRead = 0;   // of chunks.first(), already read
    qint64 available = 0;
    qint64 received = 0;
    bool fresh = false;  // bytes came since the owner last looked
    bool ended = false;
    Cause cause = Cause::None;
    QString detail;
    bool certificateRejected = false;
    QUrl failedAt;
    QUrl redirectTarget;

    // Tells the owner there is news, unless it has already been told.
    void notify()
    {
        if (blocking) {
            newsCame.notify_all();
            return;
        }
        if (!owner || notifyPending) return;
        notifyPending = true;
        QCoreApplication::postEvent(owner, new QEvent(kNews));
    }

    // Wakes the transfer from its wait for the network.
    void wake()
    {
        if (multi) curl_multi_wakeup(multi);
    }
};

// One fetch's transfer, on a thread of its own: its own libcurl multi handle
// with one easy handle, redirects followed here (never by libcurl), every
// limit checked here or in libcurl's callbacks.
class HttpFetch::Transfer {
public:
    Transfer(std::shared_ptr<Shared> shared, const QUrl& url, const Limits& limits,
             const QList<std::pair<QByteArray, QByteArray>>& headers, const QString& extraCaFile)
        : m_shared(std::move(shared)), m_url(url), m_limits(limits), m_extraCaFile(extraCaFile.toLocal8Bit())
    {
        static_assert(kHeaderBytesCeiling <= CURL_MAX_HTTP_HEADER);
        m_limits.maxHeaderBytes = std::clamp(m_limits.maxHeaderBytes, 0, kHeaderBytesCeiling);
        for (const auto& [name, value] : headers)
            m_headerList = curl_slist_append(m_headerList, QByteArray(name + ": " + value).constData());
    }

    ~Transfer()
    {
        if (m_easy) {
            if (m_multi) curl_multi_remove_handle(m_multi, m_easy);
            curl_easy_cleanup(m_easy);
        }
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->multi = nullptr;
        }
        if (m_multi) curl_multi_cleanup(m_multi);
        curl_slist_free_all(m_headerList);
    }

    void run()
    {
        m_multi = curl_multi_init();
        m_easy = curl_easy_init();
        if (!m_multi || !m_easy) {
            end(Cause::Other, QStringLiteral("libcurl could not start a transfer"));
            return;
        }
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->multi = m_multi;
        }
        configure();
        const Clock::time_point headDeadline = Clock::now() + std::chrono::milliseconds(m_limits.headTimeoutMs);
        ask(m_url);
        for (;;) {
            bool cancel = false;
            bool resume = false;
            {
                std::lock_guard lock(m_shared->mutex);
                cancel = m_shared->cancel;
                resume = std::exchange(m_shared->resume, false);
            }
            if (cancel) return;
            if (resume && m_paused) {
                m_paused = false;
                restartWindow();
                curl_easy_pause(m_easy, CURLPAUSE_CONT);  // may hand over the held bytes at once
            }

            int running = 0;
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                const CURLcode result = msg->data.result;
                if (m_stop == Cause::None && m_redirectTo.isValid()) {
                    curl_multi_remove_handle(m_multi, m_easy);
                    m_url = std::exchange(m_redirectTo, QUrl());
                    newAnswer();
                    m_interim = 0;
                    m_headBytes = 0;
                    ask(m_url);
                    continue;
                }
                // The handshake went through to the certificate check, and
                // the certificate did not verify for the host.
                m_certificateRejected = m_stop == Cause::None && result == CURLE_PEER_FAILED_VERIFICATION;
                end(m_stop != Cause::None ? m_stop : causeOf(result), detailOf(result));
                return;
            }

            const Clock::time_point now = Clock::now();
            int waitMs = 1000;
            if (!m_headDone && !m_freshTried && m_headBytes == 0) {
                // A kept connection the server no longer answers on (it
                // kept it open, and then read no request from it): the
                // request once more, over a new connection.
                const Clock::time_point giveUpAt = m_askedAt + std::chrono::milliseconds(kKeptAnswerMs);
                long made = -1;
                if (now >= giveUpAt && curl_easy_getinfo(m_easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK &&
                    made == 0) {
                    qCDebug(lcFetch) << m_url.toString(QUrl::RemoveUserInfo)
                                     << "no answer on a kept connection; asked again on a new one";
                    m_freshTried = true;
                    curl_multi_remove_handle(m_multi, m_easy);
                    curl_easy_setopt(m_easy, CURLOPT_FRESH_CONNECT, 1L);
                    newAnswer();
                    ask(m_url);
                    continue;
                }
                if (now < giveUpAt) waitMs = std::min<qint64>(waitMs, msUntil(now, giveUpAt));
            }
            if (!m_headDone) {
                if (now >= headDeadline) {
                    // Header lines kept coming without an end, or the
                    // server fell silent: two different servers, two causes.
                    const bool sending = m_anyLine && now - m_lastLine < std::chrono::seconds(1);
                    end(sending ? Cause::HeadIncomplete : Cause::NoAnswer);
                    return;
                }
                waitMs = std::min<qint64>(waitMs, msUntil(now, headDeadline));
            } else if (m_limits.lowSpeedBytes > 0 && !m_paused) {
                const Clock::time_point windowEnd = m_windowStart + std::chrono::milliseconds(m_limits.lowSpeedMs);
                if (now >= windowEnd) {
                    const qint64 got = m_received - m_windowFrom;
                    if (got < m_limits.lowSpeedBytes) {
                        end(got == 0 ? Cause::Stalled : Cause::TooSlow, QString::number(got));
                        return;
                    }
                    restartWindow();
                } else {
                    waitMs = std::min<qint64>(waitMs, msUntil(now, windowEnd));
                }
            }
            curl_multi_poll(m_multi, nullptr, 0, std::max(waitMs, 1), nullptr);
        }
    }

private:
    static qint64 msUntil(Clock::time_point now, Clock::time_point then)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count() + 1;
    }

    void configure()
    {
        CURL* e = m_easy;
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed in ask(), after the checks
        curl_easy_setopt(e, CURLOPT_PROXY, "");           // not even from the environment
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // nothing can grow on the way in
        curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(m_limits.connectTimeoutMs));
        // Letting go of a transfer that is still looking up its host must
        // not wait for the lookup.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_error);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        if (m_headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);
        // The bundle file gives way to the extra one; the system's
        // certificate directory stays in use beside it.
        if (!m_extraCaFile.isEmpty()) curl_easy_setopt(e, CURLOPT_CAINFO, m_extraCaFile.constData());
        if (CURLSH* share = SharedCache::handle()) curl_easy_setopt(e, CURLOPT_SHARE, share);
    }

    void ask(const QUrl& url)
    {
        m_askedAt = Clock::now();
        m_error[0] = '\0';
        curl_easy_setopt(m_easy, CURLOPT_URL, url.toEncoded().constData());
        curl_multi_add_handle(m_multi, m_easy);
    }

    void newAnswer()
    {
        m_status = 0;
        m_reason.clear();
        m_fields.clear();
        m_lines = 0;
    }

    void restartWindow()
    {
        m_windowStart = Clock::now();
        m_windowFrom = m_received;
    }

    // From a callback: ends the transfer with `cause`. libcurl then reports
    // a write error, which the cause set here overrides.
    size_t stop(Cause cause, const QUrl& target = {})
    {
        m_stop = cause;
        m_stopTarget = target;
        return 0;
    }

    static size_t onHeaderLine(char* data, size_t size, size_t count, void* self)
    {
        // A copy: nothing kept from it may point into libcurl's buffer.
        return static_cast<Transfer*>(self)->headerLine(QByteArray(data, qsizetype(size * count)));
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        return static_cast<Transfer*>(self)->body(data, size * count);
    }

    // libcurl hands over one whole line at a time, 1xx answers and
    // trailers included.
    size_t headerLine(const QByteArray& line)
    {
        const size_t length = size_t(line.size());
        m_headBytes += line.size();
        if (m_headBytes > m_limits.maxHeaderBytes) return stop(Cause::HeaderTooLarge);
        const QByteArray text = line.trimmed();
        if (m_headDone) {  // a trailer after a chunked body: only counted
            if (!text.isEmpty() && ++m_lines > m_limits.maxHeaderLines) return stop(Cause::HeaderLinesTooMany);
            return length;
        }
        if (text.isEmpty()) {
            if (m_status >= 100 && m_status < 200) {
                if (++m_interim > m_limits.maxInterim) return stop(Cause::InterimTooMany);
                newAnswer();
                return length;
            }
            return endOfHead(length);
        }
        m_anyLine = true;
        m_lastLine = Clock::now();
        if (++m_lines > m_limits.maxHeaderLines) return stop(Cause::HeaderLinesTooMany);
        if (m_status == 0) {
            // "HTTP/1.1 200 OK": libcurl has checked the form already.
            const qsizetype space = text.indexOf(' ');
            bool ok = false;
            m_status = space < 0 ? 0 : text.mid(space + 1, 3).toInt(&ok);
            if (!ok || m_status < 100 || m_status > 999) return stop(Cause::NotHttp);
            m_reason = text.mid(space + 5).trimmed();
        } else if ((line.startsWith(' ') || line.startsWith('\t')) && !m_fields.isEmpty()) {
            m_fields.last().second += ' ' + text;  // a folded line goes on the one before
        } else {
            const qsizetype colon = text.indexOf(':');
            if (colon <= 0) return length;  // not a field: ignored, as browsers do
            m_fields.append({text.left(colon).trimmed(), text.mid(colon + 1).trimmed()});
        }
        return length;
    }

    size_t endOfHead(size_t length)
    {
        Head head;
        head.status = m_status;
        head.reason = m_reason;
        head.headers = m_fields;
        head.url = m_url;
        const QByteArray location = head.header("Location");
        if (isRedirect(m_status) && !location.isEmpty()) {
            const QUrl target = m_url.resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
            const QString scheme = target.scheme().toLower();
            if (!target.isValid() || scheme.isEmpty()) return stop(Cause::BadRedirect, target);
            if (!isWebScheme(scheme)) return stop(Cause::RedirectLocal, target);
            if (m_url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
                return stop(Cause::RedirectInsecure, target);
            if (target.host().isEmpty()) return stop(Cause::BadRedirect, target);
            if (m_redirects >= m_limits.maxRedirects) return stop(Cause::RedirectsTooMany, target);
            ++m_redirects;
            m_redirectTo = target;
            return 0;  // its body is of no use: on to the target
        }
        m_headDone = true;
        const bool ok = m_status >= 200 && m_status < 300;
        const bool tooLarge = m_limits.maxBytes > 0 && head.contentLength() > m_limits.maxBytes;
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->head = head;
            m_shared->headKnown = true;
            if (ok && !tooLarge) {
                m_shared->headReady = true;
                m_shared->notify();
            }
        }
        if (!ok) return stop(Cause::HttpStatus);
        if (tooLarge) return stop(Cause::TooLarge);
        restartWindow();
        return length;
    }

    size_t body(const char* data, size_t length)
    {
        // Body bytes before a final head: the rest of a "101" answer, which
        // was never asked for.
        if (!m_headDone) return stop(Cause::NotHttp);
        if (m_limits.maxBytes > 0 && m_received + qint64(length) > m_limits.maxBytes) return stop(Cause::TooLarge);
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->available >= m_shared->bufferBytes) {
            // libcurl keeps these bytes and hands them over again once the
            // transfer is resumed.
            m_shared->paused = true;
            m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        m_shared->chunks.append(QByteArray(data, qsizetype(length)));
        m_shared->available += qint64(length);
        m_received += qint64(length);
        m_shared->received = m_received;
        m_shared->fresh = true;
        m_shared->notify();
        return length;
    }

    Cause causeOf(CURLcode result) const
    {
        switch (result) {
        case CURLE_OK:
            return m_headDone ? Cause::None : Cause::ClosedWithoutAnswer;
        case CURLE_COULDNT_RESOLVE_HOST:
            return Cause::HostNotFound;
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &osError);
            return osError == ECONNREFUSED ? Cause::Refused : Cause::Other;
        }
        case CURLE_OPERATION_TIMEDOUT:
            return Cause::ConnectTimeout;  // the only time limit libcurl keeps here
        case CURLE_GOT_NOTHING:
            return Cause::ClosedWithoutAnswer;
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked: this is an HTTP/0.9 answer, or none
        case CURLE_WEIRD_SERVER_REPLY:
            return Cause::NotHttp;
        case CURLE_OUT_OF_MEMORY:
            // One header line longer than libcurl takes (CURL_MAX_HTTP_HEADER).
            return m_headDone ? Cause::Other : Cause::HeaderTooLarge;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return m_headDone ? Cause::BrokeOff : Cause::ClosedWithoutAnswer;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED:
            return Cause::TlsFailed;
        default:
            return Cause::Other;
        }
    }

    QString detailOf(CURLcode result) const
    {
        const QString words = QString::fromUtf8(m_error).trimmed();
        return words.isEmpty() ? QString::fromUtf8(curl_easy_strerror(result)) : words;
    }

    void end(Cause cause, const QString& detail = {})
    {
        qCDebug(lcFetch) << m_url.toString(QUrl::RemoveUserInfo) << "ended:" << int(cause) << detail;
        std::lock_guard lock(m_shared->mutex);
        m_shared->ended = true;
        m_shared->cause = cause;
        m_shared->detail = detail;
        m_shared->certificateRejected = m_certificateRejected;
        m_shared->failedAt = m_url;
        m_shared->redirectTarget = m_stopTarget;
        m_shared->notify();
    }

    std::shared_ptr<Shared> m_shared;
    QUrl m_url;  // asked for now
    Limits m_limits;
    QByteArray m_extraCaFile;
    curl_slist* m_headerList = nullptr;
    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    char m_error[CURL_ERROR_SIZE] = {};
    int m_redirects = 0;
    Clock::time_point m_askedAt;  // the current request
    bool m_freshTried = false;    // asked again over a new connection
    int m_interim = 0;            // of the current request
    bool m_anyLine = false;  // a header line came, from any request of the chain
    Clock::time_point m_lastLine;
    // The answer being read.
    int m_status = 0;
    QByteArray m_reason;
    QList<std::pair<QByteArray, QByteArray>> m_fields;
    int m_lines = 0;
    qint64 m_headBytes = 0;  // of this request's heads, interim answers included
    bool m_headDone = false;
    QUrl m_redirectTo;
    Cause m_stop = Cause::None;
    QUrl m_stopTarget;
    bool m_certificateRejected = false;
    // The body.
    qint64 m_received = 0;
    bool m_paused = false;
    Clock::time_point m_windowStart;
    qint64 m_windowFrom = 0;
};

QByteArray HttpFetch::Head::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

qint64 HttpFetch::Head::contentLength() const
{
    const QByteArray v = header("Content-Length");
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

bool HttpFetch::Head::chunked() const
{
    const QList<QByteArray> codings = header("Transfer-Encoding").split(',');
    return codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0;
}

HttpFetch::HttpFetch(QObject* parent) : ByteSource(parent) {}

HttpFetch::~HttpFetch() { cancel(); }

void HttpFetch::setLimits(const Limits& limits) { m_limits = limits; }

void HttpFetch::setRawHeader(const QByteArray& name, const QByteArray& value)
{
    for (auto& [n, v] : m_requestHeaders)
        if (n.compare(name, Qt::CaseInsensitive) == 0) {
            v = value;
            return;
        }
    m_requestHeaders.append({name, value});
}

void HttpFetch::setExtraCaFile(const QString& path) { m_extraCaFile = path; }

void HttpFetch::start(const QUrl& url)
{
    if (m_started) {
        qCWarning(lcFetch) << "an HttpFetch fetches once; start() again is ignored";
        return;
    }
    m_started = true;
    m_shared = std::make_shared<Shared>();
    m_shared->owner = this;
    m_shared->bufferBytes = std::max<qint64>(m_limits.bufferBytes, 1);
    m_shared->blocking = m_blocking;

    auto failNow = [this, url](Cause cause, const QString& detail) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->ended = true;
        m_shared->cause = cause;
        m_shared->detail = detail;
        m_shared->failedAt = url;
        m_shared->notify();
    };
    if (!url.isValid() || !isWebScheme(url.scheme().toLower()) || url.host().isEmpty()) {
        failNow(Cause::BadAddress, url.toString());
        return;
    }
    initCurlOnce();
    auto transfer = std::make_unique<Transfer>(m_shared, url, m_limits, m_requestHeaders, m_extraCaFile);
    try {
        // Let go at once: the thread ends by itself once the transfer has
        // ended or been cancelled, and no one ever waits for it.
        std::thread([t = std::move(transfer)] { t->run(); }).detach();
    } catch (const std::system_error& e) {
        failNow(Cause::Other, QString::fromLocal8Bit(e.what()));
    }
}

void HttpFetch::cancel()
{
    if (m_cancelled) return;
    m_cancelled = true;
    if (!m_finished) m_cause = Cause::Cancelled;
    if (!m_shared) return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
    m_shared->cancel = true;
    m_shared->wake();
}

void HttpFetch::waitForNews(int ms)
{
    if (!m_shared || m_cancelled || m_finished) return;
    {
        std::unique_lock lock(m_shared->mutex);
        Shared& s = *m_shared;
        s.newsCame.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return s.fresh || s.ended || (s.headReady && !m_headSignalled); });
    }
    takeNews();
}

qint64 HttpFetch::bytesAvailable() const
{
    if (!m_shared) return 0;
    std::lock_guard lock(m_shared->mutex);
    return m_shared->available;
}

qint64 HttpFetch::bytesReceived() const
{
    if (!m_shared) return 0;
    std::lock_guard lock(m_shared->mutex);
    return m_shared->received;
}

QByteArray HttpFetch::read(qint64 maxSize)
{
    if (!m_shared || maxSize <= 0) return {};
    QByteArray out;
    std::lock_guard lock(m_shared->mutex);
    Shared& s = *m_shared;
    out.reserve(qsizetype(std::min(maxSize, s.available)));
    while (!s.chunks.isEmpty() && out.size() < maxSize) {
        const QByteArray& front = s.chunks.first();
        const qsizetype n = qsizetype(std::min<qint64>(front.size() - s.frontRead, maxSize - out.size()));
        out.append(front.constData() + s.frontRead, n);
        s.frontRead += n;
        if (s.frontRead == front.size()) {
            s.chunks.removeFirst();
            s.frontRead = 0;
        }
    }
    s.available -= out.size();
    // Resume with room for more than one piece, so a reader that keeps up
    // does not pause the transfer at every read.
    if (s.paused && s.available <= s.bufferBytes / 2) {
        s.paused = false;
        s.resume = true;
        s.wake();
    }
    return out;
}

bool HttpFetch::completed() const
{
    if (!m_finished || m_cause != Cause::None) return false;
    // libcurl holds a chunked answer to its last chunk: closed before it,
    // the answer broke off.
    if (m_head.chunked()) return true;
    return m_head.contentLength() >= 0 && bytesReceived() >= m_head.contentLength();
}

bool HttpFetch::event(QEvent* e)
{
    if (e->type() != kNews) return QObject::event(e);
    takeNews();
    return true;
}

void HttpFetch::takeNews()
{
    if (m_cancelled || !m_shared) return;
    bool headNow = false;
    bool dataNow = false;
    bool endNow = false;
    Cause cause = Cause::None;
    {
        std::lock_guard lock(m_shared->mutex);
        Shared& s = *m_shared;
        s.notifyPending = false;
        if (s.headReady && !m_headSignalled) {
            m_head = s.head;
            m_headSignalled = true;
            headNow = true;
        }
        dataNow = std::exchange(s.fresh, false);
        if (s.ended && !m_finished) {
            if (s.headKnown) m_head = s.head;
            cause = s.cause;
            m_detail = s.detail;
            m_certificateRejected = s.certificateRejected;
            m_failedAt = s.failedAt;
            m_redirectTarget = s.redirectTarget;
            endNow = true;
        }
    }
    const QPointer<HttpFetch> self(this);
    if (headNow) {
        emit headReceived();
        if (!self || m_cancelled) return;
    }
    if (dataNow) {
        emit readyRead();
        if (!self || m_cancelled) return;
    }
    if (endNow) {
        m_finished = true;
        m_cause = cause;
        emit finished();
    }
}

std::pair<Failure, QStringList> HttpFetch::failure() const
{
    const Limits& l = m_limits;
    switch (m_cause) {
    case Cause::None:
    case Cause::Cancelled:
        return {Failure::NothingToPlay, {}};
    case Cause::BadAddress:
        return {Failure::OtherNetworkError, {tr("not an http or https address: %1").arg(m_detail)}};
    case Cause::HostNotFound:
        return {Failure::HostNotFound, {}};
    case Cause::Refused:
        return {Failure::Refused, {}};
    case Cause::ConnectTimeout:
        return {Failure::NoAnswerWithin, {seconds(l.connectTimeoutMs)}};
    case Cause::NoAnswer:
        return {Failure::NoAnswerWithin, {seconds(l.headTimeoutMs)}};
    case Cause::ClosedWithoutAnswer:
        return {Failure::ClosedWithoutAnswer, {}};
    case Cause::NotHttp:
        return {Failure::NotHttp, {}};
    case Cause::TlsFailed:
        if (m_certificateRejected) return {Failure::CertificateNotTrusted, {}};
        return {Failure::NoSecureConnection, {m_detail}};
    case Cause::HeaderLinesTooMany:
        return {Failure::HeaderLinesTooMany, {QString::number(l.maxHeaderLines)}};
    case Cause::HeaderTooLarge:
        return {Failure::HeaderTooLarge, {QString::number(l.maxHeaderBytes / 1024)}};
    case Cause::InterimTooMany:
        return {Failure::InterimTooMany, {QString::number(l.maxInterim)}};
    case Cause::HeadIncomplete:
        return {Failure::HeadIncomplete, {seconds(l.headTimeoutMs)}};
    case Cause::RedirectsTooMany:
        return {Failure::RedirectsTooMany, {QString::number(l.maxRedirects)}};
    case Cause::RedirectLocal:
        return {Failure::LocalResource, {}};
    case Cause::RedirectInsecure:
        return {Failure::RedirectInsecure, {}};
    case Cause::BadRedirect:
        return {Failure::OtherNetworkError,
                {tr("%1 redirected the player to an address that is not valid").arg(m_failedAt.host())}};
    case Cause::HttpStatus:
        return {Failure::HttpStatus, {QString::number(m_head.status), QString::fromLatin1(m_head.reason)}};
    case Cause::TooLarge:
        return {Failure::AnswerTooLarge, {QString::number(l.maxBytes / 1024)}};
    case Cause::TooSlow:
        return {Failure::TooSlow, {m_detail, seconds(l.lowSpeedMs)}};
    case Cause::Stalled:
        return {Failure::Stalled, {seconds(l.lowSpeedMs)}};
    case Cause::BrokeOff:
        return {Failure::BrokeOff, {}};
    case Cause::Other:
        return {Failure::OtherNetworkError, {m_detail}};
    }
    return {Failure::OtherNetworkError, {m_detail}};
}

QString HttpFetch::errorString() const
{
    if (m_cause == Cause::None) return {};
    if (m_cause == Cause::Cancelled) return tr("cancelled");
    const auto [what, args] = failure();
    return describe(what, m_failedAt, args);
}

}  // namespace vireon
