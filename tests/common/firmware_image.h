#pragma once

// Firmware images for tests, laid out as the firmware tools make them: the
// 102-byte RKFW head, the boot part, the RKAF package (head, item table,
// item data), then the 32-digit MD5 of everything before it.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fw_image {

inline void put16(std::string& s, size_t at, uint16_t v)
{
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::string md5_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

struct Item {
    std::string name;
    std::string data;
};

// An image as the firmware tools lay it out: the 102-byte head, the boot
// part, then the package (head, item table, item data), then the MD5 text.
struct ImageLayout {
    std::vector<Item> items;
    std::string boot = "BOOTLOADER-BYTES";
    size_t tail_padding = 0; // bytes between the package and the MD5 text
    bool upper_md5 = false;
    int count_override = -1;
};

inline std::string make_image(const ImageLayout& layout)
{
    std::string head(102, '\0');
    memcpy(head.data(), "RKFW", 4);
    put16(head, 4, 102);
    put32(head, 6, 0x01020003);
    const uint32_t boot_offset = 102;
    const uint32_t fw_offset = boot_offset + static_cast<uint32_t>(layout.boot.size());
    put32(head, 25, boot_offset);
    put32(head, 29, static_cast<uint32_t>(layout.boot.size()));

    std::string pkg(3724, '\0');
    memcpy(pkg.data(), "RKAF", 4);
    memcpy(pkg.data() + 8, "model", 5);
    uint32_t count = layout.count_override >= 0 ? static_cast<uint32_t>(layout.count_override) : layout.items.size();
    put32(pkg, 136, count);
    std::string data;
    for (size_t i = 0; i < layout.items.size() && i < 32; ++i) {
        size_t at = 140 + i * 112;
        memcpy(pkg.data() + at, layout.items[i].name.data(), std::min<size_t>(layout.items[i].name.size(), 32));
        memcpy(pkg.data() + at + 32, "file.img", 8);
        put32(pkg, at + 96, static_cast<uint32_t>(pkg.size() + data.size())); // relative to the package
        put32(pkg, at + 104, static_cast<uint32_t>(layout.items[i].data.size()));
        put32(pkg, at + 108, static_cast<uint32_t>(layout.items[i].data.size()));
        data += layout.items[i].data;
    }
    std::string package = pkg + data;
    put32(pkg, 4, static_cast<uint32_t>(package.size()));
    package = pkg + data;
    put32(head, 33, fw_offset);
    put32(head, 37, static_cast<uint32_t>(package.size()));
    std::string body = head + layout.boot + package + std::string(layout.tail_padding, 'T');
    std::string md5 = md5_hex(body);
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
                      {"bootloader", "ignored: the head's boot part is written"},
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
