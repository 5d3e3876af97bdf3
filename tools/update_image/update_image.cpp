/*
 * Lays out a firmware image in memory: check_items tells whether a list of items can be written,
 * image_body builds the head, boot part and package from them, and make_image appends the MD5 text
 * of that body. Numbers go in little-endian through put16 and put32 into zero-filled buffers, so
 * unwritten fields and the ends of text fields stay zero. The head's offsets are filled in after
 * the package is built, since its size is known only then.
 */
#include "update_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace update_image {

namespace {

constexpr size_t kHeadBytes = 102;
constexpr size_t kPackageHeadBytes = 3724;
constexpr size_t kItemTable = 140;
// Item entries start at byte 140 of the package head, 112 bytes each: 140 + 32 * 112 = 3724, the
// head's size.
constexpr size_t kItemBytes = 112;
constexpr uint32_t kVersion = 0x01020003; // 1.2.3
constexpr const char* kBootloader = "bootloader";

bool has_control_byte(const std::string& text)
{
    // Bytes from 0x80 up are not counted, since the cast makes them large.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A fixed-width text field of the package head, cut to leave its NUL.
void put_text(std::string& bytes, size_t at, size_t width, const std::string& text)
{
    // Writes no NUL itself; the buffer's zero stays after the text, so a width of field size - 1
    // always leaves one.
    memcpy(bytes.data() + at, text.data(), std::min(text.size(), width));
}

const Item* bootloader(const std::vector<Item>& items)
{
    for (const Item& item : items)
        if (item.name == kBootloader) return &item;
    return nullptr;
}

} // namespace

void put16(std::string& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, size_t at, uint32_t value)
{
    // 0x01020003 is written as 03 00 02 01.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string check_items(const std::vector<Item>& items)
{
    if (items.empty()) return "no item";
    if (items.size() > kMaxItems) return std::to_string(items.size()) + " items, at most " + std::to_string(kMaxItems);
    std::set<std::string> names;
    // The head states the boot part's and the package's sizes in 32 bits.
    uint64_t package = kPackageHeadBytes;
    for (const Item& item : items) {
        const std::string& name = item.name;
        if (name.empty() || name.size() > kMaxNameBytes)
            return "item name \"" + name + "\": 1 to " + std::to_string(kMaxNameBytes) + " bytes";
        if (name == "." || name == ".." || name.find('/') != std::string::npos || has_control_byte(name))
            return "item name \"" + name + "\" cannot name a partition";
        // A repeated name is caught when set::insert finds it already present.
        if (!names.insert(name).second) return "item \"" + name + "\" twice";
        package += item.data.size();
    }
    // The package head counts too, so the items may total at most UINT32_MAX - 3724 bytes.
    if (package > UINT32_MAX) return "more than 4 GiB of items";
    return "";
}

std::string image_body(const std::vector<Item>& items)
{
    const Item* loader = bootloader(items);
    // Without a bootloader item the boot part is empty and the package follows the head at 102.
    const std::string boot = loader ? loader->data : "";
    std::string head(kHeadBytes, '\0');
    memcpy(head.data(), "RKFW", 4);
    put16(head, 4, kHeadBytes);
    put32(head, 6, kVersion);
    // The boot part begins right after the head, at 102.
    put32(head, 25, kHeadBytes);
    put32(head, 29, static_cast<uint32_t>(boot.size()));

    std::string package(kPackageHeadBytes, '\0');
    memcpy(package.data(), "RKAF", 4);
    put_text(package, 8, 34 - 1, "RK3566");
    const size_t count = std::min(items.size(), kMaxItems);
    put32(package, 136, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Item& item = items[i];
        const size_t at = kItemTable + i * kItemBytes;
        put_text(package, at, 32, item.name);
        put_text(package, at + 32, 60 - 1, item.file.empty() ? item.name + ".img" : item.file);
        // Positions are from the package's start; sizes are the item's.
        put32(package, at + 96, static_cast<uint32_t>(package.size()));
        put32(package, at + 104, static_cast<uint32_t>(item.data.size()));
        put32(package, at + 108, static_cast<uint32_t>(item.data.size()));
        package += item.data;
    }
    // Written once every item was appended: the whole package's size, its head included.
    put32(package, 4, static_cast<uint32_t>(package.size()));
    // The package follows the boot part: with a 500-byte boot part it starts at 602.
    put32(head, 33, static_cast<uint32_t>(kHeadBytes + boot.size()));
    put32(head, 37, static_cast<uint32_t>(package.size()));
    return head + boot + package;
}

std::string md5_text(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // On digest failure the text is empty and the image ends without a checksum.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return "";
    std::string text;
    char two[3];
    // 16 MD5 bytes give 32 hex digits.
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        text += two;
    }
    return text;
}

std::string make_image(const std::vector<Item>& items)
{
    std::string body = image_body(items);
    return body + md5_text(body);
}

} // namespace update_image
