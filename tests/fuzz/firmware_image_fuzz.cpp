// Fuzz target: a firmware image's partition text and the image head and
// item table. The first byte picks what the rest is: the parameter text
// (then its partitions are checked against a 128 MiB flash and, when they
// fit, made into a partition table), or a whole image file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rkupdate/update_img.h"

namespace {

constexpr uint64_t kFlashSectors = 0x40000;

void partition_text(const uint8_t* data, size_t size)
{
    std::vector<GptPartition> parts;
    if (getParamFromString(std::string(reinterpret_cast<const char*>(data), size), &parts) != 0) return;
    if (check_partition_layout(parts, kFlashSectors) != 0) return;
    std::vector<uint8_t> table;
    if (create_gpt_buffer(parts, kFlashSectors, &table) != 0) return;
    // Every entry lies within the usable sectors (34 .. sectors - 34).
    for (size_t i = 0; i < parts.size(); ++i) {
        const uint8_t* e = table.data() + 1024 + 128 * i;
        uint64_t first = 0, last = 0;
        for (int b = 7; b >= 0; --b) {
            first = first << 8 | e[32 + b];
            last = last << 8 | e[40 + b];
        }
        if (first < 34 || last > kFlashSectors - 34 || first > last) abort();
    }
}

void image_file(const uint8_t* data, size_t size)
{
    // The image as a file of its own in memory, named through /proc.
    int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0) return;
    if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        ImageInfo info;
        if (parse_update_image(path.c_str(), &info) == 0) {
            for (const UpdateItem& item : info.items)
                if (item.position > info.file_size || item.size > info.file_size - item.position) abort();
        }
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    if (data[0] & 1) image_file(data + 1, size - 1);
    else partition_text(data + 1, size - 1);
    return 0;
}
