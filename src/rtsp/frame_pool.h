#pragma once

// Fixed pools of preallocated frame blocks and bounded single-producer,
// single-consumer queues of packets: how encoded video, played PCM and
// encoded AAC reach the restreaming server without any allocation per frame.
//
// A producer takes a block without ever waiting (an empty packet when the
// pool is busy or used up: it drops its frame), copies one frame in, sets
// `size` and pushes the packet; the consumer pops it, reads data() and
// `size`, and the block goes home when the packet is released or destroyed.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

class MemoryBlockBase {
public:
    virtual uint8_t* data() = 0;
    virtual size_t capacity() const = 0;
    virtual ~MemoryBlockBase() = default;

    // Valid bytes: the capacity when made, the frame length once filled, 0
    // back in the pool.
    uint64_t size = 0;
    // The time the frame stands for: when its picture was taken, else when
    // it was queued (queue_frame). A client that started to play after it
    // is not sent it, and the client's timestamp for it counts from it.
    std::chrono::steady_clock::time_point made_at{};
    // Out of the pool.
    bool in_use = false;
};

template <size_t N>
class MemoryBlock : public MemoryBlockBase {
public:
    MemoryBlock() : buffer(new uint8_t[N]) { size = N; }
    ~MemoryBlock() override { delete[] buffer; }
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;

    uint8_t* data() override { return buffer; }
    size_t capacity() const override { return N; }

private:
    uint8_t* buffer;
};

// The unit that travels through a queue: a block and the action that gives
// it back to its pool. Moved, never copied; the block goes home exactly once.
class DataPacket {
public:
    DataPacket() = default;
    DataPacket(MemoryBlockBase* b, std::function<void()> release_action)
        : block(b), release_action_(std::move(release_action))
    {
    }
    ~DataPacket() { give_back(); }
    DataPacket(const DataPacket&) = delete;
    DataPacket& operator=(const DataPacket&) = delete;
    DataPacket(DataPacket&& other) noexcept : block(other.block), release_action_(std::move(other.release_action_))
    {
        other.block = nullptr;
        other.release_action_ = nullptr;
    }
    DataPacket& operator=(DataPacket&& other) noexcept
    {
        if (this != &other) {
            release(); // what this packet held goes home first
            block = other.block;
            release_action_ = std::move(other.release_action_);
            other.block = nullptr;
            other.release_action_ = nullptr;
        }
        return *this;
    }

    // Gives the block back; a second call does nothing.
    void release()
    {
        give_back();
        block = nullptr;
    }

    MemoryBlockBase* block = nullptr;

private:
    void give_back()
    {
        if (!release_action_) return;
        std::function<void()> action = std::move(release_action_);
        release_action_ = nullptr;
        action();
    }

    std::function<void()> release_action_;
};

// M blocks of N bytes, made at construction; the free list hands them out
// first in, first out.
template <size_t N, size_t M>
class MemoryPool {
public:
    MemoryPool()
    {
        for (auto& b : blocks_) free_.push_back(&b);
    }
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A packet holding a free block; an empty one (null block) when another
    // thread holds the free list or none is free. Never waits.
    DataPacket acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || free_.empty()) return DataPacket();
        MemoryBlockBase* block = free_.front();
        free_.pop_front();
        block->in_use = true;
        lock.unlock();
        return DataPacket(block, [this, block] { give_back(block); });
    }

    // Free blocks now (for checks).
    size_t free_count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return free_.size();
    }
    // The free list's lock, so that a check can hold it as a busy producer would.
    std::mutex& free_list_mutex() { return mutex_; }

    static constexpr size_t block_size = N;
    static constexpr size_t block_count = M;

private:
    void give_back(MemoryBlockBase* block)
    {
        if (!block || !block->in_use) return;
        block->size = 0;
        block->in_use = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            free_.push_back(block);
        }
        returned_.notify_one();
    }

    MemoryBlock<N> blocks_[M];
    std::deque<MemoryBlockBase*> free_;
    std::mutex mutex_;
    std::condition_variable returned_;
};

// A ring of N slots for one producer thread and one consumer thread; holds
// at most N - 1 items. Slots are not locked: the slot at the write index is
// the producer's until the index moves on, the one at the read index the
// consumer's.
template <typename T, size_t N>
class LockFreeQueue {
public:
    LockFreeQueue() = default;
    LockFreeQueue(const LockFreeQueue&) = delete;
    LockFreeQueue& operator=(const LockFreeQueue&) = delete;

    // Producer only. False when full: `item` is then left with the caller.
    bool push(T&& item)
    {
        const uint64_t w = write_.load(std::memory_order_relaxed);
        const uint64_t next = (w + 1) % N;
        if (next == read_.load()) return false;
        slots_[w] = std::move(item);
        write_.store(next);
        return true;
    }

    // Consumer only. False when empty.
    bool pop(T& out)
    {
        const uint64_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load()) return false;
        out = std::move(slots_[r]);
        read_.store((r + 1) % N);
        return true;
    }

    static constexpr size_t slot_count = N;

private:
    T slots_[N];
    alignas(64) std::atomic<uint64_t> read_{0};
    alignas(64) std::atomic<uint64_t> write_{0};
};

// A recursive POSIX mutex; lockable with std::lock_guard.
class ThreadLocker {
public:
    ThreadLocker()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~ThreadLocker() { pthread_mutex_destroy(&mutex_); }
    ThreadLocker(const ThreadLocker&) = delete;
    ThreadLocker& operator=(const ThreadLocker&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t* get() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// The three hand-offs to the restreaming server.
using PcmPool = MemoryPool<1920, 100>;
using AacPool = MemoryPool<1024, 100>;
using H264Pool = MemoryPool<1048576, 60>;
using PcmQueue = LockFreeQueue<DataPacket, 100>;
using AacQueue = LockFreeQueue<DataPacket, 100>;
using H264Queue = LockFreeQueue<DataPacket, 60>;

extern ThreadLocker g_rtsp_server_locker;
extern PcmPool g_rtsp_pcm_pool;
extern AacPool g_rtsp_aac_pool;
extern H264Pool g_rtsp_h264_pool;
extern PcmQueue g_rtsp_pcm_queue;
extern AacQueue g_rtsp_aac_queue;
extern H264Queue g_rtsp_h264_queue;

DataPacket create_pcm_packet();
DataPacket create_aac_packet();
DataPacket create_h264_packet();

// The producer's side in one call: takes a block, copies the frame in and
// queues it, made at `made_at`. False when the frame is dropped: no free
// block, a frame longer than a block (never cut: a cut frame is corrupt),
// or a full queue (the queued frames stay, the new one goes).
template <typename Pool, typename Queue>
bool queue_frame(Pool& pool, Queue& queue, const void* frame, size_t bytes,
                 std::chrono::steady_clock::time_point made_at = std::chrono::steady_clock::now())
{
    if (bytes > Pool::block_size) return false;
    DataPacket packet = pool.acquire();
    if (!packet.block) return false;
    std::copy_n(static_cast<const uint8_t*>(frame), bytes, packet.block->data());
    packet.block->size = bytes;
    packet.block->made_at = made_at;
    if (queue.push(std::move(packet))) return true;
    packet.release();
    return false;
}
