#pragma once

// The touch screen as a Miracast source sees it over the back channel's
// HIDC category: a report descriptor of a ten-contact digitizer and its
// 124-byte input report.

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kHidcTouchDescriptorSize = 1183;
extern const std::array<uint8_t, kHidcTouchDescriptorSize> kHidcTouchDescriptor;

constexpr uint8_t kHidcTouchReportId = 0x13;
// The report sent once after the descriptor: report 0x12, ten contacts at most.
constexpr uint8_t kHidcTouchMaximum[3] = {0x12, 0x0A, 0x00};

// One input report: report id, contact count, scan time, ten contacts of
// 12 bytes (flags, identifier, width, height, x, y, azimuth; little-endian).
struct HidcTouchReport {
    static constexpr size_t kSize = 124;
    static constexpr int kContacts = 10;
    uint8_t bytes[kSize];

    HidcTouchReport() { clear(); }
    // Every contact empty, the scan time 0.
    void clear();
    void set_scan_time(uint16_t time);
    // Contact k (0 to 9) at x, y (0 to 32767), touching when `tip`.
    void set_contact(int k, bool tip, int x, int y);
    void set_count(int count);
};
