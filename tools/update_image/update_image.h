#pragma once

// Firmware images (update_rk3566.img) laid out as the box's updater reads
// them: the 102-byte RKFW head, the boot part, the RKAF package (its
// 3724-byte head with the item table, then each item's bytes), and last the
// 32 lower-case hex digits of the MD5 of everything before them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace update_image {

// One partition image: the partition it is written to and its bytes.
struct Item {
    std::string name;
    std::string data;
    std::string file = ""; // its file name in the package (for the box's log); "<name>.img" when empty
};

// The package's item table has 32 entries, each name 32 bytes with its NUL.
constexpr size_t kMaxItems = 32;
constexpr size_t kMaxNameBytes = 31;

// Why `items` cannot make an image the box writes, or "" when they can: no
// item, more than the table holds, a name empty, too long, twice, "." or
// "..", holding a '/' or a control character, or more bytes than the head's
// 32-bit sizes state.
std::string check_items(const std::vector<Item>& items);

// The image without its MD5 text. The item named "bootloader" is the boot
// part too, which the head points at. Made as given, unchecked: names are
// cut at 32 bytes and items past 32 left out.
std::string image_body(const std::vector<Item>& items);

// The 32 lower-case hex digits of the MD5 of `bytes`, which end an image.
std::string md5_text(const std::string& bytes);

// The whole image: image_body then its MD5 text.
std::string make_image(const std::vector<Item>& items);

// `value` as 2 or 4 little-endian bytes at `at` of `bytes`.
void put16(std::string& bytes, size_t at, uint16_t value);
void put32(std::string& bytes, size_t at, uint32_t value);

} // namespace update_image
