/*
 * Implements the media buffers and pools. MediaBuffer::make allocates the shared memory, caches
 * its descriptor, address and size, and counts live buffers. BufferPool::take hands out an idle
 * buffer or makes a new one, up to the pool's count. RK_MPI_MB_ReleaseBuffer drops one hold: at
 * the last hold, a pooled buffer goes back to its pool through give_back, and a copy is deleted.
 */
#include "rkmedia/media_buffer.h"

#include <cstring>
#include <ctime>
#include <new>

namespace {

// Raised in make and lowered in the destructor, so idle pooled buffers count too.
std::atomic<int> g_alive{0};

MediaBuffer* buffer_of(MEDIA_BUFFER mb) { return static_cast<MediaBuffer*>(mb); }

} // namespace

MediaBuffer* MediaBuffer::make(size_t size)
{
    if (size == 0) return nullptr;
    std::shared_ptr<DmaBuf> memory = DmaBuf::create(size, "media-buffer");
    if (!memory) return nullptr;
    auto* buffer = new (std::nothrow) MediaBuffer;
    if (!buffer) return nullptr;
    // These are cached from `memory`, which keeps the mapping alive for as long as the buffer.
    buffer->fd = memory->fd;
    buffer->ptr = memory->data;
    buffer->size = memory->size;
    buffer->memory = std::move(memory);
    g_alive.fetch_add(1);
    return buffer;
}

MediaBuffer::~MediaBuffer() { g_alive.fetch_sub(1); }

BufferPool::~BufferPool()
{
    for (MediaBuffer* buffer : idle_) delete buffer;
}

MediaBuffer* BufferPool::take()
{
    MediaBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A count of 0 means no limit. out_ is raised here, before the allocation, to reserve the
        // slot while the lock is released.
        if (count_ != 0 && out_ >= count_) return nullptr;
        if (!idle_.empty()) {
            buffer = idle_.back();
            idle_.pop_back();
        }
        ++out_;
    }
    // Allocation happens outside the lock. If it fails, the reserved slot is given back below.
    if (!buffer) buffer = MediaBuffer::make(size_);
    if (!buffer) {
        std::lock_guard<std::mutex> guard(lock_);
        --out_;
        return nullptr;
    }
    buffer->holds.store(1);
    // Every handed-out buffer holds its pool, so the pool outlives a disable until the buffer
    // comes back.
    buffer->pool = shared_from_this();
    return buffer;
}

void BufferPool::give_back(MediaBuffer* buffer)
{
    // The buffer's reference to its pool goes after the lock: it may be the last.
    std::shared_ptr<BufferPool> self = std::move(buffer->pool);
    std::lock_guard<std::mutex> guard(lock_);
    --out_;
    idle_.push_back(buffer);
}

uint32_t BufferPool::out() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return out_;
}

int media_buffer_count_alive() { return g_alive.load(); }

uint64_t media_now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

RK_S32 RK_MPI_MB_GetImageInfo(MEDIA_BUFFER mb, MB_IMAGE_INFO_S* info)
{
    MediaBuffer* buffer = buffer_of(mb);
    if (!buffer || !info || !buffer->image) return RK_ERR_SYS_ILLEGAL_PARAM;
    *info = buffer->info;
    return RK_SUCCESS;
}

MEDIA_BUFFER RK_MPI_MB_Copy(MEDIA_BUFFER mb, RK_BOOL)
{
    MediaBuffer* from = buffer_of(mb);
    if (!from) return nullptr;
    MediaBuffer* copy = MediaBuffer::make(from->size);
    if (!copy) return nullptr;
    // A copy gets no pool, so its last release deletes it.
    memcpy(copy->ptr, from->ptr, from->size);
    copy->image = from->image;
    copy->info = from->info;
    copy->timestamp = from->timestamp;
    return copy;
}

RK_S32 RK_MPI_MB_ReleaseBuffer(MEDIA_BUFFER mb)
{
    MediaBuffer* buffer = buffer_of(mb);
    if (!buffer) return RK_ERR_SYS_ILLEGAL_PARAM;
    // fetch_sub returns the old count, so only the release that takes it from 1 to 0 goes on.
    if (buffer->holds.fetch_sub(1) != 1) return RK_SUCCESS;
    // The local reference keeps the pool alive through give_back, which moves the buffer's own
    // reference out.
    if (std::shared_ptr<BufferPool> pool = buffer->pool)
        pool->give_back(buffer);
    else
        delete buffer;
    return RK_SUCCESS;
}

void* RK_MPI_MB_GetPtr(MEDIA_BUFFER mb) { return mb ? buffer_of(mb)->ptr : nullptr; }

int RK_MPI_MB_GetFD(MEDIA_BUFFER mb) { return mb ? buffer_of(mb)->fd : -1; }

size_t RK_MPI_MB_GetSize(MEDIA_BUFFER mb) { return mb ? buffer_of(mb)->size : 0; }

uint64_t RK_MPI_MB_GetTimestamp(MEDIA_BUFFER mb) { return mb ? buffer_of(mb)->timestamp : 0; }
