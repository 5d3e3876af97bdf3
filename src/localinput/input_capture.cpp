/*
 * Turns raw evdev events from mice, touch screens and keyboards into input for whichever receiver
 * is active. With a single Miracast peer, that is UIBC generic mouse or keyboard messages or HIDC
 * touch reports; with none, it is fixed-size passback records sent per display window through the
 * InputTarget. InputCapture keeps per-slot touch state across events until SYN_REPORT;
 * touch_report then sends it and forget_lifted clears lifted contacts. Coordinates go from device
 * units to screen pixels (screen_point), then to a window-relative 0..32767 space
 * (window_position), turned for display modes 2 and 3.
 */
#include "localinput/input_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "localinput/input_names.h"
#include "miracast/uibcctl.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "config/config_file.h"
#include "log/Logging.h"

namespace {

// Copied to the front of every record by PassbackRecord::clear.
constexpr uint8_t kPassbackHeader[8] = {0xAA, 0x07, 0x01, 0xF2, 0x00, 0x00, 0x00, 0x3D};
constexpr int kFull = 32767;
// Windows are indexed 0 to 8; window_at results outside that range get no passback.
constexpr int kWindows = 9;
constexpr int kSlots = 10;

int clamp_full(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, kFull)); }

// A substring match, so a word counts anywhere in the list, including inside a longer word.
bool has(const char* list, const char* word) { return strstr(list, word) != nullptr; }

// What the source agreed to take over the back channel, and through which
// category: the HIDC reader forwards a HIDC mouse or keyboard itself.
bool generic_mouse(const CP2pDevice& p)
{
    // A source that lists the mouse under both GENERIC and HIDC is not sent generic mouse events
    // from here.
    return has(p.input_category_list, "GENERIC") && has(p.generic_cap_list, "Mouse") &&
           !(has(p.input_category_list, "HIDC") && has(p.hidc_cap_list, "Mouse"));
}
bool generic_keyboard(const CP2pDevice& p)
{
    return has(p.input_category_list, "GENERIC") && has(p.generic_cap_list, "Keyboard") &&
           !(has(p.input_category_list, "HIDC") && has(p.hidc_cap_list, "Keyboard"));
}
bool hidc_touch(const CP2pDevice& p) { return has(p.input_category_list, "HIDC") && has(p.hidc_cap_list, "Touch"); }

} // namespace

void PassbackRecord::clear()
{
    memset(bytes, 0, sizeof bytes);
    memcpy(bytes, kPassbackHeader, sizeof kPassbackHeader);
    count = 0;
}

bool PassbackRecord::add(uint8_t status, int x, int y)
{
    if (count >= kContacts) return false;
    // Contacts take 6 bytes each from offset 8: status, 1-based id, then x and y little-endian.
    // For example, the third contact at (300, 20000) fills bytes 20 to 25 with status, 3, 0x2C,
    // 0x01, 0x20, 0x4E.
    uint8_t* c = bytes + 8 + 6 * count;
    c[0] = status;
    c[1] = static_cast<uint8_t>(count + 1);
    c[2] = static_cast<uint8_t>(x);
    c[3] = static_cast<uint8_t>(x >> 8);
    c[4] = static_cast<uint8_t>(y);
    c[5] = static_cast<uint8_t>(y >> 8);
    ++count;
    return true;
}

// The contact count is stored at byte 68, once all contacts have been added.
void PassbackRecord::finish() { bytes[68] = static_cast<uint8_t>(count); }

bool window_position(int px, int py, const myCoordinate& cell, int display_mode, int* x, int* y)
{
    if (cell.width <= 0 || cell.height <= 0) return false;
    // Scales the pixel offset inside the cell to 0..32767 in 64 bits. For example, cell x 100 and
    // width 800 with the pointer at 500 give 400*32767/800 = 16383.
    const int64_t across = int64_t{px - cell.x} * kFull / cell.width;
    const int64_t down = int64_t{py - cell.y} * kFull / cell.height;
    switch (display_mode) {
    case 2: // turned 90 degrees
        *x = clamp_full(down);
        *y = clamp_full(kFull - across);
        break;
    case 3: // turned 270 degrees
        *x = clamp_full(kFull - down);
        *y = clamp_full(across);
        break;
    default:
        *x = clamp_full(across);
        *y = clamp_full(down);
        break;
    }
    return true;
}

void InputCapture::handle(const InputSource& source, const input_event* events, size_t count)
{
    // Events are dropped while the display refuses input; the peer is looked up once per batch.
    if (!events || count == 0 || !t_.accepting()) return;
    std::shared_ptr<CP2pDevice> peer = t_.lone_miracast();
    for (size_t i = 0; i < count; ++i) {
        const input_event& e = events[i];
        switch (source.kind) {
        case INPUT_MOUSE: mouse_event(e, peer); break;
        case INPUT_TOUCH: touch_event(source, e, peer); break;
        case INPUT_KEYBOARD: key_event(e, peer); break;
        default: break;
        }
    }
}

void InputCapture::on_idle()
{
    if (!t_.accepting()) return;
    std::shared_ptr<CP2pDevice> peer = t_.lone_miracast();
    if (peer) {
        int x = 0, y = 0;
        // With a peer, a held left button sends the pointer's window position as a mouse move on
        // every idle poll, so a drag continues while the mouse is still.
        if (left_held_ && generic_mouse(*peer) && pointer_in_window(x, y)) mouse_move(peer, 1, &x, &y);
        return;
    }
    // Without a peer, a touch that is still down re-sends the last record, so the window keeps
    // seeing the contact.
    if (touching_ && last_window_ >= 0) t_.passback(last_window_, last_sent_.bytes, PassbackRecord::kSize);
}

void InputCapture::mouse_event(const input_event& e, const std::shared_ptr<CP2pDevice>& peer)
{
    if (e.type == EV_REL && (e.code == REL_X || e.code == REL_Y)) {
        t_.move_cursor(e.code == REL_X ? e.value : 0, e.code == REL_Y ? e.value : 0);
    } else if (e.type == EV_KEY && e.code == BTN_LEFT && (e.value == 0 || e.value == 1)) {
        left_button(e.value == 1, peer);
    } else if (e.type == EV_KEY && e.code == BTN_RIGHT) {
        right_button(e.value);
    }
}

bool InputCapture::pointer_in_window(int& x, int& y)
{
    int px = 0, py = 0;
    t_.cursor_position(px, py);
    myCoordinate cell{};
    if (t_.window_at(px, py, cell) < 0) return false;
    return window_position(px, py, cell, t_.display_mode(), &x, &y);
}

void InputCapture::left_button(bool down, const std::shared_ptr<CP2pDevice>& peer)
{
    if (peer) {
        // With a peer, the held state is tracked for on_idle even when the click itself is not
        // sent.
        left_held_ = down;
        int x = 0, y = 0;
        std::shared_ptr<CP2pDevice> device = peer;
        if (generic_mouse(*peer) && pointer_in_window(x, y)) mouse_click(device, down, 1, &x, &y);
        return;
    }
    int px = 0, py = 0;
    t_.cursor_position(px, py);
    myCoordinate cell{};
    const int window = t_.window_at(px, py, cell);
    // A press outside any window lifts any confinement and sends nothing.
    if (window < 0 || window >= kWindows) {
        t_.confine_cursor(nullptr);
        return;
    }
    int x = 0, y = 0;
    if (!window_position(px, py, cell, t_.display_mode(), &x, &y)) return;
    mouse_.clear();
    mouse_.add(down ? PassbackRecord::kTouching : PassbackRecord::kReleased, x, y);
    mouse_.finish();
    t_.passback(window, mouse_.bytes, PassbackRecord::kSize);
    // While the button is held the pointer stays in the window it pressed.
    t_.confine_cursor(down ? &cell : nullptr);
}

void InputCapture::right_button(int value)
{
    const int64_t now = t_.now_us();
    if (value == 1) {
        // A press long after the last release forgets that release, so a slow second click starts
        // the timing over.
        if (right_release_us_ != 0 && now - right_release_us_ > kClickForgetUs) right_release_us_ = 0;
        return;
    }
    if (value != 0) return;
    // The first release starts the timing. A second release within kDoubleClickUs is a double
    // click on the window under the pointer, while a later one leaves the first release's time in
    // place.
    if (right_release_us_ == 0) {
        right_release_us_ = now;
        return;
    }
    if (now - right_release_us_ < kDoubleClickUs) {
        right_release_us_ = 0;
        int px = 0, py = 0;
        t_.cursor_position(px, py);
        myCoordinate cell{};
        t_.double_click(t_.window_at(px, py, cell));
    }
}

void InputCapture::key_event(const input_event& e, const std::shared_ptr<CP2pDevice>& peer)
{
    if (e.type != EV_KEY || !peer || !generic_keyboard(*peer)) return;
    // A key held down repeats (value 2): it stays down at the source.
    std::shared_ptr<CP2pDevice> device = peer;
    keyboard_click(device, e.value != 0, e.code, e.value);
}

void InputCapture::touch_event(const InputSource& source, const input_event& e,
                               const std::shared_ptr<CP2pDevice>& peer)
{
    if (e.type == EV_ABS) {
        if (e.code == ABS_MT_SLOT) {
            // An out-of-range slot makes the following ABS events ignored until a valid slot
            // arrives.
            slot_ = e.value >= 0 && e.value < kSlots ? e.value : -1;
            return;
        }
        if (slot_ < 0) return;
        Slot& s = slots_[slot_];
        if (e.code == ABS_MT_TRACKING_ID) {
            // A negative tracking id marks the contact lifted; it is still reported once, as
            // released, before forget_lifted clears it.
            s.lifted = e.value < 0;
        } else if (e.code == ABS_MT_POSITION_X) {
            s.x = e.value;
            s.has = true;
        } else if (e.code == ABS_MT_POSITION_Y) {
            s.y = e.value;
            s.has = true;
        }
    } else if (e.type == EV_KEY && e.code == BTN_TOUCH) {
        // A new touch restarts the count of generic touch reports, so its first three become
        // presses.
        if (e.value && !touching_) touch_reports_ = 0;
        touching_ = e.value != 0;
    } else if (e.type == EV_MSC && e.code == MSC_TIMESTAMP) {
        scan_time_ = static_cast<uint16_t>(e.value);
        // For a HIDC peer that has the descriptor, each timestamp also sends a report, in addition
        // to the one at SYN_REPORT.
        if (peer && hidc_touch(*peer) && peer->touch_desc_sent) hidc_touches(source, peer);
    } else if (e.type == EV_SYN) {
        if (e.code == SYN_REPORT) {
            touch_report(source, peer);
        } else if (peer) {
            // Other SYN codes are only logged, and only when a peer exists.
            const char* name = codename(EV_SYN, e.code);
            if (e.code == SYN_DROPPED)
                LOG_INFO.format(" >>>>>>>>>>>>>> %s <<<<<<<<<<<<", log_text(name).c_str());
            else if (e.code == SYN_MT_REPORT)
                LOG_INFO.format(" ++++++++++++++ %s ++++++++++++", log_text(name).c_str());
            else
                LOG_INFO.format("&&&&&&&&&&&&&& %s &&&&&&&&&&&&&&", log_text(name).c_str());
        }
    }
}

void InputCapture::screen_point(const InputSource& source, const Slot& slot, int& px, int& py)
{
    int w = 0, h = 0;
    // Device units map linearly onto the output size; for example, x 2048 of maximum 4096 on a
    // 1920-wide output gives pixel 960.
    t_.output_size(w, h);
    // The maxima are above 0: a device without is not read.
    px = static_cast<int>(int64_t{slot.x} * w / std::max(source.abs_x_max, 1));
    py = static_cast<int>(int64_t{slot.y} * h / std::max(source.abs_y_max, 1));
}

void InputCapture::touch_report(const InputSource& source, const std::shared_ptr<CP2pDevice>& peer)
{
    if (!peer) {
        passback_touches(source);
    } else if (hidc_touch(*peer)) {
        hidc_touches(source, peer);
    } else if (has(peer->input_category_list, "GENERIC")) {
        generic_touch(source, peer);
    }
    // Runs after every send path, with a peer or without one.
    forget_lifted();
}

void InputCapture::forget_lifted()
{
    for (Slot& s : slots_)
        if (!touching_ || s.lifted) s = Slot{};
    if (!touching_) last_window_ = -1;
}

void InputCapture::passback_touches(const InputSource& source)
{
    for (PassbackRecord& r : windows_) r.clear();
    // The window each slot's contact landed in, or -1 when the contact was skipped or that
    // window's record was full.
    int window_of[kSlots];
    const int mode = t_.display_mode();
    for (int i = 0; i < kSlots; ++i) {
        window_of[i] = -1;
        const Slot& s = slots_[i];
        if (!s.has) continue;
        int px = 0, py = 0;
        screen_point(source, s, px, py);
        myCoordinate cell{};
        const int window = t_.window_at(px, py, cell);
        int x = 0, y = 0;
        if (window < 0 || window >= kWindows || !window_position(px, py, cell, mode, &x, &y)) continue;
        // A contact is reported released once it is lifted or once the touch has ended.
        const bool down = touching_ && !s.lifted;
        if (!windows_[window].add(down ? PassbackRecord::kTouching : PassbackRecord::kReleased, x, y)) continue;
        window_of[i] = window;
    }
    // A window is sent once for each of its contacts, with all of them.
    for (int i = 0; i < kSlots; ++i) {
        const int window = window_of[i];
        if (window < 0) continue;
        windows_[window].finish();
        t_.passback(window, windows_[window].bytes, PassbackRecord::kSize);
        // The record sent last is the one on_idle repeats.
        last_sent_ = windows_[window];
        last_window_ = window;
    }
}

void InputCapture::hidc_touches(const InputSource& source, std::shared_ptr<CP2pDevice> peer)
{
    // The first report to a peer also sends the descriptor and the contact-maximum report and
    // keeps a copy of the descriptor on the peer; touch_desc_sent prevents a repeat.
    if (!peer->touch_desc_sent) {
        memcpy(peer->touch_desc, kHidcTouchDescriptor.data(), kHidcTouchDescriptorSize);
        peer->touch_desc_len = kHidcTouchDescriptorSize;
        send_hid_report(peer, UIBC_HID_MULTI_TOUCH, UIBC_HID_DESCRIPTOR, reinterpret_cast<const char*>(kHidcTouchDescriptor.data()),
                        kHidcTouchDescriptorSize);
        send_hid_report(peer, UIBC_HID_MULTI_TOUCH, UIBC_HID_REPORT, reinterpret_cast<const char*>(kHidcTouchMaximum),
                        sizeof kHidcTouchMaximum);
        LOG_INFO.format("===>send report descrptor len %d...", static_cast<int>(kHidcTouchDescriptorSize));
        peer->touch_desc_sent = 1;
    }
    HidcTouchReport report;
    report.set_scan_time(scan_time_);
    const int mode = t_.display_mode();
    int contacts = 0;
    for (int i = 0; i < kSlots; ++i) {
        const Slot& s = slots_[i];
        if (!s.has) continue;
        int px = 0, py = 0, x = 0, y = 0;
        screen_point(source, s, px, py);
        myCoordinate cell{};
        // The window index is not used; if window_at leaves cell zero-sized, window_position
        // rejects the contact.
        t_.window_at(px, py, cell);
        if (!window_position(px, py, cell, mode, &x, &y)) continue;
        // The slot index is used as the contact index, so a contact keeps its number across
        // reports.
        report.set_contact(i, touching_ && !s.lifted, x, y);
        ++contacts;
    }
    report.set_count(contacts);
    send_hid_report(peer, UIBC_HID_MULTI_TOUCH, UIBC_HID_REPORT, reinterpret_cast<const char*>(report.bytes),
                    HidcTouchReport::kSize);
}

void InputCapture::generic_touch(const InputSource& source, std::shared_ptr<CP2pDevice> peer)
{
    // Generic touch follows only the lowest-numbered slot that has a position.
    const Slot* first = nullptr;
    for (const Slot& s : slots_)
        if (s.has) {
            first = &s;
            break;
        }
    if (!first) return;
    int px = 0, py = 0;
    screen_point(source, *first, px, py);
    myCoordinate cell{};
    t_.window_at(px, py, cell);
    if (cell.width <= 0 || cell.height <= 0) return;
    // In the source's own picture size.
    const int64_t w = peer->width, h = peer->height;
    // Scaled to the peer's picture size and clamped to 0..width; for example, offset 400 in an
    // 800-wide cell on a 1280-wide picture gives 640.
    int x = static_cast<int>(std::clamp<int64_t>(int64_t{px - cell.x} * w / cell.width, 0, w));
    int y = static_cast<int>(std::clamp<int64_t>(int64_t{py - cell.y} * h / cell.height, 0, h));
    // A lift sends a button release and resets the report count.
    if (!touching_) {
        mouse_click(peer, 0, 1, &x, &y);
        touch_reports_ = 0;
        return;
    }
    // The first three reports of a touch are sent as presses, and later ones as moves.
    if (++touch_reports_ <= 3)
        mouse_click(peer, 1, 1, &x, &y);
    else
        mouse_move(peer, 1, &x, &y);
}
