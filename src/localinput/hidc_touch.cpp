#include "localinput/hidc_touch.h"

#include <array>
#include <cstring>

// A multi-touch digitizer of ten contacts. Input report 0x13: contact count
// (8 bits), scan time (16 bits, 100 us), then per contact a tip switch and a
// confidence bit (and 6 padding bits), its identifier (8), width and height
// (16 each), X and Y (16 each, 0 to 32767) and azimuth (16). Feature report
// 0x12: the contact count maximum (16).

namespace {

// Up to the first contact: the application collection, report 0x13's count
// and scan time.
constexpr uint8_t kHead[] = {
    0x05, 0x0D,                     // Usage Page (Digitizer)
    0x09, 0x04,                     // Usage (Touch Screen)
    0xA1, 0x01,                     // Collection (Application)
    0x85, 0x13,                     //   Report ID (0x13)
    0x09, 0x54,                     //   Usage (Contact Count)
    0x15, 0x00,                     //   Logical Minimum (0)
    0x25, 0x0A,                     //   Logical Maximum (10)
    0x75, 0x08,                     //   Report Size (8)
    0x95, 0x01,                     //   Report Count (1)
    0x81, 0x02,                     //   Input (Data, Variable, Absolute)
    0x09, 0x56,                     //   Usage (Scan Time)
    0x27, 0xFF, 0xFF, 0x00, 0x00,   //   Logical Maximum (65535)
    0x55, 0x0C,                     //   Unit Exponent (-4)
    0x66, 0x01, 0x10,               //   Unit (SI Linear: seconds)
    0x75, 0x10,                     //   Report Size (16)
    0x81, 0x02,                     //   Input (Data, Variable, Absolute)
};

// One contact's logical collection; the ten contacts are described alike.
constexpr uint8_t kContact[] = {
    0x09, 0x22,                     //   Usage (Finger)
    0xA1, 0x02,                     //   Collection (Logical)
    0xA4,                           //     Push
    0x05, 0x0D,                     //     Usage Page (Digitizer)
    0x55, 0x00,                     //     Unit Exponent (0)
    0x65, 0x00,                     //     Unit (None)
    0x35, 0x00,                     //     Physical Minimum (0)
    0x45, 0x00,                     //     Physical Maximum (0)
    0x09, 0x42,                     //     Usage (Tip Switch)
    0x09, 0x47,                     //     Usage (Confidence)
    0x15, 0x00,                     //     Logical Minimum (0)
    0x26, 0x01, 0x00,               //     Logical Maximum (1)
    0x75, 0x01,                     //     Report Size (1)
    0x95, 0x02,                     //     Report Count (2)
    0x81, 0x02,                     //     Input (Data, Variable, Absolute)
    0x95, 0x06,                     //     Report Count (6)
    0x81, 0x03,                     //     Input (Constant, Variable, Absolute)
    0x09, 0x51,                     //     Usage (Contact Identifier)
    0x15, 0x00,                     //     Logical Minimum (0)
    0x25, 0x09,                     //     Logical Maximum (9)
    0x75, 0x08,                     //     Report Size (8)
    0x95, 0x01,                     //     Report Count (1)
    0x81, 0x02,                     //     Input (Data, Variable, Absolute)
    0x55, 0x0E,                     //     Unit Exponent (-2)
    0x65, 0x11,                     //     Unit (SI Linear: centimetre)
    0x09, 0x48,                     //     Usage (Width)
    0x09, 0x49,                     //     Usage (Height)
    0x15, 0x00,                     //     Logical Minimum (0)
    0x26, 0xFF, 0x7F,               //     Logical Maximum (32767)
    0x35, 0x00,                     //     Physical Minimum (0)
    0x46, 0x73, 0x0D,               //     Physical Maximum (3443)
    0x75, 0x10,                     //     Report Size (16)
    0x95, 0x02,                     //     Report Count (2)
    0x81, 0x02,                     //     Input (Data, Variable, Absolute)
    0x05, 0x01,                     //     Usage Page (Generic Desktop)
    0x09, 0x30,                     //     Usage (X)
    0x26, 0xFF, 0x7F,               //     Logical Maximum (32767)
    0x46, 0x73, 0x0D,               //     Physical Maximum (3443)
    0x95, 0x01,                     //     Report Count (1)
    0x81, 0x02,                     //     Input (Data, Variable, Absolute)
    0x09, 0x31,                     //     Usage (Y)
    0x46, 0x91, 0x07,               //     Physical Maximum (1937)
    0x81, 0x02,                     //     Input (Data, Variable, Absolute)
    0x05, 0x0D,                     //     Usage Page (Digitizer)
    0x09, 0x3F,                     //     Usage (Azimuth)
    0x27, 0x6F, 0xF5, 0x00, 0x00,   //     Logical Maximum (62831)
    0x55, 0x0C,                     //     Unit Exponent (-4)
    0x65, 0x12,                     //     Unit (SI Rotation: radians)
    0x47, 0x6F, 0xF5, 0x00, 0x00,   //     Physical Maximum (62831)
    0x81, 0x02,                     //     Input (Data, Variable, Absolute)
    0xB4,                           //     Pop
    0xC0,                           //   End Collection
};

// After the last contact: feature report 0x12, then the collection's end.
constexpr uint8_t kTail[] = {
    0x55, 0x00,                     //   Unit Exponent (0)
    0x65, 0x00,                     //   Unit (None)
    0x85, 0x12,                     //   Report ID (0x12)
    0x09, 0x55,                     //   Usage (Contact Count Maximum)
    0x25, 0x0A,                     //   Logical Maximum (10)
    0x75, 0x10,                     //   Report Size (16)
    0x95, 0x01,                     //   Report Count (1)
    0xB1, 0x02,                     //   Feature (Data, Variable, Absolute)
    0xC0,                           // End Collection
};

constexpr std::array<uint8_t, kHidcTouchDescriptorSize> assemble()
{
    static_assert(sizeof kHead + HidcTouchReport::kContacts * sizeof kContact + sizeof kTail ==
                  kHidcTouchDescriptorSize);
    std::array<uint8_t, kHidcTouchDescriptorSize> out{};
    size_t at = 0;
    for (uint8_t b : kHead) out[at++] = b;
    for (int k = 0; k < HidcTouchReport::kContacts; ++k)
        for (uint8_t b : kContact) out[at++] = b;
    for (uint8_t b : kTail) out[at++] = b;
    return out;
}

} // namespace

const std::array<uint8_t, kHidcTouchDescriptorSize> kHidcTouchDescriptor = assemble();

void HidcTouchReport::clear()
{
    memset(bytes, 0, sizeof bytes);
    bytes[0] = kHidcTouchReportId;
}

void HidcTouchReport::set_scan_time(uint16_t time)
{
    bytes[2] = static_cast<uint8_t>(time);
    bytes[3] = static_cast<uint8_t>(time >> 8);
}

void HidcTouchReport::set_contact(int k, bool tip, int x, int y)
{
    if (k < 0 || k >= kContacts) return;
    uint8_t* c = bytes + 4 + 12 * k;
    memset(c, 0, 12);
    c[0] = static_cast<uint8_t>((tip ? 0x01 : 0x00) | 0x02); // tip switch, confidence
    c[1] = static_cast<uint8_t>(k);
    c[6] = static_cast<uint8_t>(x);
    c[7] = static_cast<uint8_t>(x >> 8);
    c[8] = static_cast<uint8_t>(y);
    c[9] = static_cast<uint8_t>(y >> 8);
}

void HidcTouchReport::set_count(int count) { bytes[1] = static_cast<uint8_t>(count); }
