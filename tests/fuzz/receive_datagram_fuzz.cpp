// Fuzz target: the receive path's reassembly of a sender's datagrams into
// frames (plain RTP fragments, or FEC slices when the sender said so). The
// first byte picks the channel (the last one is the audio channel) and
// whether the sender's video comes through FEC; the rest is a run of
// datagrams, each behind a 2-byte big-endian length. Frames put on the
// queues must fit the reassembly buffer.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "evpp/any.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "receive/frame_queue.h"
#include "receive/udp_receive.h"

namespace {

constexpr int kChannels = 4;
constexpr uint32_t kSender = 0x0100007F; // 127.0.0.1 in network order

void drop_log(const char*, size_t) {}

std::shared_ptr<CMirrorCtrl> context()
{
    static std::shared_ptr<CMirrorCtrl> ctx = [] {
        Logger::setOutput(drop_log);
        auto made = std::make_shared<CMirrorCtrl>();
        made->dec_ch_num = kChannels;
        for (int ch = 0; ch < kChannels; ++ch) spFrameBuf[ch] = std::shared_ptr<uint8_t[]>(new uint8_t[kFrameBufSize]);
        spMirrorCtrlPtr = made;
        open_fec_receivers(kChannels, nullptr);
        return made;
    }();
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::shared_ptr<CMirrorCtrl> ctx = context();
    const int ch = data[0] % (kChannels + 1);
    auto source = std::make_shared<CConnInfo>();
    source->video_on = 1;
    source->channel = static_cast<uint32_t>(ch);
    source->peer_ip = kSender;
    source->fec_video = (data[0] & 0x80) ? 1 : 0;
    source->fec_audio = (data[0] & 0x40) ? 1 : 0;
    auto any = std::make_shared<evpp::Any>(source);
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = (data[at] << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        // Exactly the datagram's size, writable as the socket's buffer is.
        std::unique_ptr<unsigned char[]> datagram(new unsigned char[n ? n : 1]);
        std::copy(data + at, data + at + n, datagram.get());
        receive_datagram(ch, datagram.get(), static_cast<long>(n), any, kSender);
        at += n;
    }
    for (int c = 0; c < kChannels; ++c) {
        std::list<FramePacket> frames;
        {
            MutexLockGuard guard(ctx->ch_lock[c]);
            frames.swap(ctx->ch_frame_list[c]);
        }
        for (const FramePacket& f : frames)
            if (f.channel != c || f.length <= 0 || static_cast<size_t>(f.length) > kFrameBufSize) abort();
        while (sem_trywait(&ctx->ch_sem[c]) == 0) {
        }
    }
    {
        MutexLockGuard guard(ctx->pcm_lock);
        if (ctx->pcm_buf) ctx->pcm_buf->clear();
    }
    while (sem_trywait(&ctx->pcm_sem) == 0) {
    }
    // The reassembly starts afresh for the next input, as for a new sender.
    release_fec_receivers(kChannels);
    open_fec_receivers(kChannels, nullptr);
    return 0;
}
