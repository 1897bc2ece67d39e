/*
 * Reads a user's file within a byte limit and turns its bytes into text and messages. The reader
 * reports a missing file apart from a refused one, and hands out bytes only when the whole file
 * fits. The decoder then works on those bytes alone, without touching the file. Faults are phrases
 * without a subject, such as "is larger than 64 KiB", so the caller puts the file's name in front.
 * No state is kept between calls.
 */
#include "catalogue/localfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vireon {
namespace {

QString tooLarge(qint64 maxBytes) { return QStringLiteral("is larger than %1").arg(sizeText(maxBytes)); }

#ifndef Q_OS_WIN
// Call only once S_ISREG has failed: a regular file would fall through to the last, general
// phrase.
QString notRegular(mode_t mode)
{
    if (S_ISFIFO(mode)) return QStringLiteral("is a named pipe, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("is a device, not a regular file");
    if (S_ISDIR(mode)) return QStringLiteral("is a folder, not a regular file");
    if (S_ISSOCK(mode)) return QStringLiteral("is a socket, not a regular file");
    return QStringLiteral("is not a regular file");
}

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Owns one file descriptor, so every return after the open closes it. A failed open's -1 may be
// held and is not closed. Copying is barred because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};
#endif

}  // namespace

LocalFile readLocalFile(const QString& path, qint64 maxBytes)
{
    LocalFile result;
    // Clears the bytes as well, so a read that fails halfway never hands out part of a file.
    auto refuse = [&](const QString& fault) {
        result.status = LocalFile::Status::Refused;
        result.fault = fault;
        result.bytes.clear();
        return result;
    };
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (!info.exists()) return result;
    if (!info.isFile())
        return refuse(info.isDir() ? QStringLiteral("is a folder, not a regular file")
                                   : QStringLiteral("is not a regular file"));
    if (info.size() > maxBytes) return refuse(tooLarge(maxBytes));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return refuse(QStringLiteral("cannot be read: %1").arg(file.errorString()));
    // Asks for one byte past the limit, so a file that grew after the size check is caught by the
    // check below.
    result.bytes = file.read(maxBytes + 1);
#else
    const QByteArray native = QFile::encodeName(path);
    // A first look by name keeps devices from being opened at all (opening
    // some has effects of its own); the check on the open descriptor below
    // is the one that counts, since the name may change hands in between.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        // ENOTDIR means a parent in the path is not a folder. It counts as missing too, leaving
        // the default status and no fault.
        if (errno == ENOENT || errno == ENOTDIR) return result;
        return refuse(QStringLiteral("cannot be read: %1").arg(errnoText(errno)));
    }
    if (!S_ISREG(st.st_mode)) return refuse(notRegular(st.st_mode));

    // O_NONBLOCK: a named pipe put in its place opens at once instead of
    // waiting for a writer; it is then refused by the descriptor's type.
    const Descriptor fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return result;
        return refuse(QStringLiteral("cannot be read: %1").arg(errnoText(errno)));
    }
    if (::fstat(fd.get(), &st) != 0) return refuse(QStringLiteral("cannot be read: %1").arg(errnoText(errno)));
    if (!S_ISREG(st.st_mode)) return refuse(notRegular(st.st_mode));
    if (st.st_size > maxBytes) return refuse(tooLarge(maxBytes));

    // The size is only a hint (the file may grow while it is read): the
    // read itself stops one byte past the limit.
    result.bytes.resize(qsizetype(std::min<qint64>(st.st_size, maxBytes) + 1));
    // The spare byte lets an unchanged file end without growing the buffer: 100 bytes get a buffer
    // of 101, the first read fills 100, and the second returns 0.
    qint64 total = 0;
    for (;;) {
        // A full buffer either holds the byte past the limit, which ends the loop, or grows. From
        // a reported size of 0 and a limit of 65536 it goes 1, 4098, 12292 and so on, capped at
        // 65537.
        if (total == result.bytes.size()) {
            if (total > maxBytes) break;
            result.bytes.resize(qsizetype(std::min<qint64>(total * 2 + 4096, maxBytes + 1)));
        }
        const ssize_t n = ::read(fd.get(), result.bytes.data() + total, size_t(result.bytes.size() - total));
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return refuse(QStringLiteral("cannot be read: %1").arg(errnoText(errno)));
        }
        if (n == 0) break;
        total += n;
    }
    result.bytes.truncate(qsizetype(total));
#endif
    if (result.bytes.size() > maxBytes) return refuse(tooLarge(maxBytes));
    result.status = LocalFile::Status::Read;
    return result;
}

QString sizeText(qint64 bytes)
{
    // Only exact multiples get a unit, so no size is rounded: 10000000 gives "10 MB", 65536 gives
    // "64 KiB" and 1536 stays "1536 bytes".
    if (bytes >= 1000000 && bytes % 1000000 == 0) return QStringLiteral("%1 MB").arg(bytes / 1000000);
    if (bytes >= 1024 && bytes % 1024 == 0) return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// `text` is written only on success; after a fault it keeps its former value.
QString decodeUtf8Text(const QByteArray& bytes, bool strict, QString* text)
{
    QByteArrayView view(bytes);
    // Must precede the UTF-16 test, since the little-endian UTF-32 mark also starts with FF FE.
    // The explicit length 4 keeps the NULs in the pattern.
    if (view.startsWith(QByteArrayView("\xFF\xFE\x00\x00", 4)) ||
        view.startsWith(QByteArrayView("\x00\x00\xFE\xFF", 4)))
        return QStringLiteral("is UTF-32 text; save it as UTF-8");
    if (view.startsWith("\xFF\xFE") || view.startsWith("\xFE\xFF"))
        return QStringLiteral("is UTF-16 text; save it as UTF-8");
    if (view.contains('\0')) return QStringLiteral("is not UTF-8 text (it holds NUL bytes)");
    if (view.startsWith("\xEF\xBB\xBF")) view = view.sliced(3);
    // Stateless makes a sequence cut off at the end an error instead of a remainder held for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(view);
    if (strict && decoder.hasError()) return QStringLiteral("is not valid UTF-8 text");
    *text = std::move(decoded);
    return {};
}

QString homeRelativePath(const QString& path)
{
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString clean = QDir::cleanPath(path);
    if (home.isEmpty() || home == QLatin1String("/")) return clean;
    // The added slash stops a home of /home/ann from matching /home/anna. The home folder itself
    // is returned in full.
    if (clean.startsWith(home + u'/')) return u'~' + clean.mid(home.size());
    return clean;
}

QString printableExcerpt(const QString& text, int maxChars)
{
    QString out = text.size() > maxChars ? text.left(maxChars) : text;
    for (QChar& c : out) {
        if (!c.isPrint() || c.isSurrogate()) c = u'?';
    }
    if (text.size() > maxChars) out += QChar(0x2026);
    return out;
}

}  // namespace vireon
