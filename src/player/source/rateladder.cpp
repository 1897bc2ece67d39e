#include "player/source/rateladder.h"

#include <algorithm>

namespace vireon::ladder {

int step(const QList<qint64>& rungs, qint64 now, const QList<Download>& recent)
{
    if (recent.isEmpty()) return -1;
    const auto share = [](const Download& d) { return d.mediaMs > 0 ? double(d.ms) / double(d.mediaMs) : 0.0; };
    const auto rate = [](const Download& d) { return double(d.bytes) * 8000.0 / double(std::max<qint64>(d.ms, 1)); };

    const Download& last = recent.last();
    const bool behind =
        share(last) > 1.0 || (recent.size() >= 2 && share(last) > 0.75 && share(recent[recent.size() - 2]) > 0.75);
    if (behind) {
        int down = -1;
        for (int i = 0; i < rungs.size(); ++i)
            if (rungs[i] < now && double(rungs[i]) <= 0.7 * rate(last)) down = i;
        for (int i = 0; i < rungs.size() && down < 0; ++i)
            if (rungs[i] < now) down = i;  // the lowest
        return down;
    }
    int up = -1;
    for (int i = 0; i < rungs.size() && up < 0; ++i)
        if (rungs[i] > now) up = i;
    if (up < 0 || recent.size() < kRecent) return -1;
    for (qsizetype k = recent.size() - kRecent; k < recent.size(); ++k)
        if (share(recent[k]) >= 1.0 / 3 || rate(recent[k]) < 1.5 * double(rungs[up])) return -1;
    return up;
}

std::optional<Download> tooSlow(qint64 got, qint64 whole, qint64 ms, qint64 mediaMs, qint64 bandwidth)
{
    if (ms < kProbeMs || got <= 0 || mediaMs <= 0) return std::nullopt;
    if (whole <= 0) whole = bandwidth * mediaMs / 8000;
    if (whole <= got || ms * whole <= got * mediaMs * kProbeSlowPercent / 100) return std::nullopt;
    return Download{whole, ms * whole / got, mediaMs};  // weighed as the whole segment would be at this pace
}

}  // namespace vireon::ladder
