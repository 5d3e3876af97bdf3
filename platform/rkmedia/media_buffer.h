#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "drm/dmabuf.h"
#include "rkmedia/rkmedia_api.h"

// The media buffers behind MEDIA_BUFFER: a shared buffer mapped once, held by a
// count. A channel's buffers come from its pool, which hands out at most its
// count at once and takes each back after its last hold; a copy has no pool
// and is freed after its last hold.

class BufferPool;

struct MediaBuffer {
    static MediaBuffer* make(size_t size);
    ~MediaBuffer();

    std::atomic<int> holds{1};
    std::shared_ptr<DmaBuf> memory;
    int fd = -1; // memory's
    uint8_t* ptr = nullptr;
    size_t size = 0;
    bool image = false; // a picture: info is valid
    MB_IMAGE_INFO_S info{};
    uint64_t timestamp = 0;
    std::shared_ptr<BufferPool> pool; // null for a copy
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // `count` 0: no limit.
    BufferPool(size_t size, uint32_t count) : size_(size), count_(count) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer held once by the caller; null while `count` are out or
    // memory runs out.
    MediaBuffer* take();
    // The buffer's last hold was let go.
    void give_back(MediaBuffer* buffer);
    uint32_t out() const;

private:
    const size_t size_;
    const uint32_t count_;
    mutable std::mutex lock_;
    uint32_t out_ = 0;
    std::vector<MediaBuffer*> idle_;
};

// Buffers alive in the process (held, or idle in a pool): what a leak check compares.
int media_buffer_count_alive();

// Microseconds of the monotonic clock.
uint64_t media_now_us();
