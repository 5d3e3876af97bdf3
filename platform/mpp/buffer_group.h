#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "drm/dmabuf.h"
#include "mpp/mpp_buffer.h"

// Inside of the buffer calls, shared with the decoder context.

class BufferGroup;

// One shared buffer. Held by whoever has a reference (frames, callers);
// while held it keeps its group alive so that it can go back to it.
struct BufferRecord {
    std::atomic<int> refs{0};
    std::shared_ptr<DmaBuf> memory;
    int fd = -1; // memory's
    uint8_t* ptr = nullptr;
    size_t size = 0;
    uint64_t generation = 0; // the group's generation it was handed out in
    std::shared_ptr<BufferGroup> group; // set while handed out

    ~BufferRecord();
    static BufferRecord* make(size_t size); // null when out of memory
};

class BufferGroup : public std::enable_shared_from_this<BufferGroup> {
public:
    explicit BufferGroup(MppBufferType type) : type_(type) {}
    ~BufferGroup();
    BufferGroup(const BufferGroup&) = delete;
    BufferGroup& operator=(const BufferGroup&) = delete;

    void limit(size_t size, int count);
    void clear();
    // A buffer held once by the caller, or MPP_ERR_BUFFER_FULL when the limit
    // is reached, MPP_ERR_VALUE when `size` is more than a limited group gives,
    // MPP_ERR_MALLOC when memory runs out.
    MPP_RET take(size_t size, BufferRecord** out);
    // As take, but waits while the group is used up, until `give_up` (checked
    // under the group's lock after every wake()) says to stop: MPP_ERR_TIMEOUT.
    MPP_RET take_waiting(size_t size, BufferRecord** out, const std::function<bool()>& give_up);
    // Wakes take_waiting so that it looks at `give_up` again.
    void wake();
    // The last reference of a buffer of this group went.
    void give_back(BufferRecord* buffer);

private:
    MPP_RET take_locked(size_t size, BufferRecord** out);

    const MppBufferType type_;
    std::mutex lock_;
    std::condition_variable returned_;
    size_t limit_size_ = 0;
    int limit_count_ = 0; // 0: no limit
    int handed_out_ = 0; // of the current generation
    uint64_t generation_ = 0; // raised by clear(): older buffers are freed on return
    std::vector<BufferRecord*> idle_;
};

// The handle callers hold (MppBufferGroup).
struct BufferGroupHandle {
    std::shared_ptr<BufferGroup> group;
};

inline std::shared_ptr<BufferGroup> group_of(MppBufferGroup handle)
{
    return handle ? static_cast<BufferGroupHandle*>(handle)->group : nullptr;
}
