/*
 * Converts a fake device description between FakeDeviceInfo and a text form where each line is a
 * keyword followed by its numbers. Parsing reads word by word with range checks, and
 * format_fake_info writes the same keywords. The file also names the two sidecar files kept beside
 * a device path.
 */
#include "fake_info.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Event codes and types stay within what the kernel's tables hold.
constexpr long kMaxCode = KEY_MAX;
// Caps the bytes that descriptor lines can add, counted over all of them together.
constexpr long kMaxDescriptor = 4096;

bool number(const std::string& word, long min, long max, long& out)
{
    if (word.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and leading-0 octal, so the hex that format_fake_info
    // writes reads back. The whole word must be a number in [min, max].
    long value = strtol(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

std::string hex(long value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// One line, its keyword already read; false when malformed.
bool parse_line(const std::string& key, std::istringstream& words, const std::string& rest, FakeDeviceInfo& out)
{
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    // Room for the seven numbers of the longest abs line; fields that a shorter line omits stay 0.
    long v[7] = {};
    if (key == "name") {
        out.name = rest;
        return true;
    }
    if (key == "id") {
        if (args.size() != 4) return false;
        for (size_t i = 0; i < 4; ++i)
            if (!number(args[i], 0, 0xffff, v[i])) return false;
        out.bus = static_cast<uint16_t>(v[0]);
        out.vendor = static_cast<uint16_t>(v[1]);
        out.product = static_cast<uint16_t>(v[2]);
        out.version = static_cast<uint16_t>(v[3]);
        return true;
    }
    if (key == "driver") {
        if (args.size() != 1 || !number(args[0], 0, INT_MAX, v[0])) return false;
        out.driver_version = static_cast<int>(v[0]);
        return true;
    }
    if (key == "bits") {
        if (args.empty() || !number(args[0], 1, EV_MAX, v[0])) return false;
        // A bits line with only a type still enters that type, with no codes. Repeated lines for
        // one type add to its set.
        std::set<int>& codes = out.bits[static_cast<int>(v[0])];
        for (size_t i = 1; i < args.size(); ++i) {
            if (!number(args[i], 0, kMaxCode, v[1])) return false;
            codes.insert(static_cast<int>(v[1]));
        }
        return true;
    }
    if (key == "abs") {
        // Three numbers give the axis, minimum and maximum; six add fuzz, flat and resolution;
        // seven add the current value. For example, "abs 0 0 255" sets the range 0..255 and leaves
        // the rest 0.
        if (args.size() != 3 && args.size() != 6 && args.size() != 7) return false;
        if (!number(args[0], 0, ABS_MAX, v[0])) return false;
        for (size_t i = 1; i < args.size(); ++i)
            if (!number(args[i], INT_MIN, INT_MAX, v[i])) return false;
        input_absinfo info = {};
        info.minimum = static_cast<int32_t>(v[1]);
        info.maximum = static_cast<int32_t>(v[2]);
        info.fuzz = static_cast<int32_t>(v[3]);
        info.flat = static_cast<int32_t>(v[4]);
        info.resolution = static_cast<int32_t>(v[5]);
        info.value = static_cast<int32_t>(v[6]);
        out.abs[static_cast<int>(v[0])] = info;
        return true;
    }
    if (key == "prop") {
        for (const std::string& a : args) {
            if (!number(a, 0, INPUT_PROP_MAX, v[0])) return false;
            out.props.insert(static_cast<int>(v[0]));
        }
        return true;
    }
    if (key == "descriptor") {
        for (const std::string& a : args) {
            // Bytes are hex with or without 0x, so "1f" is read as "0x1f".
            if (!number(a.rfind("0x", 0) == 0 ? a : "0x" + a, 0, 0xff, v[0])) return false;
            if (out.descriptor.size() >= kMaxDescriptor) return false;
            out.descriptor.push_back(static_cast<uint8_t>(v[0]));
        }
        return true;
    }
    return false;
}

} // namespace

std::set<int> FakeDeviceInfo::types() const
{
    // EV_SYN is always in the set, as is every type with a bits line, and EV_ABS whenever any axis
    // is given.
    std::set<int> result = {EV_SYN};
    for (const auto& [type, codes] : bits) result.insert(type);
    if (!abs.empty()) result.insert(EV_ABS);
    return result;
}

std::string format_fake_info(const FakeDeviceInfo& info)
{
    std::string text = "name " + info.name + "\n";
    text += "id " + hex(info.bus) + " " + hex(info.vendor) + " " + hex(info.product) + " " + hex(info.version) + "\n";
    // Id and driver numbers are written in hex and the rest in decimal; number() reads both.
    text += "driver " + hex(info.driver_version) + "\n";
    for (const auto& [type, codes] : info.bits) {
        text += "bits " + std::to_string(type);
        for (int code : codes) text += " " + std::to_string(code);
        text += "\n";
    }
    for (const auto& [axis, a] : info.abs)
        text += "abs " + std::to_string(axis) + " " + std::to_string(a.minimum) + " " + std::to_string(a.maximum) + " " +
                std::to_string(a.fuzz) + " " + std::to_string(a.flat) + " " + std::to_string(a.resolution) + " " +
                std::to_string(a.value) + "\n";
    if (!info.props.empty()) {
        text += "prop";
        for (int p : info.props) text += " " + std::to_string(p);
        text += "\n";
    }
    if (!info.descriptor.empty()) {
        text += "descriptor";
        for (uint8_t b : info.descriptor) {
            char byte[4];
            snprintf(byte, sizeof byte, " %02x", b);
            text += byte;
        }
        text += "\n";
    }
    return text;
}

int parse_fake_info(const std::string& text, FakeDeviceInfo& out, std::string* error)
{
    // The result starts from defaults, so fields with no line keep them. On failure, out keeps
    // what earlier lines set and error gets the offending line.
    out = FakeDeviceInfo{};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t hash = line.find('#');
        // A '#' starts a comment, except on a line beginning with "name", where it belongs to the
        // name.
        std::string content = line.substr(0, line.rfind("name", 0) == 0 ? std::string::npos : hash);
        std::istringstream words(content);
        std::string key;
        if (!(words >> key)) continue;
        std::string rest;
        if (key == "name") {
            // For a line starting with the keyword, the name is everything after it and the blanks
            // that follow, inner spaces included.
            size_t at = content.find_first_not_of(" \t", 4);
            rest = at == std::string::npos ? "" : content.substr(at);
        }
        if (!parse_line(key, words, rest, out)) {
            if (error) *error = line;
            return -1;
        }
    }
    return 0;
}

// The sidecar with the device's description, which FakeInputDevice writes before it makes the
// socket.
std::string fake_info_path(const std::string& device_path) { return device_path + ".info"; }

// The grab marker: the device counts as grabbed while this file exists.
std::string fake_grab_path(const std::string& device_path) { return device_path + ".grab"; }
