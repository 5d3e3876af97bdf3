#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The picture the virtual display device shows: a file under the box's root
// that the device rewrites whenever it composes. Anyone may read it at any
// time: the header below, then height rows of stride bytes (XRGB8888).
//
// How to read it: read the header; an odd sequence means a picture is being
// written, so wait a moment and start again. Otherwise copy the stride x height
// bytes that follow the header, read the header again, and keep the copy only
// when the sequence is the same even number: the picture is then whole. The
// file is never shorter than the header plus the picture its header describes
// (it only grows), and the sequence only increases for the life of the file,
// also across device opens and writers. Width and height 0 mean the output is
// off.
struct VirtualScreenHeader {
    char magic[8]; // "VSCREEN1"
    uint32_t sequence; // odd while written, +2 per finished picture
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

// Reads only some pixels of one whole picture, as 0xRRGGBB (0 outside it),
// and the picture's header (its pixels left empty): for watching a few
// places of the screen often without copying all of it. 0, or -1.
struct ScreenPoint {
    uint32_t x, y;
};
int read_virtual_screen_points(const std::string& path, const std::vector<ScreenPoint>& points,
                               std::vector<uint32_t>& rgb, VirtualScreen& header);

// The writer side. Writers of one file, in this process or others, take
// turns (a lock on the file), so each one's sequence follows the last.
class VirtualScreenFile {
public:
    // The largest picture a file can hold: the device's largest mode.
    static constexpr uint32_t kMaxSide = 4096;

    VirtualScreenFile() = default;
    ~VirtualScreenFile();
    VirtualScreenFile(const VirtualScreenFile&) = delete;
    VirtualScreenFile& operator=(const VirtualScreenFile&) = delete;

    // Opens the file, or creates it (and its folder) with an empty picture;
    // an existing picture and its sequence are kept. -1 on failure.
    int open(const std::string& path);
    // Publishes a picture of width x height XRGB8888 pixels (stride in bytes).
    // -1 when it cannot: the last whole picture then stays readable.
    int publish(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);

    // Drawing in place: between begin_update and end_update the caller
    // changes the picture (width x height pixels, width * 4 bytes a row) in
    // the file itself, and readers wait for the end. `kept` tells whether the
    // pixels are still this writer's last picture of that size, so that only
    // what changed need be drawn; otherwise all of it must be. Null (nothing
    // to end) when the file cannot hold the picture.
    uint8_t* begin_update(uint32_t width, uint32_t height, bool& kept);
    void end_update();
    // This writer's last whole picture, or null.
    const uint8_t* last_picture() const;

private:
    int fd_ = -1;
    uint8_t* map_ = nullptr; // room for the largest picture; only the file's length is touched
    uint32_t written_ = 1; // sequence of this writer's last picture (odd: none)
    uint32_t written_w_ = 0, written_h_ = 0;
    bool updating_ = false;
};
