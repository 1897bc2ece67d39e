#pragma once

#include <QByteArray>
#include <algorithm>
#include <deque>
#include <vector>

namespace vireon {

// Measures a fed stream: how much of its time has been passed on to the
// player, by its clock references (PCR), so that the player's own clock
// tells what it holds ahead of the picture (the reserve that carries the
// picture through a stall of the network); the stream's own bit rate; and
// how fast it arrives. A stream without clock references has its rate
// taken from how it arrived, once a few seconds have come.
//
// Every figure is -1 while it is not known.
class ReserveMeter {
public:
    // What a stream is, as far as its time can be read here: an MPEG
    // transport stream (clock references and presentation times), an MPEG
    // program stream (system clock references and presentation times), an
    // ASF stream (each data packet's send time and its payloads'
    // presentation times), or something else, whose time is not read.
    enum class Format { TransportStream, ProgramStream, Asf, Other };
    // The format of a stream that begins with `head`.
    static Format formatOf(const QByteArray& head);

    explicit ReserveMeter(Format format);

    // `bytes` were passed on to the player, after those before.
    void passedOn(const QByteArray& bytes);
    // `bytes` came from the network at `nowMs` (any steady clock).
    void arrived(qint64 bytes, qint64 nowMs);

    // Stream time in ms from the first clock reference passed on to the
    // newest: where the stream the player has been given ends, on the
    // player's own clock (which starts at that first reference). -1 for a
    // stream without clock references, and once the clock jumped.
    // Transport streams only.
    qint64 passedOnMs() const;
    // Stream time passed on so far (ms), by the steps its clock made forward,
    // or further, by those of the latest presentation time of any of its
    // elementary streams: a clock that starts again, or jumps (forward by
    // more than a second), adds nothing there, so this keeps counting where
    // passedOnMs() cannot; a clock that stands still (or only goes back) for
    // many references in a row counts a tenth of a second, the longest a
    // clock may step, for each; and pictures or sound timed far ahead of a
    // clock that crawls count as the time they take to show. What the player
    // is handed ahead of its clock it holds until then. 0 without time stamps.
    qint64 clockRunMs() const { return std::max(m_clockRun, m_unitRun) / 90; }
    // The stream's own rate (by its clock), bits per second.
    qint64 streamBitrate() const;
    // How fast bytes came over the last seconds, bits per second.
    qint64 arrivalBitrate(qint64 nowMs) const;

    qint64 passedOnBytes() const { return m_passedOn; }

    // How long the rates are averaged over.
    static constexpr qint64 kWindowMs = 8000;

private:
    struct Mark {
        qint64 offset;  // in what was passed on
        qint64 clock;   // 90 kHz, unwrapped
    };
    struct Arrival {
        qint64 atMs;
        qint64 total;
    };
    void scanPackets();
    // Passes over what is left of a unit being skipped (m_skip), from `at`
    // in m_partial; false while some of it has not come.
    bool skipped(qsizetype& at, qsizetype size);
    // The first `bytes` of m_partial have been read.
    void consumed(qsizetype bytes);
    void scanProgramStream();
    void scanAsf();
    // Reads one ASF data packet of m_asfPacket bytes, at `offset`.
    void readAsfPacket(qint64 offset, const uchar* p);
    // A clock reference at `offset`, in 1/90000 s.
    void addClock(qint64 offset, qint64 clock);
    // The presentation time of a unit of elementary stream `stream`.
    void addPresentation(int stream, qint64 pts);

    Format m_format;
    qint64 m_wrap;  // where the stream's times start again from 0, in 1/90000 s
    qint64 m_passedOn = 0;
    QByteArray m_partial;  // of a packet, unit or object, while scanning
    qint64 m_partialAt = 0;
    qint64 m_skip = 0;  // of a program stream's unit, or an ASF object, still to come
    // Where an ASF stream is: before its header, just after one, among
    // its data packets, among the objects after them, or past what can be
    // read.
    enum class AsfPart { Header, AfterHeader, Packets, Objects, Lost };
    AsfPart m_asfPart = AsfPart::Header;
    int m_asfPacket = 0;    // bytes, from the header
    qint64 m_asfLeft = -1;  // bytes of packets the data object holds yet; -1: no end given
    int m_pcrPid = -1;
    qint64 m_lastClock = -1;
    qint64 m_firstClock = -1;
    bool m_clockJumped = false;
    qint64 m_clockRun = 0;  // ticks
    int m_stepsNotRun = 0;  // references in a row that did not step forward
    // An elementary stream's presentation times: the latest (ticks; -1
    // before its first), and the steps forward to it. One for each packet
    // id a transport stream may have (or stream id or number), made with
    // the first time stamp: the player's pictures and sound are followed
    // however many other streams come before them.
    struct Timeline {
        qint64 top = -1;
        qint64 run = 0;
    };
    std::vector<Timeline> m_timelines;
    qint64 m_unitRun = 0;          // the longest run of them
    std::deque<Mark> m_rateMarks;  // one a second, over the window
    qint64 m_arrived = 0;
    std::deque<Arrival> m_arrivals;
};

}  // namespace vireon
