#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vireon::test {

// Three seconds of ffmpeg's test picture (`size`, 25 frames a second) and a
// tone, encoded with `codecs` into `format`, written to dir/name; the bytes,
// or empty (with a warning) when ffmpeg failed.
QByteArray makeClip(const QString& dir, const QString& name, const QString& size, const QStringList& codecs,
                    const QString& format);
// The usual test clip: 320x240 MPEG-2 video and MP2 sound in an MPEG-TS.
QByteArray makeTransportStream(const QString& dir, const QString& name);

// A Windows Media playlist: an Entry for each of `refs`, an EntryRef for
// each of `entryRefs`.
QByteArray asx(const QStringList& refs, const QStringList& entryRefs = {});

// A local port nothing listens on.
quint16 closedPort();

}  // namespace vireon::test
