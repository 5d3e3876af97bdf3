/*
 * Implements the buffer and group calls on DmaBuf memory. A BufferRecord wraps one mapping with an
 * atomic reference count; when the last reference is put, the record goes to give_back of its
 * group, or is deleted when it has none. A BufferGroup, shared through a BufferGroupHandle, keeps
 * idle buffers for reuse under its mutex, counts those handed out in the current generation, and
 * signals a condition variable when buffers return or the limit or generation changes, so
 * take_waiting retries. clear raises the generation, so buffers held then are freed instead of
 * kept when they return.
 */
#include <algorithm>
#include <new>

#include "mpp/buffer_group.h"

namespace {

// Records alive between make and their destructor, over all groups.
std::atomic<int> g_alive{0};

BufferRecord* record_of(MppBuffer buffer) { return static_cast<BufferRecord*>(buffer); }

} // namespace

BufferRecord* BufferRecord::make(size_t size)
{
    if (size == 0) return nullptr;
    std::shared_ptr<DmaBuf> memory = DmaBuf::create(size, "mpp-buffer");
    if (!memory) return nullptr;
    auto* record = new (std::nothrow) BufferRecord;
    if (!record) return nullptr;
    record->fd = memory->fd;
    record->ptr = memory->data;
    record->size = memory->size;
    record->memory = std::move(memory);
    // Counted only once the record is complete, matching the decrement in the destructor.
    g_alive.fetch_add(1);
    return record;
}

BufferRecord::~BufferRecord() { g_alive.fetch_sub(1); }

BufferGroup::~BufferGroup()
{
    // Held buffers keep a shared_ptr to the group, so when it is destroyed only idle ones remain.
    for (BufferRecord* buffer : idle_) delete buffer;
}

void BufferGroup::limit(size_t size, int count)
{
    std::vector<BufferRecord*> stale;
    {
        std::lock_guard<std::mutex> guard(lock_);
        limit_size_ = size;
        limit_count_ = std::max(count, 0);
        // Idle buffers of another size are of no use any more.
        auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                          [&](BufferRecord* b) { return size == 0 || b->size == size; });
        stale.assign(keep, idle_.end());
        idle_.erase(keep, idle_.end());
    }
    for (BufferRecord* buffer : stale) delete buffer;
    // A new limit may let a waiting take_waiting succeed.
    returned_.notify_all();
}

void BufferGroup::clear()
{
    std::vector<BufferRecord*> idle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        idle.swap(idle_);
        ++generation_;
        // Buffers still held no longer count toward the limit; give_back sees their old generation
        // and frees them.
        handed_out_ = 0;
    }
    for (BufferRecord* buffer : idle) delete buffer;
    returned_.notify_all();
}

MPP_RET BufferGroup::take_locked(size_t size, BufferRecord** out)
{
    bool limited = limit_count_ > 0;
    // Oversized requests are refused only when both a count and a size limit are set.
    if (limited && limit_size_ > 0 && size > limit_size_) return MPP_ERR_VALUE;
    // A size-limited group always allocates limit_size bytes, so returned buffers pass give_back's
    // size check: limit 3 MB, request 1 MB, buffer 3 MB.
    size_t want = limited && limit_size_ > 0 ? limit_size_ : size;
    auto fits = std::find_if(idle_.begin(), idle_.end(), [&](BufferRecord* b) { return b->size >= want; });
    BufferRecord* buffer = nullptr;
    if (fits != idle_.end()) {
        buffer = *fits;
        idle_.erase(fits);
    } else {
        // Idle buffers count toward the limit too; when all are too small, the last is freed to
        // make room for one that fits.
        if (limited && handed_out_ + static_cast<int>(idle_.size()) >= limit_count_) {
            if (idle_.empty()) return MPP_ERR_BUFFER_FULL;
            // Only buffers too small are idle: make room for one that fits.
            delete idle_.back();
            idle_.pop_back();
        }
        buffer = BufferRecord::make(want);
        if (!buffer) return MPP_ERR_MALLOC;
    }
    buffer->refs.store(1);
    buffer->generation = generation_;
    // Holding the group keeps it alive while the buffer is out.
    buffer->group = shared_from_this();
    ++handed_out_;
    *out = buffer;
    return MPP_OK;
}

MPP_RET BufferGroup::take(size_t size, BufferRecord** out)
{
    std::lock_guard<std::mutex> guard(lock_);
    return take_locked(size, out);
}

MPP_RET BufferGroup::take_waiting(size_t size, BufferRecord** out, const std::function<bool()>& give_up)
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        MPP_RET ret = take_locked(size, out);
        // Only a used-up group waits; other errors return at once.
        if (ret != MPP_ERR_BUFFER_FULL) return ret;
        if (give_up()) return MPP_ERR_TIMEOUT;
        // wait drops the lock; any wake-up, spurious or not, just retries take_locked.
        returned_.wait(guard);
    }
}

void BufferGroup::wake()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Notifying under the lock means a waiter between its give_up check and wait cannot miss this.
    returned_.notify_all();
}

void BufferGroup::give_back(BufferRecord* buffer)
{
    // The buffer's own reference keeps this group alive until the end.
    std::shared_ptr<BufferGroup> self = std::move(buffer->group);
    bool keep = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (buffer->generation == generation_) {
            --handed_out_;
            // Unlimited groups keep every returned buffer; size-limited ones keep only those of
            // exactly limit_size.
            keep = limit_count_ == 0 || limit_size_ == 0 || buffer->size == limit_size_;
            if (keep) idle_.push_back(buffer);
        }
        returned_.notify_all();
    }
    // `self` is released after this, which may destroy the group once its last buffer is back.
    if (!keep) delete buffer;
}

MPP_RET mpp_buffer_group_get(MppBufferGroup* group, MppBufferType type, MppBufferMode mode, const char* tag,
                             const char* caller)
{
    if (!group) return MPP_ERR_NULL_PTR;
    *group = nullptr;
    if (mode != MPP_BUFFER_INTERNAL) return MPP_ERR_VALUE; // buffers are always ours here
    auto* handle = new (std::nothrow) BufferGroupHandle;
    if (!handle) return MPP_ERR_MALLOC;
    // Owned by a shared_ptr from the start so shared_from_this works in take_locked.
    handle->group = std::shared_ptr<BufferGroup>(new (std::nothrow) BufferGroup(type));
    if (!handle->group) {
        delete handle;
        return MPP_ERR_MALLOC;
    }
    *group = handle;
    return MPP_OK;
}

MPP_RET mpp_buffer_group_put(MppBufferGroup group)
{
    if (!group) return MPP_ERR_NULL_PTR;
    auto* handle = static_cast<BufferGroupHandle*>(group);
    // Buffers still held keep the group alive; they are freed when let go.
    handle->group->clear();
    // Only the handle goes; buffers still held keep the group alive.
    delete handle;
    return MPP_OK;
}

MPP_RET mpp_buffer_group_clear(MppBufferGroup group)
{
    std::shared_ptr<BufferGroup> g = group_of(group);
    if (!g) return MPP_ERR_NULL_PTR;
    g->clear();
    return MPP_OK;
}

MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, int count)
{
    std::shared_ptr<BufferGroup> g = group_of(group);
    if (!g) return MPP_ERR_NULL_PTR;
    if (count < 0) return MPP_ERR_VALUE;
    g->limit(size, count);
    return MPP_OK;
}

MPP_RET mpp_buffer_get_with_caller(MppBufferGroup group, MppBuffer* buffer, size_t size, const char* caller)
{
    std::shared_ptr<BufferGroup> g = group_of(group);
    if (!g || !buffer) return MPP_ERR_NULL_PTR;
    BufferRecord* record = nullptr;
    MPP_RET ret = g->take(size, &record);
    *buffer = record;
    return ret;
}

MPP_RET mpp_buffer_put_with_caller(MppBuffer buffer, const char* caller)
{
    BufferRecord* record = record_of(buffer);
    if (!record) return MPP_ERR_NULL_PTR;
    // fetch_sub returns the old count, so only the put taking it from 1 to 0 goes on: with refs 2
    // the first put just returns.
    if (record->refs.fetch_sub(1) != 1) return MPP_OK;
    if (record->group)
        record->group->give_back(record);
    else
        delete record;
    return MPP_OK;
}

MPP_RET mpp_buffer_inc_ref_with_caller(MppBuffer buffer, const char* caller)
{
    BufferRecord* record = record_of(buffer);
    if (!record) return MPP_ERR_NULL_PTR;
    record->refs.fetch_add(1);
    return MPP_OK;
}

void* mpp_buffer_get_ptr_with_caller(MppBuffer buffer, const char* caller)
{
    return buffer ? record_of(buffer)->ptr : nullptr;
}

int mpp_buffer_get_fd_with_caller(MppBuffer buffer, const char* caller) { return buffer ? record_of(buffer)->fd : -1; }

size_t mpp_buffer_get_size_with_caller(MppBuffer buffer, const char* caller)
{
    return buffer ? record_of(buffer)->size : 0;
}

int mpp_buffer_count_alive(void) { return g_alive.load(); }
