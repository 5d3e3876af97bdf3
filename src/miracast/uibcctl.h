#pragma once

// The user-input back channel (UIBC) to a Miracast source: a TCP connection
// to the port the source announced, carrying generic input packets (pointer
// and key events) and HIDC packets (USB HID reports and descriptors, from the
// local hidraw devices and the touch screen).

#include <cstddef>
#include <cstdint>
#include <memory>

struct CP2pDevice;

enum MessageType {
    UIBC_LEFT_DOWN = 0, // also touch down
    UIBC_LEFT_UP = 1,   // also touch up
    UIBC_MOVE = 2,
    UIBC_KEY_DOWN = 3,
    UIBC_KEY_UP = 4,
    UIBC_ZOOM = 5,
    UIBC_VSCROLL = 6,
    UIBC_HSCROLL = 7,
    UIBC_ROTATE = 8,
};

enum HidDeviceType { UIBC_HID_KEYBOARD = 0, UIBC_HID_MOUSE = 1, UIBC_HID_SINGLE_TOUCH = 2, UIBC_HID_MULTI_TOUCH = 3 };
// What a HIDC packet carries.
enum HidReportKind { UIBC_HID_DESCRIPTOR = 0, UIBC_HID_REPORT = 1 };

struct UibcMessage {
    uint8_t data[256];
    size_t length;
    uint8_t ready;
};

// Connects the back channel: 0 (also when already connected), or -1 after
// 8 attempts `retry_ms` apart. Starts the HIDC reader when HIDC was agreed.
int uibc_init(std::shared_ptr<CP2pDevice>& device, int retry_ms = 2000);
// Stops the reader and closes the connection.
void uibc_deinit(std::shared_ptr<CP2pDevice>& device);

// Generic input: pointers at (xs[i], ys[i]), window-relative 0..32767.
int mouse_move(std::shared_ptr<CP2pDevice>& device, int count, const int* xs, const int* ys);
int mouse_click(std::shared_ptr<CP2pDevice>& device, int down, int count, const int* xs, const int* ys);
int keyboard_click(std::shared_ptr<CP2pDevice>& device, int down, int code1, int code2);
// One HIDC packet.
int send_hid_report(std::shared_ptr<CP2pDevice>& device, int type, int report_type, const char* report,
                    size_t length);

// One packet on the connection: 0 (also when nothing is sent because more
// than one source is shown), -104 when the source closed, minus errno.
int sendUibcBuf(const char* buf, int length, std::shared_ptr<CP2pDevice>& device);
// Builds the generic packet of `type` from its comma-separated decimal text
// (the generic input identifier first): 0, or -1.
int buildUibcMessage(MessageType type, const char* text, UibcMessage* msg, double scale_x = 1.0,
                     double scale_y = 1.0);
// Builds one HIDC packet into out (room for `size` bytes); its length, or -1.
int buildHidcPacket(int type, int report_type, const char* report, size_t length, uint8_t* out, size_t size);
