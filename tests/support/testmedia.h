#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

namespace vireon {
class ByteSource;
}

namespace vireon::test {

// The usual test clip (support/clips.h): 320x240 MPEG-2 video and MP2 sound in an MPEG-TS.
QByteArray makeTransportStream(const QString& dir, const QString& name);

// A Windows Media playlist: an Entry for each of `refs`, an EntryRef for
// each of `entryRefs`.
QByteArray asx(const QStringList& refs, const QStringList& entryRefs = {});

// A local port nothing listens on.
quint16 closedPort();

// What a reader passed on until it finished (or the time ran out).
struct Outcome {
    QByteArray bytes;
    bool finished = false;
    qint64 tookMs = 0;
};
Outcome readToEnd(ByteSource& reader, int timeoutMs);

// A certificate and key for 127.0.0.1, made for this run in `dir` with
// openssl: `config` serves with it, `certFile` is the certificate to trust.
// False when openssl or Qt's TLS is missing.
bool makeCertificate(const QString& dir, QSslConfiguration* config, QString* certFile);

}  // namespace vireon::test
