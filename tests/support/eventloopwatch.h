#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace vireon::test {

// Measures the longest gap between two turns of the GUI thread's event loop
// while it runs: a timer fires every few milliseconds and the largest interval
// between two firings is the longest stall.
class EventLoopWatch : public QObject {
    Q_OBJECT
public:
    explicit EventLoopWatch(int intervalMs = 5, QObject* parent = nullptr);
    void start();
    void stop();
    qint64 longestGapMs() const { return m_longestNs / 1000000; }
    double longestGapMsExact() const { return double(m_longestNs) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_longestNs = 0;
};

}  // namespace vireon::test
