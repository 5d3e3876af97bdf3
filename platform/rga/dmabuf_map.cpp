#include "rga/dmabuf_map.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <list>
#include <mutex>

namespace {

// A few buffers are in use at once (three display buffers, a decoder's group
// of pictures); more than this are mapped again on use.
constexpr size_t kMaxCached = 16;

struct CacheEntry {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const DmaBufMapping> mapping;
};

std::mutex g_cache_lock;
std::list<CacheEntry> g_cache; // most recently used first

} // namespace

DmaBufMapping::~DmaBufMapping()
{
    if (data) munmap(data, size);
}

std::shared_ptr<const DmaBufMapping> dmabuf_map(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
    size_t size = static_cast<size_t>(st.st_size);

    std::lock_guard<std::mutex> guard(g_cache_lock);
    // A cached mapping keeps its file alive, so (device, inode) cannot name
    // another file while the entry exists.
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->dev != st.st_dev || it->ino != st.st_ino) continue;
        if (it->mapping->size == size) {
            g_cache.splice(g_cache.begin(), g_cache, it);
            return g_cache.front().mapping;
        }
        g_cache.erase(it); // resized: map again
        break;
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    auto mapping = std::make_shared<DmaBufMapping>();
    mapping->data = static_cast<uint8_t*>(data);
    mapping->size = size;
    g_cache.push_front({st.st_dev, st.st_ino, mapping});
    if (g_cache.size() > kMaxCached) g_cache.pop_back();
    return mapping;
}
