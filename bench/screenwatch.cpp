/*
 * Grabs a fixed area of the root window on a worker thread and judges each grab by its band colour
 * and by movement below the band. open() connects and starts run(), which follows m_stage: arm()
 * and startSampling() choose the mode, and colour, start time and results are shared under
 * m_mutex. The next grab overwrites or replaces the image, so a thinned-out signature is kept for
 * comparison. From the thread's start until the destructor joins it, that thread alone makes X
 * calls on the connection.
 */
#include "screenwatch.h"

#include <X11/Xutil.h>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace vireon::bench {

ScreenWatch::~ScreenWatch()
{
    // The thread must end before the image and connection it uses go away. In sampling mode the
    // join can last until the next beat.
    m_quit = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_display) {
        if (m_image) {
            if (m_shm) XShmDetach(m_display, &m_shmInfo);
            // For a shared-memory image this frees the XImage but not its pixels, so the segment
            // is detached and removed separately.
            XDestroyImage(m_image);
            if (m_shm) {
                shmdt(m_shmInfo.shmaddr);
                shmctl(m_shmInfo.shmid, IPC_RMID, nullptr);
            }
        }
        XCloseDisplay(m_display);
    }
}

bool ScreenWatch::open(unsigned long window)
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display) return false;
    const int screen = DefaultScreen(m_display);
    m_root = RootWindow(m_display, screen);
    Window child;
    // The position is looked up once, so a window moved later is still grabbed at its old place.
    if (!XTranslateCoordinates(m_display, window, m_root, 0, 0, &m_x, &m_y, &child)) return false;
    m_shm = XShmQueryExtension(m_display);
    if (m_shm) {
        m_image = XShmCreateImage(m_display, DefaultVisual(m_display, screen), DefaultDepth(m_display, screen), ZPixmap,
                                  nullptr, &m_shmInfo, kWidth, kHeight);
        m_shmInfo.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
        m_shmInfo.shmaddr = m_image->data = static_cast<char*>(shmat(m_shmInfo.shmid, nullptr, 0));
        m_shmInfo.readOnly = False;
        XShmAttach(m_display, &m_shmInfo);
        // Waits until the server has handled the attach, before the thread asks for the first
        // grab.
        XSync(m_display, False);
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void ScreenWatch::arm(const Colour& colour, Clock::time_point t0)
{
    std::lock_guard lock(m_mutex);
    m_colour = colour;
    m_t0 = t0;
    // -1 stands for not seen yet; run() fills in a time only while it is negative.
    m_first = m_moving = m_begins = m_beginsMoving = -1;
    m_stage = 1;
}

void ScreenWatch::startSampling(const Colour& colour, int periodMs)
{
    std::lock_guard lock(m_mutex);
    m_colour = colour;
    m_t0 = Clock::now();
    m_periodMs = periodMs;
    m_samples.clear();
    // With no reference, the first sample reports no change.
    m_reference.clear();
    m_stage = 4;
}

std::vector<ScreenWatch::Sample> ScreenWatch::samplesSoFar()
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

std::vector<ScreenWatch::Sample> ScreenWatch::stopSampling()
{
    std::lock_guard lock(m_mutex);
    // Set under the lock, so a grab still in progress finds the stage changed and adds no sample.
    m_stage = 0;
    return std::move(m_samples);
}

bool ScreenWatch::grab()
{
    if (m_shm) return XShmGetImage(m_display, m_root, m_image, m_x, m_y, AllPlanes);
    if (m_image) XDestroyImage(m_image);
    m_image = XGetImage(m_display, m_root, m_x, m_y, kWidth, kHeight, AllPlanes, ZPixmap);
    return m_image != nullptr;
}

void ScreenWatch::pixel(int x, int y, int* r, int* g, int* b) const
{
    // Takes the pixel as 0xRRGGBB, eight bits a channel.
    const unsigned long p = XGetPixel(m_image, x, y);
    *r = int((p >> 16) & 0xff);
    *g = int((p >> 8) & 0xff);
    *b = int(p & 0xff);
}

int ScreenWatch::bandHits(const Colour& c, int* total) const
{
    int hits = 0;
    *total = 0;
    // 5 rows (8 to 40) by 38 columns (16 to 608) give 190 samples, so mostOf() needs 152 hits.
    for (int y = 8; y < kBand - 4; y += 8)
        for (int x = 16; x < kWidth - 16; x += 16) {
            int r, g, b;
            pixel(x, y, &r, &g, &b);
            ++*total;
            if (std::abs(r - c.r) < 80 && std::abs(g - c.g) < 80 && std::abs(b - c.b) < 80) ++hits;
        }
    return hits;
}

bool ScreenWatch::mostOf(int hits, int total) { return hits * 10 >= total * 8; }

bool ScreenWatch::bandMatches(const Colour& c) const
{
    int total = 0;
    const int hits = bandHits(c, &total);
    return mostOf(hits, total);
}

std::vector<uint8_t> ScreenWatch::signature() const
{
    std::vector<uint8_t> s;
    // 50 rows by 106 columns give 5300 samples, three bytes each.
    for (int y = kBand + 8; y < kHeight - 4; y += 6)
        for (int x = 4; x < kWidth - 4; x += 6) {
            int r, g, b;
            pixel(x, y, &r, &g, &b);
            s.push_back(uint8_t(r));
            s.push_back(uint8_t(g));
            s.push_back(uint8_t(b));
        }
    return s;
}

bool ScreenWatch::differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    size_t changed = 0;
    for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3) {
        if (std::abs(a[i] - b[i]) > 40 || std::abs(a[i + 1] - b[i + 1]) > 40 || std::abs(a[i + 2] - b[i + 2]) > 40)
            ++changed;
    }
    // With 5300 samples, 27 must change. An empty `a` counts as different, so callers need a
    // reference first.
    return changed * 200 >= a.size() / 3;  // at least half a percent of the samples
}

void ScreenWatch::run()
{
    while (!m_quit) {
        const int stage = m_stage;
        if (stage == 4) {
            sample();
            continue;
        }
        if (stage == 1 || stage == 2) {
            if (grab()) {
                // Timed before the analysis, whose cost therefore stays out of the figures.
                const Clock::time_point t = Clock::now();
                std::lock_guard lock(m_mutex);
                int total = 0;
                const int hits = bandHits(m_colour, &total);
                const bool band = mostOf(hits, total);
                if (m_begins < 0 && hits >= kBeginSamples) {
                    m_begins = msSince(m_t0, t);
                    m_beginsReference = signature();
                } else if (m_begins >= 0 && m_beginsMoving < 0 && differ(m_beginsReference, signature())) {
                    m_beginsMoving = msSince(m_t0, t);
                }
                if (m_stage == 1 && band) {
                    m_first = msSince(m_t0, t);
                    m_reference = signature();
                    m_stage = 2;
                } else if (m_stage == 2 && m_moving < 0 && band && differ(m_reference, signature())) {
                    m_moving = msSince(m_t0, t);
                }
                // Stage 3 is stored after all four times, so a caller that sees done() reads final
                // values.
                if (m_stage == 2 && m_moving >= 0 && m_beginsMoving >= 0) m_stage = 3;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ScreenWatch::sample()
{
    Clock::time_point beat;
    {
        std::lock_guard lock(m_mutex);
        // The next beat after the last grab; beats missed while grabbing are skipped.
        const auto period = std::chrono::milliseconds(m_periodMs);
        // With a 40 ms period, 95 ms after the start gives 95 / 40 + 1 = 3, a beat at 120 ms. The
        // period must not be zero.
        const auto k = (Clock::now() - m_t0) / period + 1;
        beat = m_t0 + k * period;
    }
    // Sleeps without the lock, so the other methods need not wait for the beat.
    std::this_thread::sleep_until(beat);
    if (m_stage != 4 || !grab()) return;
    const Clock::time_point t = Clock::now();
    std::lock_guard lock(m_mutex);
    if (m_stage != 4) return;
    std::vector<uint8_t> s = signature();
    const bool changed = !m_reference.empty() && differ(m_reference, s);
    m_samples.push_back({msSince(m_t0, t), bandMatches(m_colour), changed});
    m_reference = std::move(s);
}

}  // namespace vireon::bench
