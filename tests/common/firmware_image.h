#pragma once

// Firmware images for tests, made by the image maker's own code
// (tools/update_image), with the damage a test asks for.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update_image.h"

namespace fw_image {

using update_image::md5_text;
using update_image::put32;
using Item = update_image::Item;

// An image as the image maker lays it out, and how a test damages it.
struct ImageLayout {
    std::vector<Item> items;
    size_t tail_padding = 0; // bytes between the package and the MD5 text
    bool upper_md5 = false;
    int count_override = -1; // the item count the package head states
};

inline std::string make_image(const ImageLayout& layout)
{
    std::string body = update_image::image_body(layout.items);
    if (layout.count_override >= 0) {
        // The count is at 136 of the package, which the head's firmware offset (at 33) points at.
        uint32_t package = 0;
        for (int i = 3; i >= 0; --i) package = package << 8 | static_cast<uint8_t>(body[33 + i]);
        put32(body, package + 136, static_cast<uint32_t>(layout.count_override));
    }
    body += std::string(layout.tail_padding, 'T');
    std::string md5 = md5_text(body);
    if (layout.upper_md5)
        for (char& c : md5) c = static_cast<char>(toupper(c));
    return body + md5;
}

inline const char* const kParameter =
    "FIRMWARE_VER: 1.0\n"
    "# mtdparts=rk29xxnand:0x1@0x1(commented)\n"
    "CMDLINE: console=ttyFIQ0 mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),0x00010000@0x00006000(boot:bootable),"
    "0x00008000@0x00016000(params),-@0x00020000(userdata:grow)\n"
    "uuid:boot=614e0000-0000-4b53-8000-1d28000054a9\n";

inline ImageLayout good_layout()
{
    return ImageLayout{{{"parameter", kParameter},
                      {"bootloader", "BOOTLOADER-BYTES"},
                      {"boot", std::string(3000, 'K')},
                      {"params", "PARAMS"},
                      {"picture", "PICTURE"}}};
}

// The board's partitions as a PC root stands them in: a sparse file of
// kPartitionBytes under `by_name` (a root's dev/block/by-name) for each item
// of the image, as the README's step makes them. The updater writes into
// them and makes none. False when one cannot be made.
constexpr off_t kPartitionBytes = 1 << 20;

inline bool make_partitions(const std::string& by_name, const ImageLayout& layout)
{
    std::error_code error;
    std::filesystem::create_directories(by_name, error);
    for (const Item& item : layout.items) {
        const std::string path = by_name + "/" + item.name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool sized = ftruncate(fd, kPartitionBytes) == 0;
        close(fd);
        if (!sized) return false;
    }
    return true;
}

// Whether a partition file made by make_partitions was left as it was made.
inline bool untouched_partition(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() == static_cast<size_t>(kPartitionBytes) && bytes.find_first_not_of('\0') == std::string::npos;
}

} // namespace fw_image
