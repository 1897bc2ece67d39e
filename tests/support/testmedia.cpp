/*
 * Gives tests their material: a clip, a playlist, a certificate with its key and a refusing port,
 * besides a loop that reads a ByteSource under a time limit. The helpers do not depend on one
 * another. readToEnd() runs the event loop between reads, so sources and servers on the calling
 * thread can make progress.
 */
#include "support/testmedia.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include "player/source/bytesource.h"
#include "support/clips.h"

namespace vireon::test {

QByteArray makeTransportStream(const QString& dir, const QString& name)
{
    return makeClip(dir, name, QStringLiteral("320x240"),
                    {"-c:v", "mpeg2video", "-b:v", "400k", "-c:a", "mp2", "-b:a", "64k"}, QStringLiteral("mpegts"));
}

// Addresses go in as they stand, so one with an ampersand or a quote must come already escaped.
QByteArray asx(const QStringList& refs, const QStringList& entryRefs)
{
    QByteArray out = "<ASX version=\"3.0\">\r\n<Title>Test</Title>\r\n";
    for (const QString& r : refs) out += "  <Entry><Ref href=\"" + r.toUtf8() + "\" /></Entry>\r\n";
    for (const QString& r : entryRefs) out += "  <EntryRef HREF=\"" + r.toUtf8() + "\"/>\r\n";
    return out + "</ASX>\r\n";
}

quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    // The number has to be read while the server still listens; a closed one reports 0.
    return s.serverPort();  // closed again when `s` goes
}

bool makeCertificate(const QString& dir, QSslConfiguration* config, QString* certFile)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty() || !QSslSocket::supportsSsl()) return false;
    const QString cert = dir + QStringLiteral("/cert.pem");
    const QString key = dir + QStringLiteral("/key.pem");
    QProcess make;
    // The key is left unencrypted because it is read below without a passphrase. The address is
    // also given as a subjectAltName, where TLS clients look for it.
    make.start(openssl,
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!make.waitForFinished(30000) || make.exitCode() != 0) return false;
    QFile c(cert);
    QFile k(key);
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly)) return false;
    *config = QSslConfiguration::defaultConfiguration();
    config->setLocalCertificate(QSslCertificate(c.readAll()));
    config->setPrivateKey(QSslKey(k.readAll(), QSsl::Ec));
    // On the serving side this means that clients are not asked for a certificate.
    config->setPeerVerifyMode(QSslSocket::VerifyNone);
    *certFile = cert;
    return true;
}

Outcome readToEnd(ByteSource& reader, int timeoutMs)
{
    Outcome o;
    QElapsedTimer clock;
    clock.start();
    while (!reader.isFinished() && clock.elapsed() < timeoutMs) {
        o.bytes += reader.readAll();
        QTest::qWait(5);
    }
    // Picks up bytes that arrived during the last wait, after which the loop may have ended
    // without another read.
    o.bytes += reader.readAll();
    o.finished = reader.isFinished();
    o.tookMs = clock.elapsed();
    return o;
}

}  // namespace vireon::test
