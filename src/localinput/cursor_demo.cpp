/*
 * Runs a demonstration thread that blinks and moves a KMS cursor through a fixed table of steps.
 * cursor_init stores the device and geometry in one global Cursor, and cursor_start launches the
 * thread. cursor_stop sets g_stop, wakes the thread and joins it, while cursor_demo_state reads
 * the position. One mutex guards the cursor and the stop flag; the thread holds it except while
 * waiting between steps, so readers only see finished steps.
 */
#include "localinput/cursor_demo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "drm/kms_device.h"
#include "log/Logging.h"

namespace {

struct Cursor {
    int fd = -1;
    uint32_t bo = 0, crtc = 0;
    int w = 0, h = 0;               // screen
    int cw = 0, ch = 0;             // cursor
    int x = 0, y = 0, dx = 1, dy = 1; // position and step
    bool shown = false;
};

// One step of the walk: the function, its argument, the wait after it and
// how often it runs.
struct Step {
    void (*run)(Cursor& c, int arg, int count);
    int arg;
    int delay_ms;
    int repeat;
};

std::mutex g_lock;
std::condition_variable g_wake;
Cursor g_cursor;
bool g_inited = false;
bool g_stop = false;
std::thread g_thread;

// Shows the cursor on odd counts and hides it on even ones.
void set_cursor(Cursor& c, int, int count)
{
    KmsDevice* kms = kms_device(c.fd);
    if (!kms) return;
    // count runs from 1 to the step's repeat, so a step repeated 4 times shows, hides, shows,
    // hides; after an even repeat the cursor ends hidden.
    c.shown = count % 2 == 1;
    kms->set_cursor(c.crtc, c.shown ? c.bo : 0, c.shown ? c.cw : 0, c.shown ? c.ch : 0);
}

// Moves by `arg` steps, turning round at the screen's edges.
void move_cursor(Cursor& c, int arg, int)
{
    KmsDevice* kms = kms_device(c.fd);
    if (!kms) return;
    c.x += c.dx * arg;
    c.y += c.dy * arg;
    // Direction flips on reaching an edge, then the position is clamped. For example, with width
    // 1920, cursor width 64 and x 1850 plus 8, x becomes 1858, which flips dx and is clamped to
    // 1856.
    if (c.x <= 0 || c.x + c.cw >= c.w) c.dx = -c.dx;
    if (c.y <= 0 || c.y + c.ch >= c.h) c.dy = -c.dy;
    if (c.x < 0) c.x = 0;
    if (c.y < 0) c.y = 0;
    if (c.x > c.w - c.cw) c.x = c.w - c.cw;
    if (c.y > c.h - c.ch) c.y = c.h - c.ch;
    kms->move_cursor(c.crtc, c.x, c.y);
}

// The table repeats forever: each move step runs 200 times with 2 ms waits and a doubling stride,
// between blink steps whose waits shrink.
const Step kSteps[13] = {
    {set_cursor, 0, 500, 1},  {move_cursor, 1, 2, 200},  {set_cursor, 0, 300, 4}, {move_cursor, 4, 2, 200},
    {set_cursor, 0, 300, 5},  {move_cursor, 8, 2, 200},  {set_cursor, 0, 200, 6}, {move_cursor, 16, 2, 200},
    {set_cursor, 0, 200, 5},  {move_cursor, 32, 2, 200}, {set_cursor, 0, 100, 8}, {move_cursor, 64, 2, 200},
    {set_cursor, 0, 100, 1},
};

void cursor_thread_func()
{
    LOG_INFO.format("cursor_thread starting...");
    LOG_INFO.format("starting cursor");
    std::unique_lock<std::mutex> lock(g_lock);
    for (;;)
        for (const Step& step : kSteps)
            for (int count = 1; count <= step.repeat; ++count) {
                if (g_stop) return;
                step.run(g_cursor, step.arg, count);
                // wait_for releases the lock while waiting and returns true as soon as g_stop is
                // set, so cursor_stop never waits out a whole delay.
                if (g_wake.wait_for(lock, std::chrono::milliseconds(step.delay_ms), [] { return g_stop; })) return;
            }
}

} // namespace

int cursor_init(int drm_fd, uint32_t bo_handle, uint32_t crtc_id, int screen_w, int screen_h, int cursor_w,
                int cursor_h)
{
    if (!kms_device(drm_fd)) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    // The cursor starts centred, with dx and dy at their default of 1 and shown false.
    g_cursor = Cursor{drm_fd, bo_handle, crtc_id, screen_w, screen_h, cursor_w, cursor_h, screen_w / 2, screen_h / 2};
    g_inited = true;
    return 0;
}

int cursor_start()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Only one walk at a time: a started thread that has not yet been joined refuses another
    // start.
    if (!g_inited || g_thread.joinable()) return -1;
    g_stop = false;
    g_thread = std::thread(cursor_thread_func);
    return 0;
}

void cursor_stop()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_thread.joinable()) return;
        g_stop = true;
    }
    g_wake.notify_all();
    // join comes after the lock is released, because the thread needs the lock to wake and return.
    g_thread.join();
    LOG_INFO.format("cursor stopped");
}

void cursor_demo_state(int* x, int* y, bool* shown)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (x) *x = g_cursor.x;
    if (y) *y = g_cursor.y;
    if (shown) *shown = g_cursor.shown;
}
