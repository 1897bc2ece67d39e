#pragma once

#include <QByteArray>
#include <QString>

namespace vireon {

// A file the user put in place, read as untrusted input: only a regular file
// is read (a named pipe, a device or a folder is refused without blocking on
// it), and never more than a fixed number of bytes.
struct LocalFile {
    enum class Status { Read, Missing, Refused };
    Status status = Status::Missing;
    QByteArray bytes;  // Read: the whole file
    QString fault;     // Refused: what is wrong with it, in words ("is a named pipe, not a regular file")
};

LocalFile readLocalFile(const QString& path, qint64 maxBytes);

// "64 KiB", "10 MB": a size limit as it is written in messages.
QString sizeText(qint64 bytes);

// Decodes a file's bytes as UTF-8 (a leading byte-order mark is dropped).
// Returns the fault in words, or an empty string. A UTF-16 or UTF-32 text,
// or one holding NUL bytes, is always refused; bytes that are not valid
// UTF-8 are refused when `strict`, else read as replacement characters.
QString decodeUtf8Text(const QByteArray& bytes, bool strict, QString* text);

// `path` with the home folder written "~" when it lies under it.
QString homeRelativePath(const QString& path);

// Text from a file fit to be echoed in a message: control characters become
// '?', and anything past `maxChars` is cut off with an ellipsis.
QString printableExcerpt(const QString& text, int maxChars = 40);

}  // namespace vireon
