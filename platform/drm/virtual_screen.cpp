#include "drm/virtual_screen.h"

#include <drm_fourcc.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "boxroot/box_root.h"

namespace {

constexpr char kMagic[8] = {'V', 'S', 'C', 'R', 'E', 'E', 'N', '1'};

bool read_header(int fd, VirtualScreenHeader& header)
{
    return pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header)) &&
           std::memcmp(header.magic, kMagic, sizeof(kMagic)) == 0;
}

int mkdirs(const std::string& dir)
{
    for (size_t pos = 1; pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

} // namespace

std::string virtual_screen_path() { return box_path("/tmp/vdrm/screen"); }

uint32_t VirtualScreen::rgb(uint32_t x, uint32_t y) const
{
    if (x >= width || y >= height) return 0;
    uint32_t word;
    std::memcpy(&word, pixels.data() + static_cast<size_t>(y) * stride + x * 4, 4);
    return word & 0xffffff;
}

int read_virtual_screen(const std::string& path, VirtualScreen& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int ret = -1;
    // A writer finishes a picture in milliseconds; a few tries always get one.
    for (int attempt = 0; attempt < 1000 && ret != 0; ++attempt) {
        VirtualScreenHeader before, after;
        if (!read_header(fd, before)) break;
        if (before.sequence & 1) {
            usleep(1000);
            continue;
        }
        size_t bytes = static_cast<size_t>(before.stride) * before.height;
        if (before.stride < before.width * 4ull) break;
        out.pixels.resize(bytes);
        if (pread(fd, out.pixels.data(), bytes, sizeof(before)) != static_cast<ssize_t>(bytes)) {
            usleep(1000);
            continue;
        }
        if (!read_header(fd, after)) break;
        if (after.sequence != before.sequence) continue;
        out.sequence = before.sequence;
        out.width = before.width;
        out.height = before.height;
        out.stride = before.stride;
        out.format = before.format;
        ret = 0;
    }
    close(fd);
    return ret;
}

VirtualScreenFile::~VirtualScreenFile()
{
    if (map_) munmap(map_, size_);
    if (fd_ >= 0) close(fd_);
}

int VirtualScreenFile::open(const std::string& path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && mkdirs(dir) != 0) return -1;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return -1;
    if (resize(sizeof(VirtualScreenHeader)) != 0) return -1;
    auto* header = reinterpret_cast<VirtualScreenHeader*>(map_);
    std::memcpy(header->magic, kMagic, sizeof(kMagic));
    header->format = DRM_FORMAT_XRGB8888;
    return 0;
}

int VirtualScreenFile::resize(size_t bytes)
{
    if (bytes == size_ && map_) return 0;
    if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return -1;
    void* map = map_ ? mremap(map_, size_, bytes, MREMAP_MAYMOVE)
                     : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        map_ = nullptr;
        size_ = 0;
        return -1;
    }
    map_ = static_cast<uint8_t*>(map);
    size_ = bytes;
    return 0;
}

void VirtualScreenFile::publish(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride)
{
    if (fd_ < 0) return;
    auto* header = reinterpret_cast<VirtualScreenHeader*>(map_);
    __atomic_store_n(&header->sequence, ++sequence_, __ATOMIC_RELEASE); // odd: being written
    size_t row = static_cast<size_t>(width) * 4;
    if (resize(sizeof(VirtualScreenHeader) + row * height) != 0) return;
    header = reinterpret_cast<VirtualScreenHeader*>(map_);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(map_ + sizeof(VirtualScreenHeader) + y * row, pixels + static_cast<size_t>(y) * stride, row);
    header->width = width;
    header->height = height;
    header->stride = static_cast<uint32_t>(row);
    __atomic_store_n(&header->sequence, ++sequence_, __ATOMIC_RELEASE);
}
