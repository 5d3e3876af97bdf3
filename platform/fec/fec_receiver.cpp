#include "fec/fec_receiver.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "fec/fec_format.h"

namespace {

// Frames under assembly at once; a newer one pushes the oldest out.
constexpr size_t kWindow = 3;
// A frame this far behind the last one delivered means the sender started
// its numbering over.
constexpr int32_t kRestartGap = 1024;
// Repeated troubles are logged the first time and then every so often.
constexpr uint64_t kLogEvery = 100;

struct Assembly {
    FecSliceHeader shape; // frame number, count, slice size, length
    std::vector<uint8_t> data; // count * slice size, padded with zeros
    std::vector<uint8_t> parity;
    std::vector<uint8_t> have; // per data slice
    uint32_t have_count = 0;

    bool complete() const
    {
        return have_count == shape.count || (!parity.empty() && have_count + 1u == shape.count);
    }
    bool same_frame_as(const FecSliceHeader& h) const
    {
        return h.count == shape.count && h.slice_size == shape.slice_size && h.length == shape.length;
    }
    // Rebuilds the one missing data slice from the parity slice.
    void rebuild()
    {
        const size_t size = shape.slice_size;
        for (size_t m = 0; m < shape.count; ++m) {
            if (have[m]) continue;
            uint8_t* out = data.data() + m * size;
            memcpy(out, parity.data(), size);
            for (size_t i = 0; i < shape.count; ++i) {
                if (i == m) continue;
                const uint8_t* slice = data.data() + i * size;
                for (size_t k = 0; k < size; ++k) out[k] ^= slice[k];
            }
            have[m] = 1;
            ++have_count;
            return;
        }
    }
};

struct Receiver {
    std::mutex lock;
    bool inited = false;
    int kind = 0;
    FecFrameCallback callback = nullptr;
    std::deque<Assembly> pending; // oldest frame first
    bool delivered_any = false;
    uint32_t last_delivered = 0;
    FecReceiverStats stats{};
};

Receiver g_receivers[kFecMaxReceivers];
std::atomic<FecLogCallback> g_log{nullptr};

int32_t serial_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

void fec_log(int level, const char* format, ...)
{
    FecLogCallback log = g_log.load();
    if (!log) return;
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(level, "%s", line);
}

Receiver* receiver_at(int index) { return index >= 0 && index < kFecMaxReceivers ? &g_receivers[index] : nullptr; }

void give_up(Receiver& r, int index, const Assembly& a)
{
    if (++r.stats.dropped % kLogEvery == 1)
        fec_log(2, "fec rx %d: frame %u dropped, %u of %u slices missing (%llu dropped)\n", index, a.shape.frame,
                a.shape.count - a.have_count, a.shape.count, static_cast<unsigned long long>(r.stats.dropped));
}

// The assembly of the datagram's frame, made when new; null when the frame is
// older than every frame the window still holds.
Assembly* assembly_for(Receiver& r, int index, const FecSliceHeader& h)
{
    auto it = r.pending.begin();
    while (it != r.pending.end() && serial_diff(it->shape.frame, h.frame) < 0) ++it;
    if (it != r.pending.end() && it->shape.frame == h.frame) return &*it;
    if (r.pending.size() >= kWindow) {
        if (it == r.pending.begin()) return nullptr;
        give_up(r, index, r.pending.front());
        r.pending.pop_front();
        it = r.pending.begin();
        while (it != r.pending.end() && serial_diff(it->shape.frame, h.frame) < 0) ++it;
    }
    Assembly a;
    a.shape = h;
    a.shape.index = 0;
    a.shape.parity = false;
    a.data.assign(size_t{h.count} * h.slice_size, 0);
    a.have.assign(h.count, 0);
    return &*r.pending.insert(it, std::move(a));
}

} // namespace

void FecReceiverSetLogCallback(FecLogCallback callback) { g_log.store(callback); }

int FecSetOnFrameCallback(int index, FecFrameCallback callback)
{
    Receiver* r = receiver_at(index);
    if (!r) return -1;
    std::lock_guard<std::mutex> guard(r->lock);
    r->callback = callback;
    return 0;
}

int FecReceiverInit(int index, int kind)
{
    Receiver* r = receiver_at(index);
    if (!r || (kind != kFecKindAudio && kind != kFecKindVideo)) return -1;
    std::lock_guard<std::mutex> guard(r->lock);
    r->inited = true;
    r->kind = kind;
    r->pending.clear();
    r->delivered_any = false;
    r->stats = FecReceiverStats{};
    return 0;
}

int FecReceiverUninit(int index)
{
    Receiver* r = receiver_at(index);
    if (!r) return -1;
    std::lock_guard<std::mutex> guard(r->lock);
    r->inited = false;
    r->callback = nullptr;
    r->pending.clear();
    r->pending.shrink_to_fit();
    return 0;
}

int FecReceiverGetStats(int index, FecReceiverStats* stats)
{
    Receiver* r = receiver_at(index);
    if (!r || !stats) return -1;
    std::lock_guard<std::mutex> guard(r->lock);
    *stats = r->stats;
    return 0;
}

int FecReceiverWriteSlice(int index, unsigned char* data, int len)
{
    Receiver* r = receiver_at(index);
    if (!r || !data || len <= 0) return -1;
    std::vector<uint8_t> frame;
    FecFrameCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        if (!r->inited) return -1;
        FecSliceHeader h;
        if (fec_read_header(data, static_cast<size_t>(len), h) != 0 || h.kind != r->kind) {
            if (++r->stats.malformed % kLogEvery == 1)
                fec_log(3, "fec rx %d: malformed datagram of %d bytes (%llu refused)\n", index, len,
                        static_cast<unsigned long long>(r->stats.malformed));
            return -1;
        }
        if (r->delivered_any) {
            int32_t behind = serial_diff(h.frame, r->last_delivered);
            if (behind <= 0 && behind > -kRestartGap) return 0; // a late copy of a frame done
            if (behind <= 0) { // the sender started over
                r->pending.clear();
                r->delivered_any = false;
            }
        }
        Assembly* a = assembly_for(*r, index, h);
        if (!a) return 0; // older than all the window holds: too late
        if (!a->same_frame_as(h)) {
            ++r->stats.malformed;
            return -1;
        }
        const uint8_t* payload = data + kFecHeaderSize;
        if (h.parity) {
            a->parity.assign(payload, payload + h.slice_size);
        } else if (!a->have[h.index]) {
            memcpy(a->data.data() + size_t{h.index} * h.slice_size, payload, fec_slice_payload(h));
            a->have[h.index] = 1;
            ++a->have_count;
        }
        if (!a->complete()) return 0;
        if (a->have_count < a->shape.count) {
            a->rebuild();
            ++r->stats.rebuilt;
        }
        // Older frames will not be finished now.
        while (&r->pending.front() != a) {
            give_up(*r, index, r->pending.front());
            r->pending.pop_front();
        }
        frame = std::move(a->data);
        frame.resize(a->shape.length);
        r->last_delivered = a->shape.frame;
        r->delivered_any = true;
        r->pending.pop_front();
        ++r->stats.frames;
        callback = r->callback;
    }
    if (callback) callback(index, frame.data(), static_cast<int>(frame.size()));
    return 0;
}
