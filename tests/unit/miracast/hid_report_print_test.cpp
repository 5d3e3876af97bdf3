// The report-descriptor printer on three usual descriptors, its lines
// written out from the USB HID standard; the end of the buffer.
#include "miracast/hid_report_print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hid_descriptors.h"
#include "common/log_capture.h"

namespace {

// Runs the parser over d and returns the log text it wrote meanwhile. Each printed item is one
// message, and the expected texts below see these messages as lines ending in a newline.
std::string printed(const std::vector<uint8_t>& d)
{
    LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
    // The length is cut to 16 bits, so only buffers up to 65535 bytes are passed whole. An empty
    // vector gives length zero, where data() need not point anywhere.
    ri_Parse(d.data(), static_cast<uint16_t>(d.size()));
    return log.messages();
}

// The log lines of the heading and the items.
std::string lines(std::initializer_list<const char*> items)
{
    // Every parse starts with this heading, even on an empty buffer.
    std::string text = "Report Item Parse:\n";
    for (const char* item : items) text += std::string(item) + "\n";
    return text;
}

// The layout uses two spaces of indent per open collection, and main items (Input, Output,
// Feature) sit one step deeper than the items before them. End Collection returns to its
// collection's level. Items print in descriptor order, which is why Report Count and Report Size
// swap places between the button field and the X, Y field.
TEST(ReportDescriptor, BootMouse)
{
    // The buttons take 3 × 1 bits and the constant padding 1 × 5 bits, which makes one byte. X and
    // Y then take 2 × 8 bits of relative data, with signed limits printed as -127 and 127.
    EXPECT_EQ(printed(kBootMouse), lines({
                                       "Usage Page (Generic Desktop)",
                                       "Usage (Mouse)",
                                       "Collection (Application)",
                                       "  Usage (Pointer)",
                                       "  Collection (Physical)",
                                       "    Usage Page (Buttons)",
                                       "    Usage Min (1)",
                                       "    Usage Max (3)",
                                       "    Logical Min (0)",
                                       "    Logical Max (1)",
                                       "    Report Count (3)",
                                       "    Report Size (1)",
                                       "      Input (Data, Var, Abs)",
                                       "    Report Count (1)",
                                       "    Report Size (5)",
                                       "      Input (Cnst, Array, Abs)",
                                       "    Usage Page (Generic Desktop)",
                                       "    Usage (X)",
                                       "    Usage (Y)",
                                       "    Logical Min (-127)",
                                       "    Logical Max (127)",
                                       "    Report Size (8)",
                                       "    Report Count (2)",
                                       "      Input (Data, Var, Rel)",
                                       "  End Collection",
                                       "End Collection",
                                   }));
}

// Output items indent exactly as inputs do, and globals print where they stand, so Report Count
// and Size here come before the Usage Page they precede.
TEST(ReportDescriptor, BootKeyboard)
{
    // The modifiers are 8 × 1 bits for usages 224 to 231, followed by one constant byte. Next come
    // 5 LED output bits plus 3 padding bits, making one byte, and then 6 key bytes with values
    // from 0 to 101.
    EXPECT_EQ(printed(kBootKeyboard), lines({
                                          "Usage Page (Generic Desktop)",
                                          "Usage (Keyboard)",
                                          "Collection (Application)",
                                          "  Usage Page (Keyboard)",
                                          "  Usage Min (224)",
                                          "  Usage Max (231)",
                                          "  Logical Min (0)",
                                          "  Logical Max (1)",
                                          "  Report Size (1)",
                                          "  Report Count (8)",
                                          "    Input (Data, Var, Abs)",
                                          "  Report Count (1)",
                                          "  Report Size (8)",
                                          "    Input (Cnst, Array, Abs)",
                                          "  Report Count (5)",
                                          "  Report Size (1)",
                                          "  Usage Page (LEDs)",
                                          "  Usage Min (1)",
                                          "  Usage Max (5)",
                                          "    Output (Data, Var, Abs)",
                                          "  Report Count (1)",
                                          "  Report Size (3)",
                                          "    Output (Cnst, Array, Abs)",
                                          "  Report Count (6)",
                                          "  Report Size (8)",
                                          "  Logical Min (0)",
                                          "  Logical Max (101)",
                                          "  Usage Page (Keyboard)",
                                          "  Usage Min (0)",
                                          "  Usage Max (101)",
                                          "    Input (Data, Array, Abs)",
                                          "End Collection",
                                      }));
}

// Two report IDs, a Logical collection nested inside the Application one, and a closing Feature
// item. Only the items present are printed, never the values a field inherits.
TEST(ReportDescriptor, TouchScreen)
{
    // Report Count (7) comes with no new Report Size, so it reuses size 1 and pads the tip switch
    // to a byte. X and Y show no Logical Min, as they keep the earlier 0, and Unit Exponent prints
    // signed as -2.
    EXPECT_EQ(printed(kTouchScreen), lines({
                                         "Usage Page (Digitizer)",
                                         "Usage (Touch Screen)",
                                         "Collection (Application)",
                                         "  Report ID (1)",
                                         "  Usage (Finger)",
                                         "  Collection (Logical)",
                                         "    Usage (Tip Switch)",
                                         "    Logical Min (0)",
                                         "    Logical Max (1)",
                                         "    Report Size (1)",
                                         "    Report Count (1)",
                                         "      Input (Data, Var, Abs)",
                                         "    Report Count (7)",
                                         "      Input (Cnst, Var, Abs)",
                                         "    Report Size (8)",
                                         "    Usage (Contact Identifier)",
                                         "    Report Count (1)",
                                         "      Input (Data, Var, Abs)",
                                         "    Usage Page (Generic Desktop)",
                                         "    Logical Max (4095)",
                                         "    Report Size (16)",
                                         "    Unit Exponent (-2)",
                                         "    Unit (SI Linear, Centimeter)",
                                         "    Usage (X)",
                                         "    Physical Min (0)",
                                         "    Physical Max (1205)",
                                         "      Input (Data, Var, Abs)",
                                         "    Physical Max (906)",
                                         "    Usage (Y)",
                                         "      Input (Data, Var, Abs)",
                                         "  End Collection",
                                         "  Usage Page (Digitizer)",
                                         "  Usage (Contact Count)",
                                         "  Logical Max (127)",
                                         "  Report Count (1)",
                                         "  Report Size (8)",
                                         "    Input (Data, Var, Abs)",
                                         "  Report ID (2)",
                                         "  Usage (Contact Count Maximum)",
                                         "  Logical Max (10)",
                                         "    Feature (Data, Var, Abs)",
                                         "End Collection",
                                     }));
}

TEST(ReportDescriptor, EndOfTheBuffer)
{
    // An item ending exactly at the end is printed; one claiming two data
    // bytes where one remains is not.
    EXPECT_EQ(printed({0x05, 0x01}), lines({"Usage Page (Generic Desktop)"}));
    // In the HID short-item format, the low two bits of the first byte give the data size. 0x26
    // ends in 2, so two bytes are claimed while only 0xFF remains, and "out of buffer." follows
    // the first item.
    EXPECT_EQ(printed({0x05, 0x01, 0x26, 0xFF}), lines({"Usage Page (Generic Desktop)"}) + "out of buffer.\n");
    // 0x27 ends in 3, which means four data bytes; only three remain, so nothing but the heading
    // and the warning is printed.
    EXPECT_EQ(printed({0x27, 0x01, 0x02, 0x03}), std::string("Report Item Parse:\n") + "out of buffer.\n");
    // An empty buffer prints the heading alone, with no warning.
    EXPECT_EQ(printed({}), "Report Item Parse:\n");
}

TEST(ReportDescriptor, FlagsPagesAndUnknownItems)
{
    // Feature with every flag: Volatile counts for it, not for an input;
    // a value above 255 is flagged.
    EXPECT_EQ(printed({0xB1, 0xFE, 0x81, 0xFE, 0x82, 0x00, 0x01}),
              lines({"  Feature (Data, Var, Rel, Wrap, NonLinear, No Preferred, Null State, Volatile)",
                     "  Input (Data, Var, Rel, Wrap, NonLinear, No Preferred, Null State)",
                     "  Input (Data, Array, Abs, \?\?\?)"}));
    // A page outside the tables, its usage, an unknown global item, a
    // delimiter, a reserved item type.
    EXPECT_EQ(printed({0x06, 0x34, 0x12, 0x09, 0x01, 0xF4, 0xA9, 0x01, 0x0C}),
              std::string("Report Item Parse:\n") + "0x1234\n" + "Usage Page (Unknown )\n" + "Usage (Unknown)\n" +
                  "Unknown Item: F4\n" + "Delimiter (Open Set)\n" + "Unknown Type: 0C, index: 8\n");
    // Consumer, button and keyboard usages; a usage with its own page.
    EXPECT_EQ(printed({0x05, 0x0C, 0x09, 0xE9, 0x05, 0x09, 0x09, 0x03, 0x05, 0x07, 0x09, 0x04, 0x0B, 0x38, 0x00, 0x01,
                       0x00, 0x65, 0x14, 0xA1, 0x07, 0xC0}),
              lines({"Usage Page (Consumer)", "Usage (Volume Increment)", "Usage Page (Buttons)", "Usage (Button 3)",
                     "Usage Page (Keyboard)", "Usage (Keyboard a and A)", "Usage (Wheel)",
                     "Unit (English Rotation, Degrees)", "Collection (Unknown)", "End Collection"}));
}

} // namespace
