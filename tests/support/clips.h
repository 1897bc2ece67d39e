#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

namespace vireon::test {

// Renders `seconds` of ffmpeg's moving test picture (`size`, 25 frames/s)
// with a tone (ffmpeg's sine source with `tone`'s options, 440 Hz unless
// said), coded with `codecs` (ffmpeg's arguments) into `format`, as
// `dir`/`name`; returns its bytes, or nothing (with a warning) when ffmpeg
// failed.
QByteArray makeClip(const QString& dir, const QString& name, const QString& size, const QStringList& codecs,
                    const QString& format, int seconds = 3,
                    const QString& tone = QStringLiteral("frequency=440:sample_rate=44100"));

// A transport stream `ts` with the packets of `pid` sent `ms` later by its
// clock (PCR), their time stamps kept: the way a broadcaster's multiplexer
// sends the sound closer to its time than the pictures. Packets between two
// PCRs are timed by their place between them.
QByteArray delayPackets(const QByteArray& ts, int pid, int ms);

// The share of an image that is lit: the test pictures are bright colour
// bars, a cleared picture area is black.
double litShare(const QImage& image);

}  // namespace vireon::test
