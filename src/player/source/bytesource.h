#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace vireon {

// The bytes of one stream as they arrive, for a feed to read: the body of an
// HTTP answer (HttpFetch), or a stream put together from many requests.
// Reading is pulled: bytes wait here until read, and a source whose reader
// stops may hold its server back rather than grow.
//
// Lives on the thread that reads it; readyRead() and finished() are emitted
// there. After finished() no more bytes come (those still waiting may be
// read); after cancel() no signal follows.
class ByteSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isFinished() const = 0;
    // Bytes waiting to be read.
    virtual qint64 bytesAvailable() const = 0;
    virtual QByteArray read(qint64 maxSize) = 0;
    QByteArray readAll() { return read(bytesAvailable()); }
    // Drops the transfer at once; no signal follows.
    virtual void cancel() = 0;

    // Once finished: the stream ended because its server said it was whole
    // (an answer of the length it announced, a playlist's end), not because
    // the connection broke off or failed. Only such an end is final for a
    // live stream; after any other, the same address may be asked again.
    virtual bool completed() const = 0;
    // Once finished: why, in words, for the status line; empty when it
    // completed.
    virtual QString errorString() const = 0;
    // A transport stream whose clock already runs on where its parts' clocks
    // break (see TsTimeline): the feed need not mend it again.
    virtual bool keepsOneClock() const { return false; }

signals:
    void readyRead();
    void finished();
};

}  // namespace vireon
