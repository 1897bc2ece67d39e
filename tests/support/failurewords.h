#pragma once

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "player/source/failure.h"

namespace vireon::test {

// The failure table's words for `failure` at `where` as a pattern for the
// whole text: an argument "#" stands for a count that timing decides (bytes
// that came before a limit struck), "*" for words a library chose (the TLS
// library's reason), every other argument must be as given.
inline QRegularExpression failureWords(Failure failure, const QUrl& where = {}, const QStringList& args = {})
{
    const QString count = QStringLiteral("ANYCOUNTHERE");
    const QString words = QStringLiteral("ANYWORDSHERE");
    QStringList marked = args;
    for (QString& a : marked) {
        if (a == QLatin1String("#")) a = count;
        if (a == QLatin1String("*")) a = words;
    }
    QString pattern = QRegularExpression::escape(describe(failure, where, marked));
    pattern.replace(count, QStringLiteral("\\d+"));
    pattern.replace(words, QStringLiteral(".+"));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

}  // namespace vireon::test
