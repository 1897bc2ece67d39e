/*
 * Keeps the largest gap between timer firings, measured on a clock that start() sets back to zero.
 */
#include "support/eventloopwatch.h"

namespace vireon::test {

EventLoopWatch::EventLoopWatch(int intervalMs, QObject* parent) : QObject(parent)
{
    m_timer.setInterval(intervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.nsecsElapsed();
        m_longestNs = std::max(m_longestNs, now - m_lastNs);
        m_lastNs = now;
    });
}

void EventLoopWatch::start()
{
    m_longestNs = 0;
    m_clock.start();
    m_lastNs = 0;
    m_timer.start();
}

void EventLoopWatch::stop()
{
    m_timer.stop();
    const qint64 now = m_clock.nsecsElapsed();
    // A stall just before stop() had no firing to record it, so the time since the last one counts
    // too.
    m_longestNs = std::max(m_longestNs, now - m_lastNs);
}

}  // namespace vireon::test
