/*
 * Prints a HID report descriptor to the log, one line per item, indented by collection depth.
 * ri_Parse walks the bytes, splits each item's prefix into data size, type and tag, gathers the
 * little-endian data, and passes it to the formatter for main, global or local items. The
 * formatters build their text through text() into the shared g_text, and ri_dataType, ri_Exponent
 * and ri_Unit build theirs in their own static buffers, so each pointer returned stays valid only
 * until the next call of the same function. The current usage page is kept in g_page: each parse
 * resets it, a global Usage Page item sets it, and later local Usage items with fewer than four
 * bytes read it.
 */
#include "miracast/hid_report_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/Logging.h"

namespace {

// Main item tags.
enum { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };

std::string g_text; // the item text being built (not reentrant)

const char* text(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* text(const char* format, ...)
{
    // vsnprintf cuts longer text at 255 characters.
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Copied into g_text so the pointer outlives the stack buffer; the next call overwrites it.
    g_text = buffer;
    return g_text.c_str();
}

// A value of `size` data bytes as a signed number (the minima, maxima and
// exponents the HID standard defines as signed).
int32_t signed_value(uint32_t data, int size)
{
    // Size 1 with data 0xFF gives -1, and size 2 with 0x8000 gives -32768; sizes 0 and 4 fall to
    // the default, and size 0 always has data 0.
    switch (size) {
    case 1: return static_cast<int8_t>(data);
    case 2: return static_cast<int16_t>(data);
    default: return static_cast<int32_t>(data);
    }
}

uint32_t g_page = 0; // the current usage page

} // namespace

const char* ri_dataType(uint8_t tag, uint32_t data)
{
    static char flags[128];
    // Bits 0 to 2 always give one word each, so data 0x02 gives "Data, Var, Abs".
    snprintf(flags, sizeof flags, "%s%s%s", data & 0x01 ? "Cnst" : "Data", data & 0x02 ? ", Var" : ", Array",
             data & 0x04 ? ", Rel" : ", Abs");
    const char* extra[] = {", Wrap", ", NonLinear", ", No Preferred", ", Null State", ", Volatile"};
    // Bits 3 to 7 each add one name in table order, bounded by strncat to the 128-byte buffer.
    for (int bit = 3; bit <= 7; ++bit) {
        if (!(data & (1u << bit))) continue;
        if (bit == 7 && tag == kInput) continue; // an input cannot be volatile
        strncat(flags, extra[bit - 3], sizeof flags - strlen(flags) - 1);
    }
    // Data wider than one byte gets a marker after the flags.
    if (data > 255) strncat(flags, ", \?\?\?", sizeof flags - strlen(flags) - 1);
    return flags;
}

const char* ri_ColletionType(uint32_t type)
{
    const char* names[] = {"Physical", "Application", "Logical", "Report", "Named Array", "Usage Switch", "Usage Modifier"};
    // Types 7 and up, vendor values included, print "Unknown".
    return type < 7 ? names[type] : "Unknown";
}

const char* ri_Exponent(uint32_t data)
{
    static char exponent[8];
    // Four-bit two's complement: 0x7 gives 7, 0x8 gives -8, 0xF gives -1; bits above the low
    // nibble are ignored.
    int value = static_cast<int>(data & 0xF);
    snprintf(exponent, sizeof exponent, "%d", value >= 8 ? value - 16 : value);
    return exponent;
}

const char* ri_Unit(uint32_t data)
{
    static char unit[160];
    const char* systems[] = {"None", "SI Linear", "SI Rotation", "English Linear", "English Rotation"};
    // Per system (1 to 4): length, mass, time, temperature, current, luminous intensity.
    const char* units[4][6] = {{"Centimeter", "Gram", "Seconds", "Kelvin", "Ampere", "Candela"},
                               {"Radians", "Gram", "Seconds", "Kelvin", "Ampere", "Candela"},
                               {"Inch", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela"},
                               {"Degrees", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela"}};
    // The low nibble is the system; a system above 4 prints the whole value in hex. Otherwise
    // nibbles 1 to 6 are signed exponents of the six base units.
    const uint32_t system = data & 0xF;
    if (system > 4) {
        snprintf(unit, sizeof unit, "Vendor 0x%x", data);
        return unit;
    }
    snprintf(unit, sizeof unit, "%s", systems[system]);
    if (system == 0) return unit;
    // For example data 0xF011: system 1, nibble 1 is 1 and nibble 3 is 0xF, so -1, giving "SI
    // Linear, Centimeter, Seconds^-1".
    for (int n = 1; n <= 6; ++n) {
        int exponent = static_cast<int>((data >> (4 * n)) & 0xF);
        if (exponent == 0) continue;
        if (exponent >= 8) exponent -= 16;
        char part[32];
        if (exponent == 1)
            snprintf(part, sizeof part, ", %s", units[system - 1][n - 1]);
        else
            snprintf(part, sizeof part, ", %s^%d", units[system - 1][n - 1], exponent);
        strncat(unit, part, sizeof unit - strlen(unit) - 1);
    }
    return unit;
}

const char* ri_MainItem(uint8_t tag, uint32_t data, uint8_t prefix)
{
    switch (tag) {
    // Data items carry two extra spaces, placing them one step inside the collection lines.
    case kInput: return text("  Input (%s)", ri_dataType(tag, data));
    case kOutput: return text("  Output (%s)", ri_dataType(tag, data));
    case kFeature: return text("  Feature (%s)", ri_dataType(tag, data));
    case kCollection: return text("Collection (%s)", ri_ColletionType(data));
    case kEndCollection: return text("End Collection");
    // An unhandled tag prints the raw prefix byte.
    default: return text("Unknown Item: %02X", prefix);
    }
}

const char* ri_GlobalItem(uint8_t tag, uint32_t data, int size, uint8_t prefix)
{
    switch (tag) {
    case 0x0:
        // Set before the text is built so that every later Usage item in this parse uses the new
        // page.
        g_page = data;
        return text("Usage Page (%s)", ri_UsagePage(data));
    case 0x1: return text("Logical Min (%d)", signed_value(data, size));
    case 0x2: return text("Logical Max (%d)", signed_value(data, size));
    case 0x3: return text("Physical Min (%d)", signed_value(data, size));
    case 0x4: return text("Physical Max (%d)", signed_value(data, size));
    case 0x5: return text("Unit Exponent (%s)", ri_Exponent(data));
    case 0x6: return text("Unit (%s)", ri_Unit(data));
    case 0x7: return text("Report Size (%u)", data);
    case 0x8: return text("Report ID (%u)", data);
    case 0x9: return text("Report Count (%u)", data);
    case 0xA: return text("Push");
    case 0xB: return text("Pop");
    default: return text("Unknown Item: %02X", prefix);
    }
}

const char* ri_LocalItem(uint8_t tag, uint32_t data, int size, uint8_t prefix)
{
    switch (tag) {
    case 0x0:
        // Four data bytes carry their own page in the high half.
        return text("Usage (%s)", size == 4 ? ri_Usage(data >> 16, data & 0xFFFF) : ri_Usage(g_page, data));
    case 0x1: return text("Usage Min (%u)", data);
    case 0x2: return text("Usage Max (%u)", data);
    case 0x3: return text("Designator Index (%u)", data);
    case 0x4: return text("Designator Min (%u)", data);
    case 0x5: return text("Designator Max (%u)", data);
    case 0x7: return text("String Index (%u)", data);
    case 0x8: return text("String Min (%u)", data);
    case 0x9: return text("String Max (%u)", data);
    case 0xA: return text("Delimiter (%s)", data == 0 ? "Close Set" : data == 1 ? "Open Set" : "Unknown Setting");
    default: return text("Unknown Item: %02X", prefix);
    }
}

void ri_Parse(const uint8_t* desc, uint16_t length)
{
    LOG_INFO << "Report Item Parse:";
    // The heading is logged even when desc is null, which then ends the parse.
    if (!desc) return;
    int indent = 0;
    g_page = 0;
    for (int i = 0; i < length;) {
        const uint8_t prefix = desc[i];
        // Size code 3 means four bytes. Prefix 0x05 gives size 1, type 1 (global), tag 0 (Usage
        // Page); prefix 0x27 gives size 4, type 1, tag 2 (Logical Max).
        const int size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        // An item may end exactly at the end of the buffer, never beyond.
        if (i + 1 + size > length) {
            LOG_ERROR << "out of buffer.";
            return;
        }
        uint32_t data = 0;
        // Little-endian: the bytes 0x34 0x12 give 0x1234.
        for (int b = 0; b < size; ++b) data |= static_cast<uint32_t>(desc[i + 1 + b]) << (8 * b);
        const char* line = nullptr;
        switch (type) {
        case 0:
            // End Collection steps back before printing so it lines up with its Collection; the
            // floor at 0 keeps an unmatched End from going negative.
            if (tag == kEndCollection && indent >= 2) indent -= 2;
            line = ri_MainItem(tag, data, prefix);
            LOG_INFO.format("%*s%s", indent, "", line);
            // Raised after printing, so only the items inside the collection are indented further.
            if (tag == kCollection) indent += 2;
            break;
        case 1: LOG_INFO.format("%*s%s", indent, "", ri_GlobalItem(tag, data, size, prefix)); break;
        case 2: LOG_INFO.format("%*s%s", indent, "", ri_LocalItem(tag, data, size, prefix)); break;
        // Type 3 is logged with its byte offset, and the walk goes on past it by its size.
        default: LOG_ERROR.format("Unknown Type: %02X, index: %d", prefix, i); break;
        }
        i += 1 + size;
    }
}
