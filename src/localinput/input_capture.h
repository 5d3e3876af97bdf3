#pragma once

// What local input does: mouse moves drive the display's pointer; a left
// button pressed or released, and every touch report, go to the sender shown
// in the window under the pointer (or finger) as a 69-byte passback packet;
// a right-button double click zooms the window under the pointer; while one
// Miracast source is alone on the screen, buttons, keys and touches go to it
// over the back channel instead. InputCapture keeps the state between events
// (touch slots, held buttons, the last packet); InputTarget is the box around
// it, so that tests and the fuzz target can stand in for the box.

#include <linux/input.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "localinput/hidc_touch.h"
#include "rkdrm/display_types.h"

struct CP2pDevice;

// Kinds of input device.
enum InputKind { INPUT_UNSUPPORTED = 0, INPUT_MOUSE = 1, INPUT_TOUCH = 2, INPUT_KEYBOARD = 3 };

// One passback packet: the header, ten contacts of 6 bytes (status, number,
// x, y; little-endian), and the count of contacts filled.
struct PassbackRecord {
    static constexpr size_t kSize = 69;
    static constexpr int kContacts = 10;
    static constexpr uint8_t kTouching = 7;
    static constexpr uint8_t kReleased = 4;
    uint8_t bytes[kSize];
    int count = 0;

    PassbackRecord() { clear(); }
    // The header and no contact.
    void clear();
    // The next contact (numbered from 1); false when ten are there.
    bool add(uint8_t status, int x, int y);
    // Writes the count into the packet.
    void finish();
};

// The position of a screen point inside a window's cell, 0 to 32767 on
// each axis (clamped), with the axes turned as display modes 2 and 3 show
// the picture. False for a cell without a size.
bool window_position(int px, int py, const myCoordinate& cell, int display_mode, int* x, int* y);

// The box around input capture.
class InputTarget {
public:
    virtual ~InputTarget() = default;
    // Input is taken now: a source is shown, the display is not changing its
    // mode, and a turned layout allows it.
    virtual bool accepting() = 0;
    virtual int display_mode() = 0;
    virtual void output_size(int& w, int& h) = 0;
    // Moves the pointer by a step (showing it) and notes the time of the move.
    virtual void move_cursor(int dx, int dy) = 0;
    virtual void cursor_position(int& x, int& y) = 0;
    // The window under a point (-1 for none) and its cell.
    virtual int window_at(int x, int y, myCoordinate& cell) = 0;
    // Keeps the pointer inside the cell; null: the whole screen.
    virtual void confine_cursor(const myCoordinate* cell) = 0;
    virtual void double_click(int window) = 0;
    // One passback packet to the sender in the window.
    virtual void passback(int window, const uint8_t* packet, int length) = 0;
    // The peer of the one Miracast source when it is alone on the screen.
    virtual std::shared_ptr<CP2pDevice> lone_miracast() = 0;
    // Microseconds of a clock that only goes forward.
    virtual int64_t now_us() = 0;
};

// One input device as the capture reads it.
struct InputSource {
    int kind = INPUT_UNSUPPORTED;
    // A touch screen's axis maxima (above 0).
    int abs_x_max = 0;
    int abs_y_max = 0;
};

class InputCapture {
public:
    explicit InputCapture(InputTarget& target) : t_(target) {}
    InputCapture(const InputCapture&) = delete;
    InputCapture& operator=(const InputCapture&) = delete;

    // Events of one device, as read (whole records only).
    void handle(const InputSource& source, const input_event* events, size_t count);
    // The capture waited 90 ms without input: a held touch goes again to its
    // sender, a held button to the Miracast source.
    void on_idle();

    // A right-button release this soon after the last one is a double click.
    static constexpr int64_t kDoubleClickUs = 800000;
    // A press this long after a release starts over.
    static constexpr int64_t kClickForgetUs = 1000000;

private:
    struct Slot {
        bool has = false;    // a position was reported
        bool lifted = false; // its finger left (tracking id -1)
        int x = 0, y = 0;
    };

    void mouse_event(const input_event& e, const std::shared_ptr<CP2pDevice>& peer);
    void touch_event(const InputSource& source, const input_event& e, const std::shared_ptr<CP2pDevice>& peer);
    void key_event(const input_event& e, const std::shared_ptr<CP2pDevice>& peer);
    void left_button(bool down, const std::shared_ptr<CP2pDevice>& peer);
    void right_button(int value);
    void touch_report(const InputSource& source, const std::shared_ptr<CP2pDevice>& peer);
    void passback_touches(const InputSource& source);
    void hidc_touches(const InputSource& source, std::shared_ptr<CP2pDevice> peer);
    void generic_touch(const InputSource& source, std::shared_ptr<CP2pDevice> peer);
    // A slot's point on the screen.
    void screen_point(const InputSource& source, const Slot& slot, int& px, int& py);
    // The pointer's position in its window, for the back channel.
    bool pointer_in_window(int& x, int& y);
    void forget_lifted();

    InputTarget& t_;
    PassbackRecord mouse_;
    PassbackRecord windows_[9];
    PassbackRecord last_sent_;
    int last_window_ = -1; // the window last_sent_ went to; -1: nothing held
    Slot slots_[10];
    int slot_ = 0; // -1 while a slot outside 0 to 9 is selected
    bool touching_ = false;
    int touch_reports_ = 0; // reports since the touch began (back channel)
    uint16_t scan_time_ = 0;
    bool left_held_ = false;
    int64_t right_release_us_ = 0; // 0: none recorded
};
