#pragma once

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "player/source/failure.h"

namespace vireon::test {

// The failure table's words for `failure` at `where` as a pattern for the
// whole text: an argument "#" stands for a count that timing decides (bytes
// that came before a limit struck), every other argument must be as given.
inline QRegularExpression failureWords(Failure failure, const QUrl& where = {}, const QStringList& args = {})
{
    const QString marker = QStringLiteral("ANYCOUNTHERE");
    QStringList marked = args;
    for (QString& a : marked)
        if (a == QLatin1String("#")) a = marker;
    QString pattern = QRegularExpression::escape(describe(failure, where, marked));
    pattern.replace(marker, QStringLiteral("\\d+"));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

}  // namespace vireon::test
