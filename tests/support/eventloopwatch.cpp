#include "support/eventloopwatch.h"

namespace vireon::test {

EventLoopWatch::EventLoopWatch(int intervalMs, QObject* parent) : QObject(parent)
{
    m_timer.setInterval(intervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    });
}

void EventLoopWatch::start()
{
    m_longest = 0;
    m_clock.start();
    m_last = 0;
    m_timer.start();
}

void EventLoopWatch::stop()
{
    m_timer.stop();
    const qint64 now = m_clock.elapsed();
    m_longest = std::max(m_longest, now - m_last);
}

}  // namespace vireon::test
