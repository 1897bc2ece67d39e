#pragma once

// Watching a player's picture from outside: a second X connection and a
// thread of its own grab the picture area of the screen (MIT-SHM when the
// server has it). The benchmark clips (benchutil.h) have a solid band of one
// colour along the top and a picture below it that changes every frame.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vireon::bench {

using Clock = std::chrono::steady_clock;

// The picture area every player is given: the clips' size, never scaled.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kBand = 48;  // rows of the colour band

struct Colour {
    const char* name;  // for ffmpeg
    int r, g, b;
};

inline double msSince(Clock::time_point t0, Clock::time_point t1)
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

class ScreenWatch {
public:
    // One grab of the sampling mode.
    struct Sample {
        double ms;     // from startSampling()
        bool band;     // the band has the colour asked for
        bool changed;  // the picture under the band differs from the grab before
    };

    ~ScreenWatch();
    // Watches the kWidth x kHeight area at the top-left corner of `window`.
    bool open(unsigned long window);

    // Zap mode, a grab every 2 ms: "first" is the first grab whose band has
    // `colour` (80 % of its samples within 80 levels), "moving" the first
    // later one whose picture under the band differs from that first one.
    // Both in ms from `t0`.
    // Also, for a picture that builds up (intra refresh): "begins" is the
    // first grab with any of the band in `colour` (kBeginSamples of its
    // samples), "begins moving" the first later one whose picture under the
    // band differs from that one. The zap is done once all four are seen.
    void arm(const Colour& colour, Clock::time_point t0);
    bool done() const { return m_stage == 3; }
    void disarm() { m_stage = 0; }
    double firstMs() const { return m_first; }
    double movingMs() const { return m_moving; }
    double beginsMs() const { return m_begins; }
    double beginsMovingMs() const { return m_beginsMoving; }
    static constexpr int kBeginSamples = 5;  // of 195: one column of the band, 16 pixels wide

    // Sampling mode: a grab every `periodMs` on a fixed beat until
    // stopSampling(), each compared with the one before.
    void startSampling(const Colour& colour, int periodMs);
    std::vector<Sample> samplesSoFar();
    std::vector<Sample> stopSampling();

    // Two pictures differ when at least half a percent of the samples under
    // the band differ by more than 40 levels in a channel.
    static bool differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

private:
    bool grab();
    void pixel(int x, int y, int* r, int* g, int* b) const;
    // How many of the band's samples have the colour, and of how many.
    int bandHits(const Colour& c, int* total) const;
    // The band has the colour: 80 % of its samples.
    static bool mostOf(int hits, int total);
    bool bandMatches(const Colour& c) const;
    std::vector<uint8_t> signature() const;
    void run();
    void sample();

    Display* m_display = nullptr;
    Window m_root = 0;
    int m_x = 0, m_y = 0;
    bool m_shm = false;
    XShmSegmentInfo m_shmInfo{};
    XImage* m_image = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    // 0 idle, 1 and 2 zap mode (waiting for the first, for moving), 3 zap
    // done, 4 sampling.
    std::atomic<int> m_stage{0};
    std::mutex m_mutex;
    Colour m_colour{};
    Clock::time_point m_t0;
    double m_first = -1, m_moving = -1, m_begins = -1, m_beginsMoving = -1;
    std::vector<uint8_t> m_reference, m_beginsReference;
    int m_periodMs = 40;
    std::vector<Sample> m_samples;
};

}  // namespace vireon::bench
