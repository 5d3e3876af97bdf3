#pragma once

// The far end of a fake input device (input_device.h), for tests and the
// fake_input tool: a listening Unix socket at the device path with its
// sidecar beside it. Every open of the device is one connection; what is
// sent goes to every open connection as one message (whole event records,
// or one report), and what the box writes is kept. Not thread-safe: one
// thread drives it.

#include <linux/input.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_info.h"

class FakeInputDevice {
public:
    // Makes the device at `path` (replacing an old one there) described by
    // `info`; ok() tells whether it could.
    FakeInputDevice(std::string path, const FakeDeviceInfo& info);
    // Removes the socket and the sidecar: a box reading it sees the device go.
    ~FakeInputDevice();
    FakeInputDevice(const FakeInputDevice&) = delete;
    FakeInputDevice& operator=(const FakeInputDevice&) = delete;

    bool ok() const { return listener_ >= 0; }
    const std::string& path() const { return path_; }

    // Connections open now (opens of the device not yet closed).
    int opened();
    // Ever accepted, closed ones included.
    int open_count();
    // The device is grabbed.
    bool grabbed() const;
    // Waits up to `timeout` until opened() is `count`.
    bool wait_opened(int count, std::chrono::milliseconds timeout);

    // Waits up to `timeout` until the box has read everything sent.
    bool wait_read(std::chrono::milliseconds timeout);

    // One message to every open connection; false when none took it whole.
    bool send(const void* data, size_t size);
    bool send(const std::vector<uint8_t>& data) { return send(data.data(), data.size()); }
    // Event records (type, code, value; the time is left 0), as one read.
    bool send_events(const std::vector<input_event>& events);

    // Messages the box wrote, waiting up to `timeout` for the first.
    std::vector<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout);

    // Closes every open connection (as a device unplugged under its readers).
    void drop_connections();

private:
    void accept_pending();
    void reap_closed();

    std::string path_;
    ino_t socket_inode_ = 0, info_inode_ = 0;
    int listener_ = -1;
    int accepted_ = 0;
    std::vector<int> clients_;
};

// An event record for FakeInputDevice::send_events.
inline input_event input_record(int type, int code, int value)
{
    input_event e = {};
    e.type = static_cast<uint16_t>(type);
    e.code = static_cast<uint16_t>(code);
    e.value = value;
    return e;
}
