/*
 * Publishes and reads the device's output picture through a shared file: a 32-byte header followed
 * by XRGB8888 rows. A writer maps the whole largest possible file once and takes an exclusive
 * flock for each picture. While it draws, it keeps the header's sequence odd and makes it even
 * again when done. Readers take no lock. They use pread to read the header, then the pixels, then
 * the header again, and keep a copy only when both headers show the same even sequence. A new file
 * first gets its header in a temporary file and is then linked under its real name, so a reader
 * never finds a file shorter than the header.
 */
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
// The header plus one 4096 x 4096 picture at 4 bytes a pixel: the most a reader accepts and the
// length each writer maps.
constexpr size_t kMaxBytes =
    kHeader + size_t{VirtualScreenFile::kMaxSide} * VirtualScreenFile::kMaxSide * 4;

bool read_header(int fd, VirtualScreenHeader& header)
{
    // A short read or a wrong magic both count as no header, which makes readers give up.
    return pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header)) &&
           std::memcmp(header.magic, kMagic, sizeof(kMagic)) == 0;
}

int mkdirs(const std::string& dir)
{
    // Makes each parent in turn, treating an existing one as success. For "/tmp/vdrm" the loop
    // tries "/" (EEXIST) and "/tmp", and the last line makes "/tmp/vdrm".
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
    // link() refuses to replace an existing name, so when another writer won the race this fails
    // with EEXIST. That writer's file is then opened instead, and the temporary name is removed
    // either way.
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
        // A signal can interrupt the blocking flock; the lock is asked for again until it is held.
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
    // Row y starts y * stride bytes in and pixel x is 4 bytes wide; the top byte (X) is masked
    // off.
    std::memcpy(&word, pixels.data() + static_cast<size_t>(y) * stride + x * 4, 4);
    return word & 0xffffff;
}

namespace {

enum class Read { Done, Again, Fail };

// Reads one whole picture of the file at `path`: `body` reads what it needs
// of the picture its header describes, between two reads of the header that
// must show the same even sequence. 0, or -1.
template <typename Body>
int read_whole(const std::string& path, VirtualScreen& out, Body body)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int ret = -1;
    // A writer finishes a picture in milliseconds; a few tries always get one.
    for (int attempt = 0; attempt < 1000 && ret != 0; ++attempt) {
        VirtualScreenHeader before, after;
        if (!read_header(fd, before)) break;
        // An odd sequence means a writer is mid-picture; wait 1 ms, so 1000 attempts give writers
        // at least about a second.
        if (before.sequence & 1) {
            usleep(1000);
            continue;
        }
        // Rejects a header whose rows are narrower than the width or whose picture could not fit
        // in the largest file, before anything is sized from it.
        if (before.stride < before.width * 4ull ||
            static_cast<size_t>(before.stride) * before.height > kMaxBytes - kHeader)
            break;
        const Read read = body(fd, before);
        if (read == Read::Fail) break;
        if (read == Read::Again) {
            usleep(1000);
            continue;
        }
        if (!read_header(fd, after)) break;
        // A writer finished another picture while the body was reading, so the copy may mix two
        // pictures; read again at once.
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

} // namespace

int read_virtual_screen(const std::string& path, VirtualScreen& out)
{
    return read_whole(path, out, [&](int fd, const VirtualScreenHeader& header) {
        const size_t bytes = static_cast<size_t>(header.stride) * header.height;
        out.pixels.resize(bytes);
        // A short pread is retried after a pause rather than failing.
        return pread(fd, out.pixels.data(), bytes, kHeader) == static_cast<ssize_t>(bytes) ? Read::Done : Read::Again;
    });
}

int read_virtual_screen_points(const std::string& path, const std::vector<ScreenPoint>& points,
                               std::vector<uint32_t>& rgb, VirtualScreen& header)
{
    header.pixels.clear();
    return read_whole(path, header, [&](int fd, const VirtualScreenHeader& h) {
        rgb.assign(points.size(), 0);
        for (size_t i = 0; i < points.size(); ++i) {
            if (points[i].x >= h.width || points[i].y >= h.height) continue;
            uint32_t word = 0;
            // Computed in off_t so a large y * stride cannot wrap in 32 bits. For x=10, y=2 and
            // stride 7680, this reads at 32 + 15360 + 40.
            const off_t at = off_t(kHeader) + off_t(points[i].y) * h.stride + off_t(points[i].x) * 4;
            if (pread(fd, &word, 4, at) != 4) return Read::Again;
            rgb[i] = word & 0xffffff;
        }
        return Read::Done;
    });
}

VirtualScreenFile::~VirtualScreenFile()
{
    // Unmaps the same length open() mapped, not the file's length.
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
    // The size check and any header rewrite happen under the writers' lock, so they cannot
    // interleave with another writer's picture.
    WriterLock lock(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < kHeader && ftruncate(fd, kHeader) != 0)) {
        munmap(map, kMaxBytes);
        close(fd);
        return -1;
    }
    auto* header = static_cast<VirtualScreenHeader*>(map);
    // A blank header starts at sequence 0 with width and height 0, meaning the output is off.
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
    bool kept;
    uint8_t* out = begin_update(width, height, kept);
    if (!out) return -1;
    const size_t row = static_cast<size_t>(width) * 4;
    // Source rows may be padded to `stride`; the file's rows are packed at width * 4 bytes.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(out + y * row, pixels + static_cast<size_t>(y) * stride, row);
    end_update();
    return 0;
}

uint8_t* VirtualScreenFile::begin_update(uint32_t width, uint32_t height, bool& kept)
{
    kept = false;
    if (fd_ < 0 || updating_ || width > kMaxSide || height > kMaxSide) return nullptr;
    const size_t bytes = kHeader + static_cast<size_t>(width) * 4 * height;
    // The lock stays held after a successful return and is released only by end_update().
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Room first, while the last picture is still marked whole: when the file
    // cannot grow, that picture stays as it was.
    struct stat st;
    if (fstat(fd_, &st) != 0 ||
        (static_cast<size_t>(st.st_size) < bytes && ftruncate(fd_, static_cast<off_t>(bytes)) != 0)) {
        flock(fd_, LOCK_UN);
        return nullptr;
    }
    auto* header = reinterpret_cast<VirtualScreenHeader*>(map_);
    uint32_t sequence = load_sequence(header);
    // Another writer's picture since ours changes the sequence, so the pixels are then not ours to
    // reuse.
    kept = sequence == written_ && width == written_w_ && height == written_h_;
    // An already odd sequence is left as it is. Adding 1 here and 1 in end_update() gives each
    // picture +2: 4 goes to 5 while drawing, then to 6.
    if (!(sequence & 1)) store_sequence(header, sequence + 1); // odd: being written (or left odd by a writer that died)
    header->width = width;
    header->height = height;
    header->stride = width * 4;
    header->format = DRM_FORMAT_XRGB8888;
    updating_ = true;
    written_w_ = width;
    written_h_ = height;
    return map_ + kHeader;
}

void VirtualScreenFile::end_update()
{
    if (!updating_) return;
    auto* header = reinterpret_cast<VirtualScreenHeader*>(map_);
    // Taken from the file rather than from a saved value, so a sequence left odd by a dead writer
    // (say 7) still ends even (8).
    written_ = load_sequence(header) + 1;
    store_sequence(header, written_);
    updating_ = false;
    flock(fd_, LOCK_UN);
}

const uint8_t* VirtualScreenFile::last_picture() const
{
    // An odd written_ means this writer has not finished any picture yet.
    if (fd_ < 0 || (written_ & 1)) return nullptr;
    return map_ + kHeader;
}
