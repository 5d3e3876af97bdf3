// Fuzz target: input capture on any event records. The first byte picks
// the device kind, the display mode and whether a lone Miracast source
// (with no connection) takes the input; the rest are 24-byte records, fed
// in reads of up to 8 with a 90 ms pause between some. Every packet passed
// back must be whole: the header, at most ten contacts, positions in range.
#include <linux/input.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "localinput/input_capture.h"
#include "miracast/wpa_p2p/wpa_cli.h"

namespace {

class Screen : public InputTarget {
public:
    bool accepting() override { return true; }
    int display_mode() override { return mode; }
    void output_size(int& w, int& h) override { w = 1920, h = 1080; }
    void move_cursor(int dx, int dy) override
    {
        x = static_cast<int>(std::clamp<int64_t>(int64_t{x} + dx, 0, 1920));
        y = static_cast<int>(std::clamp<int64_t>(int64_t{y} + dy, 0, 1080));
    }
    void cursor_position(int& cx, int& cy) override { cx = x, cy = y; }
    int window_at(int px, int py, myCoordinate& cell) override
    {
        static const myCoordinate cells[4] = {{0, 0, 960, 540}, {961, 1, 958, 538}, {1, 541, 958, 538}, {961, 541, 958, 538}};
        if (px < 0 || py < 0) return -1;
        const int window = (py > 540 ? 2 : 0) + (px > 960 ? 1 : 0);
        cell = cells[window];
        return window;
    }
    void confine_cursor(const myCoordinate*) override {}
    void double_click(int window) override
    {
        if (window < -1 || window > 3) abort();
    }
    void passback(int window, const uint8_t* p, int length) override
    {
        static const uint8_t header[8] = {0xAA, 0x07, 0x01, 0xF2, 0x00, 0x00, 0x00, 0x3D};
        if (window < 0 || window > 3 || length != 69 || memcmp(p, header, 8) != 0 || p[68] < 1 || p[68] > 10) abort();
        for (int k = 0; k < p[68]; ++k) {
            const uint8_t* c = p + 8 + 6 * k;
            if ((c[0] != 7 && c[0] != 4) || c[1] != k + 1 || (c[3] & 0x80) || (c[5] & 0x80)) abort();
        }
    }
    std::shared_ptr<CP2pDevice> lone_miracast() override { return peer; }
    int64_t now_us() override { return now += 100000; }

    int mode = 0;
    int x = 960, y = 540;
    int64_t now = 0;
    std::shared_ptr<CP2pDevice> peer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Screen screen;
    screen.mode = (data[0] >> 2) & 3;
    if (data[0] & 0x10) {
        screen.peer = std::make_shared<CP2pDevice>();
        strcpy(screen.peer->input_category_list, data[0] & 0x20 ? "GENERIC, HIDC" : "GENERIC");
        strcpy(screen.peer->generic_cap_list, "Keyboard, Mouse, SingleTouch");
        strcpy(screen.peer->hidc_cap_list, data[0] & 0x40 ? "Touch" : "none");
    }
    const InputSource sources[3] = {{INPUT_MOUSE, 0, 0}, {INPUT_TOUCH, 4095, 1}, {INPUT_KEYBOARD, 0, 0}};
    const InputSource& source = sources[(data[0] & 3) % 3];
    InputCapture capture(screen);
    std::vector<input_event> events((size - 1) / sizeof(input_event));
    if (!events.empty()) memcpy(events.data(), data + 1, events.size() * sizeof(input_event));
    for (size_t at = 0; at < events.size(); at += 8) {
        capture.handle(source, events.data() + at, std::min<size_t>(8, events.size() - at));
        if (events[at].time.tv_usec & 1) capture.on_idle();
    }
    return 0;
}
