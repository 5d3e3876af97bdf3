#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The picture the virtual display device shows: a file under the box's root
// that the device keeps mapped and rewrites whenever it composes. Anyone may
// read it at any time: a header, then height rows of stride bytes.
//
// The sequence number is odd while a picture is being written and grows by
// two with every finished picture; a reader that sees the same even number
// before and after copying the pixels has a whole picture.
struct VirtualScreenHeader {
    char magic[8]; // "VSCREEN1"
    uint32_t sequence;
    uint32_t width;
    uint32_t height;
    uint32_t stride; // bytes per row
    uint32_t format; // DRM fourcc, XRGB8888
    uint32_t reserved;
};

// Where the device writes it.
std::string virtual_screen_path();

struct VirtualScreen {
    uint32_t sequence = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t format = 0;
    std::vector<uint8_t> pixels;
    // Pixel at (x, y) as 0xRRGGBB.
    uint32_t rgb(uint32_t x, uint32_t y) const;
};

// Reads one whole picture; 0, or -1 when the file is missing or malformed.
int read_virtual_screen(const std::string& path, VirtualScreen& out);

// The device side: the mapped file.
class VirtualScreenFile {
public:
    VirtualScreenFile() = default;
    ~VirtualScreenFile();
    VirtualScreenFile(const VirtualScreenFile&) = delete;
    VirtualScreenFile& operator=(const VirtualScreenFile&) = delete;

    // Creates the file (and its folder); -1 on failure.
    int open(const std::string& path);
    // Publishes a picture of width x height XRGB8888 pixels (stride in bytes).
    void publish(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);

private:
    int resize(size_t bytes);
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    size_t size_ = 0;
    uint32_t sequence_ = 0;
};
