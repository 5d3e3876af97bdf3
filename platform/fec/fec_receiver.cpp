/*
 * Exposes a fixed table of receivers through a C-style interface. Each index holds its own lock,
 * assembler and frame callback. Datagrams written to an index go through its assembler, and each
 * completed frame is handed to the callback after the lock is released. Init must come before
 * WriteSlice accepts anything, and Uninit stops it again. Drops and malformed datagrams go to an
 * optional process-wide log hook, thinned to one line in kLogEvery.
 */
#include "fec/fec_receiver.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "fec/fec_assembler.h"
#include "fec/fec_format.h"

namespace {

// Repeated troubles are logged the first time and then every so often.
constexpr uint64_t kLogEvery = 100;

struct Receiver {
    std::mutex lock;
    bool inited = false;
    FecFrameCallback callback = nullptr;
    FecAssembler assembler{kFecKindVideo};
};

// The receivers live for the whole program, so the reference the drop hook keeps to an assembler
// stays valid.
Receiver g_receivers[kFecMaxReceivers];
std::atomic<FecLogCallback> g_log{nullptr};

void fec_log(int level, const char* format, ...)
{
    FecLogCallback log = g_log.load();
    if (!log) return;
    char line[256];
    va_list args;
    va_start(args, format);
    // Lines longer than the buffer are cut. The hook then gets the finished text through "%s", so
    // a percent sign in it is not read as a format.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(level, "%s", line);
}

Receiver* receiver_at(int index) { return index >= 0 && index < kFecMaxReceivers ? &g_receivers[index] : nullptr; }

// A fresh assembler for the kind, logging what it gives up.
void set_up(Receiver& r, int index, int kind)
{
    // Replacing the assembler also zeros its counts, whereas Uninit's reset keeps them until the
    // next Init.
    r.assembler = FecAssembler(kind);
    const FecAssembler& assembler = r.assembler;
    r.assembler.on_drop = [index, &assembler](uint32_t frame, uint32_t missing, uint32_t count) {
        const uint64_t dropped = assembler.stats().dropped;
        // The hook runs after the drop is counted, so this logs the 1st, 101st, 201st drop and so
        // on.
        if (dropped % kLogEvery == 1)
            fec_log(2, "fec rx %d: frame %u dropped, %u of %u slices missing (%llu dropped)\n", index, frame, missing,
                    count, static_cast<unsigned long long>(dropped));
    };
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
    set_up(*r, index, kind);
    return 0;
}

int FecReceiverUninit(int index)
{
    Receiver* r = receiver_at(index);
    if (!r) return -1;
    std::lock_guard<std::mutex> guard(r->lock);
    r->inited = false;
    r->callback = nullptr;
    r->assembler.reset();
    return 0;
}

int FecReceiverGetStats(int index, FecReceiverStats* stats)
{
    Receiver* r = receiver_at(index);
    if (!r || !stats) return -1;
    std::lock_guard<std::mutex> guard(r->lock);
    const FecAssembler::Stats& s = r->assembler.stats();
    *stats = FecReceiverStats{s.frames, s.rebuilt, s.dropped, s.malformed};
    return 0;
}

int FecReceiverWriteSlice(int index, unsigned char* data, int len)
{
    Receiver* r = receiver_at(index);
    if (!r || !data || len <= 0) return -1;
    // The assembler swaps the finished frame's buffer into this local. The bytes passed to the
    // callback are therefore freed when this function returns.
    FecFrame frame;
    size_t frame_length = 0;
    FecFrameCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        if (!r->inited) return -1;
        const int taken = r->assembler.write(data, static_cast<size_t>(len), frame, frame_length);
        if (taken < 0) {
            const uint64_t malformed = r->assembler.stats().malformed;
            if (malformed % kLogEvery == 1)
                fec_log(3, "fec rx %d: malformed datagram of %d bytes (%llu refused)\n", index, len,
                        static_cast<unsigned long long>(malformed));
            return -1;
        }
        if (taken == 0) return 0;
        callback = r->callback;
    }
    // The frame is the caller's own now: the callback runs without the lock.
    if (callback) callback(index, frame.data(), static_cast<int>(frame_length));
    return 0;
}
