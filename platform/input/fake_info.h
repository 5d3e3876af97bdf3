#pragma once

// The description of a fake input device: the sidecar file "<path>.info"
// beside the socket or FIFO that stands for the device. One item a line,
// numbers in decimal or 0x hexadecimal, '#' starts a comment:
//
//   name <text to the end of the line>
//   id <bus> <vendor> <product> <version>
//   driver <version>                          (default 0x010001)
//   bits <type> <code> ...                    (codes of one event type)
//   abs <axis> <min> <max> [<fuzz> <flat> <resolution> [<value>]]
//   prop <property> ...
//   descriptor <byte> ...                     (hidraw: the report descriptor)
//
// The event types a device reports are EV_SYN and every type named by a
// bits line, plus EV_ABS when it has an abs line.

#include <linux/input.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeDeviceInfo {
    std::string name;
    uint16_t bus = 0, vendor = 0, product = 0, version = 0;
    int driver_version = 0x010001;
    std::map<int, std::set<int>> bits; // event type -> codes
    std::map<int, input_absinfo> abs;  // axis -> its range
    std::set<int> props;
    std::vector<uint8_t> descriptor;

    // The event types reported (see above).
    std::set<int> types() const;
};

// The sidecar text of a description, and the description of a text: 0, or
// -1 for a malformed text (the line is named in `error` when given).
std::string format_fake_info(const FakeDeviceInfo& info);
int parse_fake_info(const std::string& text, FakeDeviceInfo& out, std::string* error = nullptr);

// The sidecar path of a device path.
std::string fake_info_path(const std::string& device_path);
// The file that exists while the device is grabbed.
std::string fake_grab_path(const std::string& device_path);
