#include "rga/dmabuf_map.h"

#include <list>
#include <mutex>

namespace {

// A blitter handed buffers of another process sees the same few again and
// again: these stay mapped until more recent ones push them out.
constexpr size_t kForeignKept = 16;

std::mutex g_kept_lock;
std::list<std::shared_ptr<DmaBuf>> g_kept; // most recent first

} // namespace

std::shared_ptr<const DmaBuf> dmabuf_map(int fd)
{
    if (std::shared_ptr<DmaBuf> buf = DmaBuf::find(fd)) return buf;
    std::shared_ptr<DmaBuf> buf = DmaBuf::adopt(fd);
    if (!buf) return nullptr;
    std::lock_guard<std::mutex> guard(g_kept_lock);
    // An older mapping of the same file (before it was resized) goes.
    g_kept.remove_if([&](const std::shared_ptr<DmaBuf>& kept) {
        return kept->file_dev == buf->file_dev && kept->file_ino == buf->file_ino;
    });
    g_kept.push_front(buf);
    if (g_kept.size() > kForeignKept) g_kept.pop_back();
    return buf;
}
