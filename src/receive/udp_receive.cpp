/*
 * Takes each datagram of the receive server and keeps it only when it comes from its source's
 * address. It then routes it by channel: channel dec_ch_num is audio, lower channels are video.
 * Video goes either to the channel's FEC receiver, which calls back with whole frames, or through
 * RTP reassembly in spFrameBuf[ch]. Both paths end in push_frame_packet. Audio must pass the
 * ownership hooks, then goes as FEC slices to receiver dec_ch_num (returning mono frames widened
 * to stereo) or as plain RTP straight to pcm_append. Reassembly state lives in the source's
 * frame_len and frame_ch, and each datagram's outcome is tallied in g_counts.
 */
#include "receive/udp_receive.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "evpp/udp/udp_server.h"
#include "fec/fec_receiver.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "receive/frame_queue.h"

namespace {

constexpr long kRtpHeader = 12;
constexpr uint8_t kFragment = 28; // low five bits of the indicator byte
constexpr uint8_t kVideoPayload = 96;
constexpr uint8_t kAudioPayload = 97;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kFecVideo = 2;
constexpr int kFecAudio = 1;
// Mono 16-bit audio of 960 bytes is 480 samples; widened to stereo it makes 1920 bytes, exactly
// one kPcmBlock.
constexpr int kMonoFrame = 960;

// Relaxed atomics: they are tallies read only by receive_counts and the log throttles, so no
// ordering with other data is needed.
struct Counters {
    std::atomic<uint64_t> frames{0}, foreign{0}, malformed{0}, unknown{0}, orphans{0}, oversized{0},
        audio_refused{0};
};
Counters g_counts;

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The stereo form of the latest FEC audio frame.
unsigned char g_audio_stereo[2048];

ReceiveHooks g_hooks;

// Receive thread only: the source each FEC receiver last took slices from.
// A receiver goes on from the frame numbers it has seen, so a new source on
// the channel (numbering its frames from its own start) gets a fresh one.
std::weak_ptr<CConnInfo> g_fec_source[kFecMaxReceivers];

// Runs before each FEC write. When the receiver's recorded source differs from `source` (or has
// been freed, so lock() yields null), the receiver is closed, given the callback for its kind and
// reopened, then bound to `source`. With the same source it returns at once.
void fec_receiver_for(int index, const std::shared_ptr<CConnInfo>& source, bool audio)
{
    if (index < 0 || index >= kFecMaxReceivers || g_fec_source[index].lock() == source) return;
    FecReceiverUninit(index);
    FecSetOnFrameCallback(index, audio ? OnSampleAudioCallback : OnSampleFrameCallback);
    FecReceiverInit(index, audio ? kFecAudio : kFecVideo);
    g_fec_source[index] = source;
}

// Fragments of a multishow receiver of the unicast kind follow the standard
// layout (the NAL header folded into the fragment headers); every sender of
// the box's own puts the NAL header at the start of the fragment payload.
bool standard_fragment_layout(const CMirrorCtrl& ctx)
{
    return ctx.multishow_on.load() != 0 && ctx.multishow_type.load() == 1 && ctx.multishow_mode.load() == 0;
}

void queue_frame(CMirrorCtrl& ctx, int ch, const uint8_t* data, long len)
{
    if (push_frame_packet(ctx, ch, data, static_cast<int>(len)) == 0) count(g_counts.frames);
}

// Plain RTP video: one NAL unit (payload type 96), or a fragment of a frame
// reassembled in the channel's buffer until the datagram with the marker.
// The RTP header is taken as its fixed 12 bytes.
void receive_rtp_video(CMirrorCtrl& ctx, int ch, CConnInfo& source, unsigned char* data, long len)
{
    if (len <= kRtpHeader) return count(g_counts.malformed);
    const uint8_t indicator = data[12];
    const bool marker = (data[1] & 0x80) != 0;

    // Fragmentation unit: byte 12 is the indicator and byte 13 the fragment header, whose bit 0x80
    // marks a start; the fragment payload begins at byte 14.
    if ((indicator & 0x1F) == kFragment) {
        uint8_t* buffer = spFrameBuf[ch].get();
        if (len < 14 || !buffer || static_cast<size_t>(len) > kFrameBufSize) return count(g_counts.malformed);
        const uint8_t header = data[13];
        if (header & 0x80) {
            // A start fragment begins a new frame (one under assembly whose
            // marker was lost is dropped here). The start code is laid over
            // header bytes so that the payload is copied once.
            long from = 10;
            // The NAL header is rebuilt in byte 13 from the indicator's top three bits and the
            // header's type bits, so the start code goes in bytes 9..12 just before it. For
            // example, indicator 0x7C with header 0x85 gives 0x65.
            if (standard_fragment_layout(ctx)) {
                data[13] = static_cast<uint8_t>((indicator & 0xE0) | (header & 0x1F));
                from = 9;
            }
            memcpy(data + from, kStartCode, sizeof kStartCode);
            // The frame starts at `from`. A 1000-byte datagram with from 10 copies 990 bytes: the
            // 4-byte start code, then 986 payload bytes. len was checked against kFrameBufSize, so
            // this copy fits.
            memcpy(buffer, data + from, static_cast<size_t>(len - from));
            source.frame_len = static_cast<int32_t>(len - from);
            // frame_ch ties the partial frame to this channel, so a continuation arriving on
            // another channel is treated as an orphan.
            source.frame_ch = ch;
        } else {
            // A frame is never handed on without its start.
            if (source.frame_len <= 0 || source.frame_ch != ch) {
                source.frame_len = 0;
                return count(g_counts.orphans);
            }
            const size_t piece = static_cast<size_t>(len - 14);
            // The total is checked before copying, so the buffer is never overrun. The frame is
            // abandoned, and later continuations until the next start count as orphans.
            if (static_cast<size_t>(source.frame_len) + piece > kFrameBufSize) {
                // Tested before this frame is counted, so the 1st, 101st, 201st and so on
                // oversized frame is logged.
                if (g_counts.oversized.load(std::memory_order_relaxed) % 100 == 0)
                    LOG_ERROR << "ch " << ch << " frame over " << kFrameBufSize << " bytes dropped";
                source.frame_len = 0;
                return count(g_counts.oversized);
            }
            memcpy(buffer + source.frame_len, data + 14, piece);
            source.frame_len += static_cast<int32_t>(piece);
        }
        // The marker ends the frame even when the start fragment itself carried it. Resetting
        // frame_len makes a following continuation without a start an orphan.
        if (marker) {
            queue_frame(ctx, ch, buffer, source.frame_len);
            source.frame_len = 0;
        }
        return;
    }

    // A single NAL unit: the start code overwrites bytes 8..11 so it sits right before the NAL
    // unit at byte 12. The frame is then queued from byte 8 with no extra copy here, and any frame
    // under fragment assembly is abandoned.
    if ((data[1] & 0x7F) == kVideoPayload) {
        memcpy(data + 8, kStartCode, sizeof kStartCode); // over the SSRC
        source.frame_len = 0;
        queue_frame(ctx, ch, data + 8, len - 8);
        return;
    }
    count(g_counts.unknown);
}

// Audio on the shared port: played only from the current audio owner.
void receive_audio(const std::shared_ptr<CConnInfo>& source, unsigned char* data, long len)
{
    const ReceiveHooks& hooks = g_hooks;
    // audio_on is tested before ownership, so a source with audio off is told to stop even when it
    // is the owner.
    if (source->audio_on.load() == 0) {
        LOG_DEBUG << ":======>audio err,stop!!! ";
        if (hooks.notify_audio_stop) hooks.notify_audio_stop(source);
        return count(g_counts.audio_refused);
    }
    if (hooks.is_not_last_audio && hooks.is_not_last_audio(source)) {
        LOG_DEBUG << ":======>audio is not the last one,stop!!! ";
        if (hooks.notify_audio_stop) hooks.notify_audio_stop(source);
        return count(g_counts.audio_refused);
    }
    if (source->fec_audio.load() != 0) {
        // The FEC library takes an int length, so anything that does not fit is refused as
        // malformed.
        if (len <= 0 || len > INT32_MAX) return count(g_counts.malformed);
        std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
        // Audio FEC uses receiver dec_ch_num, the same index process_a_fec writes to, rebound here
        // first when the source changed.
        if (holder) fec_receiver_for(holder->dec_ch_num.load(), source, true);
        process_a_fec(data, static_cast<int>(len));
    } else {
        process_a_rtp(data, len);
    }
}

} // namespace

ReceiveHooks& receive_hooks() { return g_hooks; }

bool media_from_source(CConnInfo& source, uint32_t from_ip, int slot)
{
    if (source.media_from_peer(from_ip)) return true;
    // exchange sets the flag and returns its old value, so only the first refused datagram of each
    // source is logged.
    if (!source.foreign_media_logged.exchange(true)) {
        char from[INET_ADDRSTRLEN] = {}, peer[INET_ADDRSTRLEN] = {};
        const uint32_t peer_ip = source.peer_ip.load();
        inet_ntop(AF_INET, &from_ip, from, sizeof from);
        inet_ntop(AF_INET, &peer_ip, peer, sizeof peer);
        LOG_WARN << slot << ": media from " << from << " dropped, the source is at " << peer
                 << " (a sender behind NAT sends from another address)";
    }
    return false;
}

void OnUdpMessage(evpp::udp::UdpServer* server, int ch, unsigned char* data, long len,
                  std::shared_ptr<evpp::Any> ctx)
{
    uint32_t from_ip = 0;
    if (server) {
        const sockaddr_storage& from = server->remote_addr();
        // Only an IPv4 peer yields an address; for any other family from_ip stays 0 and is judged
        // as such by media_from_source.
        if (from.ss_family == AF_INET) from_ip = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
    }
    receive_datagram(ch, data, len, ctx, from_ip);
}

void receive_datagram(int ch, unsigned char* data, long len, const std::shared_ptr<evpp::Any>& ctx,
                      uint32_t from_ip)
{
    if (!ctx || ctx->IsEmpty()) return;
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder || !data || len < 0) return;
    CMirrorCtrl& mctx = *holder;

    // any_cast gives null when the context holds another type. That case and a null record are
    // both handled as a datagram without a source.
    const std::shared_ptr<CConnInfo>* held = evpp::any_cast<std::shared_ptr<CConnInfo>>(ctx.get());
    if (!held || !*held) {
        LOG_DEBUG << ch << ":======>pconn is null ";
        if (g_hooks.rebind_audio) g_hooks.rebind_audio();
        return;
    }
    const std::shared_ptr<CConnInfo>& source = *held;
    // The address check comes before any routing, so foreign datagrams never touch reassembly or
    // FEC state.
    if (!media_from_source(*source, from_ip, ch)) return count(g_counts.foreign);

    const int n = mctx.dec_ch_num.load();
    // Audio is tested before the range check because its channel equals n, one past the last video
    // channel: with n = 4, channels 0..3 are video and 4 is audio.
    if (ch == n) return receive_audio(source, data, len);
    if (ch < 0 || ch >= n || ch >= kMaxChannels) return count(g_counts.malformed);
    // With FEC video, slices go to the channel's receiver, and finished frames come back through
    // OnSampleFrameCallback.
    if (source->fec_video.load() != 0) {
        if (len <= 0 || len > INT32_MAX) return count(g_counts.malformed);
        fec_receiver_for(ch, source, false);
        FecReceiverWriteSlice(ch, data, static_cast<int>(len));
        return;
    }
    receive_rtp_video(mctx, ch, *source, data, len);
}

void OnSampleFrameCallback(int ch, unsigned char* data, int len)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    // The channel is checked against the current channel count. The length is checked against the
    // same limit push_frame_packet applies, so refused frames are logged here.
    if (ch < 0 || ch >= holder->dec_ch_num.load() || len <= 0 || static_cast<size_t>(len) > kFrameBufSize) {
        LOG_ERROR << " fec frame refused, ch " << ch << " len " << len;
        return count(g_counts.malformed);
    }
    queue_frame(*holder, ch, data, len);
}

void OnSampleAudioCallback(int ch, unsigned char* data, int len)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    // Only whole 960-byte mono frames are taken. Their 1920 stereo bytes fit the 2048-byte static
    // buffer, which is overwritten on each call.
    if (len != kMonoFrame || !data) {
        LOG_ERROR << " err len " << len;
        return;
    }
    Single2Stereo(g_audio_stereo, data, kMonoFrame);
    pcm_append(*holder, g_audio_stereo, 2 * kMonoFrame);
}

int process_a_rtp(unsigned char* data, long len)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    // The payload starts right after the fixed header. A datagram of exactly 12 bytes passes a
    // length of 0, which pcm_append ignores.
    if (!holder || !data || len < kRtpHeader) return 0;
    if ((data[1] & 0x7F) != kAudioPayload) {
        count(g_counts.unknown);
        return 0;
    }
    pcm_append(*holder, data + kRtpHeader, static_cast<size_t>(len - kRtpHeader));
    return 0;
}

int process_a_fec(unsigned char* data, int len)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (holder) FecReceiverWriteSlice(holder->dec_ch_num.load(), data, len);
    return 0;
}

// Video receivers use kFecVideo and the audio receiver at index n uses kFecAudio. fec_receiver_for
// reopens a receiver with these same settings when its source changes.
void open_fec_receivers(int n, void (*log)(int level, const char* format, ...))
{
    FecReceiverSetLogCallback(log);
    for (int ch = 0; ch < n; ++ch) {
        FecSetOnFrameCallback(ch, OnSampleFrameCallback);
        FecReceiverInit(ch, kFecVideo);
    }
    FecSetOnFrameCallback(n, OnSampleAudioCallback);
    FecReceiverInit(n, kFecAudio);
}

void release_fec_receivers(int n)
{
    // Inclusive bound: open_fec_receivers opened n + 1 receivers, the last one for audio.
    for (int ch = 0; ch <= n; ++ch) FecReceiverUninit(ch);
}

int create_udp_receive_server(CMirrorCtrl& ctx)
{
    auto server = std::make_shared<evpp::udp::UdpServer>();
    // One socket per video channel plus the shared audio one.
    server->socket_count = ctx.dec_ch_num.load() + 1;
    evpp::udp::UdpServer* raw = server.get();
    // A plain pointer is captured: a shared_ptr held by the server's own handler would keep the
    // server alive in a cycle.
    server->SetMessageHandler([raw](int ch, unsigned char* data, long len, std::shared_ptr<evpp::Any> context) {
        OnUdpMessage(raw, ch, data, len, std::move(context));
    });
    // When Init fails the new server is dropped and the context's udp_server is left as it was.
    if (!server->Init("recvth")) return -1;
    ctx.udp_server.store(server);
    return 0;
}

ReceiveCounts receive_counts()
{
    return ReceiveCounts{g_counts.frames.load(),    g_counts.foreign.load(), g_counts.malformed.load(),
                         g_counts.unknown.load(),   g_counts.orphans.load(), g_counts.oversized.load(),
                         g_counts.audio_refused.load()};
}
