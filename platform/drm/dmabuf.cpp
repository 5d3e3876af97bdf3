#include "drm/dmabuf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

// Every live buffer, by its own descriptor and by its file. A buffer keeps
// its descriptor open, so while it is listed the number names that file.
struct Registry {
    std::mutex lock;
    std::map<int, std::weak_ptr<DmaBuf>> by_fd;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DmaBuf>> by_file;
};

// Never destroyed: buffers held by other static objects go at exit too.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

void enlist(const std::shared_ptr<DmaBuf>& buf)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.by_fd[buf->fd] = buf;
    r.by_file[{buf->file_dev, buf->file_ino}] = buf;
}

// The buffer listed under fd or under its file; null when none is (or it is
// going away right now).
std::shared_ptr<DmaBuf> listed(int fd)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.by_fd.find(fd);
        if (it != r.by_fd.end())
            if (std::shared_ptr<DmaBuf> buf = it->second.lock()) return buf;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_file.find({st.st_dev, st.st_ino});
    std::shared_ptr<DmaBuf> buf = it == r.by_file.end() ? nullptr : it->second.lock();
    // A file grown or cut since it was mapped (not a buffer of ours) is mapped anew.
    if (buf && buf->size != static_cast<size_t>(st.st_size)) return nullptr;
    return buf;
}

std::shared_ptr<DmaBuf> map_file(int fd, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    auto buf = std::make_shared<DmaBuf>();
    buf->fd = fd;
    buf->file_dev = st.st_dev;
    buf->file_ino = st.st_ino;
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    buf->data = static_cast<uint8_t*>(data);
    buf->size = size;
    enlist(buf);
    return buf;
}

} // namespace

DmaBuf::~DmaBuf()
{
    if (fd >= 0) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Only entries that no longer hold a buffer: one of the file may have
        // been listed anew meanwhile.
        auto by_fd = r.by_fd.find(fd);
        if (by_fd != r.by_fd.end() && by_fd->second.expired()) r.by_fd.erase(by_fd);
        auto by_file = r.by_file.find({file_dev, file_ino});
        if (by_file != r.by_file.end() && by_file->second.expired()) r.by_file.erase(by_file);
    }
    if (data) munmap(data, size);
    if (fd >= 0) close(fd);
}

std::shared_ptr<DmaBuf> DmaBuf::create(size_t bytes, const char* name)
{
    if (bytes == 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    return map_file(fd, bytes);
}

std::shared_ptr<DmaBuf> DmaBuf::adopt(int fd)
{
    if (fd < 0) return nullptr;
    if (std::shared_ptr<DmaBuf> buf = listed(fd)) return buf;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    return map_file(own, static_cast<size_t>(st.st_size));
}

std::shared_ptr<DmaBuf> DmaBuf::find(int fd) { return fd < 0 ? nullptr : listed(fd); }
