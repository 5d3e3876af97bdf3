#include "drm/virtual_screen.h"

#include <drm_fourcc.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "boxroot/box_root.h"

namespace {

constexpr char kMagic[8] = {'V', 'S', 'C', 'R', 'E', 'E', 'N', '1'};
constexpr size_t kHeader = sizeof(VirtualScreenHeader);
constexpr size_t kMaxBytes =
    kHeader + size_t{VirtualScreenFile::kMaxSide} * VirtualScreenFile::kMaxSide * 4;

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

// A new file appears under its name with its header already written, so no
// reader ever finds it shorter than that. Another writer may create it first.
int create_screen_file(const std::string& path)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    VirtualScreenHeader header{};
    std::memcpy(header.magic, kMagic, sizeof(kMagic));
    header.format = DRM_FORMAT_XRGB8888;
    bool written = fchmod(fd, 0644) == 0 && pwrite(fd, &header, kHeader, 0) == static_cast<ssize_t>(kHeader);
    int ret = written ? link(tmp.c_str(), path.c_str()) : -1;
    int err = errno;
    unlink(tmp.c_str());
    close(fd);
    if (ret == 0 || (written && err == EEXIST)) return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    errno = err;
    return -1;
}

// Holds the writers' lock of a screen file for one scope.
class WriterLock {
public:
    explicit WriterLock(int fd) : fd_(fd)
    {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~WriterLock() { flock(fd_, LOCK_UN); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    int fd_;
};

uint32_t load_sequence(const VirtualScreenHeader* header) { return __atomic_load_n(&header->sequence, __ATOMIC_ACQUIRE); }

void store_sequence(VirtualScreenHeader* header, uint32_t sequence)
{
    __atomic_store_n(&header->sequence, sequence, __ATOMIC_RELEASE);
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
        if (before.stride < before.width * 4ull || bytes > kMaxBytes - kHeader) break;
        out.pixels.resize(bytes);
        if (pread(fd, out.pixels.data(), bytes, kHeader) != static_cast<ssize_t>(bytes)) {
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
    if (map_) munmap(map_, kMaxBytes);
    if (fd_ >= 0) close(fd_);
}

int VirtualScreenFile::open(const std::string& path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && mkdirs(dir) != 0) return -1;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = create_screen_file(path);
    if (fd < 0) return -1;
    // Address space for the largest picture, so the mapping never moves;
    // only the part inside the file is ever touched.
    void* map = mmap(nullptr, kMaxBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    WriterLock lock(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < kHeader && ftruncate(fd, kHeader) != 0)) {
        munmap(map, kMaxBytes);
        close(fd);
        return -1;
    }
    auto* header = static_cast<VirtualScreenHeader*>(map);
    if (std::memcmp(header->magic, kMagic, sizeof(kMagic)) != 0) { // not a screen file: start one
        *header = VirtualScreenHeader{};
        std::memcpy(header->magic, kMagic, sizeof(kMagic));
        header->format = DRM_FORMAT_XRGB8888;
    }
    fd_ = fd;
    map_ = static_cast<uint8_t*>(map);
    return 0;
}

int VirtualScreenFile::publish(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride)
{
    if (fd_ < 0 || width > kMaxSide || height > kMaxSide) return -1;
    size_t row = static_cast<size_t>(width) * 4;
    size_t bytes = kHeader + row * height;
    WriterLock lock(fd_);
    // Room first, while the last picture is still marked whole: when the file
    // cannot grow, that picture stays as it was.
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    if (static_cast<size_t>(st.st_size) < bytes && ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return -1;

    auto* header = reinterpret_cast<VirtualScreenHeader*>(map_);
    uint32_t sequence = load_sequence(header);
    if (!(sequence & 1)) store_sequence(header, ++sequence); // odd: being written (or left odd by a writer that died)
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(map_ + kHeader + y * row, pixels + static_cast<size_t>(y) * stride, row);
    header->width = width;
    header->height = height;
    header->stride = static_cast<uint32_t>(row);
    header->format = DRM_FORMAT_XRGB8888;
    store_sequence(header, sequence + 1);
    return 0;
}
