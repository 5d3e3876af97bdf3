// Fuzz target: a Miracast source's audio handlers (AAC through the decoder,
// LPCM as big-endian stereo), as the demultiplexer hands them a PES payload
// each. The first byte picks AAC (odd) or LPCM (even); the rest is a run of
// payloads, each behind a 2-byte big-endian length. A fresh session for
// every input, so each starts with a decoder of its own.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "log/Logging.h"
#include "main.h"
#include "miracast/miracast.h"
#include "msgsrv/conn_info.h"

namespace {

constexpr int kAacStream = 0x0f;  // as the program map names AAC
constexpr int kLpcmStream = 0x83; // and LPCM

void drop_log(const char*, size_t) {}

std::shared_ptr<CMirrorCtrl> context()
{
    static std::shared_ptr<CMirrorCtrl> ctx = [] {
        Logger::setOutput(drop_log);
        auto made = std::make_shared<CMirrorCtrl>();
        made->dec_ch_num = 1;
        spMirrorCtrlPtr = made;
        return made;
    }();
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::shared_ptr<CMirrorCtrl> ctx = context();
    const bool aac = data[0] & 1;
    auto conn = std::make_shared<CConnInfo>();
    conn->audio_on = 1;
    conn->aac_audio = aac ? 1 : 0;
    {
        MiraCast session(conn);
        for (size_t at = 1; at + 2 <= size;) {
            size_t n = (data[at] << 8) | data[at + 1];
            at += 2;
            if (n > size - at) n = size - at;
            // A copy of exactly the payload's size.
            std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
            std::copy(data + at, data + at + n, payload.get());
            MiraCast::on_ts_packet(&session, 0, 0, aac ? kAacStream : kLpcmStream, 0, 0, 0, payload.get(), n);
            at += n;
        }
    }
    // The audio buffer starts empty for the next input.
    {
        MutexLockGuard guard(ctx->pcm_lock);
        if (ctx->pcm_buf) ctx->pcm_buf->clear();
    }
    while (sem_trywait(&ctx->pcm_sem) == 0) {
    }
    return 0;
}
