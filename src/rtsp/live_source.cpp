/*
 * Builds one restreaming client's two RTP tracks, video first as track 0 and AAC audio as track 1,
 * and the SDP text that describes them. Each track pairs a packer, which cuts a frame handed to
 * Play into RTP packets, with an RTP session that counts what was sent for its reports. RTPAlloc,
 * RTPPacket and RTPFree are the packer's callbacks: each packet is built in the track's own buffer
 * and sent at once on the track's transport. Start, Pause and Stop only switch `state`, which Play
 * checks before any frame is packed.
 */
#include "rtsp/live_source.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "log/Logging.h"
#include "main.h"
#include "protocol/base_encoding.h"
#include "protocol/rtp_payload.h"

namespace {

constexpr int kVideoPayload = 98;
constexpr int kAudioPayload = 101;
constexpr int kVideoBandwidth = 6291456;
constexpr int kAudioBandwidth = 131072;

// The name after its last "/" or "\".
const char* base_name(const char* name)
{
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the whole text would have had, so a 600-character result is
    // kept as its first 511 characters, and an encoding error gives an empty text.
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return std::string(text, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

} // namespace

LiveSource::LiveSource(const char* name)
{
    LOG_INFO << " source:" << log_text(name);
    // The video track is made first, so it is track 0 and the audio track 1, the indexes the send
    // threads pass to Play.
    MakeTrack(kVideoPayload, "H264", 90000, kVideoBandwidth, VideoSection(kVideoPayload));
    // The rtpmap's last two numbers are the sample rate and the channel count.
    MakeTrack(kAudioPayload, "MPEG4-GENERIC", 44100, kAudioBandwidth,
              format("m=audio 0 RTP/AVP %d\na=rtpmap:%d MPEG4-GENERIC/%d/%d\na=fmtp:%d streamType=5;profile-level-id=1;"
                     "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1210\n",
                     kAudioPayload, kAudioPayload, 44100, 2, kAudioPayload));
    // Every track's session gets the source's base name as its description, sent with the sender
    // reports.
    for (int i = 0; i < count_; ++i)
        if (media_[i].rtp) rtp_set_info(media_[i].rtp, "RTSPServer", base_name(name));
    KeepAlive();
}

LiveSource::~LiveSource()
{
    for (int i = 0; i < count_; ++i) {
        if (media_[i].rtp) rtp_destroy(media_[i].rtp);
        if (media_[i].packer) rtp_payload_encode_destroy(media_[i].packer);
    }
    LOG_INFO << " dtor!!!";
}

std::string LiveSource::VideoSection(int payload) const
{
    uint8_t sps[StreamHeaders::kSpsCapacity], pps[StreamHeaders::kPpsCapacity];
    int sps_len = 0, pps_len = 0;
    // Without the controller both lengths stay 0.
    if (spMirrorCtrlPtr) spMirrorCtrlPtr->stream_headers.snapshot(sps, sps_len, pps, pps_len);
    // The profile-level-id is the encoder's fixed High profile, level 4.1.
    std::string text = format("m=video 0 RTP/AVP %d\na=rtpmap:%d H264/90000\na=fmtp:%d profile-level-id=%02X%02X%02X;"
                              "packetization-mode=1;sprop-parameter-sets=",
                              payload, payload, payload, 100, 0, 41);
    char b64[(StreamHeaders::kSpsCapacity + 2) / 3 * 4 + 1];
    text.append(b64, base64_encode(b64, sps, static_cast<size_t>(sps_len)));
    text += ",";
    text.append(b64, base64_encode(b64, pps, static_cast<size_t>(pps_len)));
    text += "\n";
    return text;
}

int LiveSource::MakeTrack(int payload, const char* encoding, int frequency, int bandwidth, const std::string& section)
{
    // media_ has two slots; a third track is refused and nothing is added to the SDP.
    if (count_ >= 2) return -1;
    media_t& m = media_[count_];
    m.source = this;
    // The track's number is its index, and it is what SetTransport and the "a=control:track<n>"
    // line match.
    m.track = count_++;
    m.ssrc = rtp_ssrc();
    // Random, as RTP's timestamps begin, and never 0: players ignore an
    // RTP-Info time of 0 and count each track from its first packet, which
    // puts the sound beside the pictures by when the two began to be sent,
    // not by their times.
    m.timestamp_base = rtp_ssrc() | 1;
    m.bandwidth = bandwidth;
    m.frequency = frequency;
    m.encoding = encoding;
    m.payload = payload;
    static const rtp_payload_t handlers = {RTPAlloc, RTPFree, RTPPacket};
    m.packer = rtp_payload_encode_create(payload, encoding, 0, m.ssrc, &handlers, &m);
    static const rtp_session_handler_t session_handler = {OnRTCPEvent};
    m.rtp = rtp_create(&session_handler, this, m.ssrc, 0, frequency, bandwidth, 1);
    sdp_ += section + format("a=control:track%d\n", m.track);
    LOG_INFO << " ..." << encoding;
    return 0;
}

int LiveSource::Play(int track, const void* data, int bytes, unsigned timestamp)
{
    uint32_t now_state = state.load();
    if (now_state != PLAYING) {
        LOG_WARN << " skip m_status " << now_state;
        return -1;
    }
    if (track < 0 || track >= count_ || !media_[track].packer) {
        LOG_WARN << " err,av_idx " << track;
        return -1;
    }
    // The base is added in unsigned arithmetic, so the sum wraps: with a base of 0xFFFFFFF1 and a
    // timestamp of 90000 the packet carries 89983.
    rtp_payload_encode_input(media_[track].packer, data, bytes, media_[track].timestamp_base + timestamp);
    return 0;
}

int LiveSource::Start()
{
    LOG_INFO << "Start ...";
    KeepAlive();
    start_time = std::chrono::steady_clock::now();
    last_video_send = last_audio_send = start_time;
    // The counters count from this play, and clearing video_begun holds frames back until a key
    // frame goes out again.
    last_video_timestamp = last_audio_timestamp = 0;
    video_frames = audio_frames = 0;
    video_begun = false;
    state.store(PLAYING);
    return 0;
}

int LiveSource::Stop()
{
    LOG_INFO << "Stop ...";
    state.store(STOPPED);
    return 0;
}

int LiveSource::Pause()
{
    LOG_INFO << "Pause ...";
    state.store(PAUSED);
    return 0;
}

int LiveSource::Seek(long)
{
    LOG_INFO << "Seek";
    return -1;
}

int LiveSource::SetSpeed(double)
{
    LOG_INFO << "SetSpeed";
    return -1;
}

int LiveSource::GetDuration(long&) const
{
    LOG_INFO << "GetDuration";
    return -1;
}

int LiveSource::GetSDPMedia(std::string& sdp) const
{
    sdp = sdp_;
    return 0;
}

uint16_t LiveSource::NextSequence(int track) const
{
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    if (track >= 0 && track < count_ && media_[track].packer)
        rtp_payload_encode_getinfo(media_[track].packer, &seq, &timestamp);
    return seq;
}

uint32_t LiveSource::Ssrc(int track) const { return track >= 0 && track < count_ ? media_[track].ssrc : 0; }

int LiveSource::GetRTPInfo(const char* uri, char* buffer, size_t size) const
{
    if (count_ == 0 || size == 0) return 0;
    std::string info;
    for (int i = 0; i < count_; ++i) {
        char entry[512];
        // Media timestamps of every track count from its base at Start.
        snprintf(entry, sizeof entry, "%surl=%s/track%d;seq=%hu;rtptime=%u", i ? "," : "", uri, media_[i].track,
                 NextSequence(i), media_[i].timestamp_base);
        info += entry;
    }
    // Cut to the buffer rather than past it.
    size_t n = std::min(info.size(), size - 1);
    // A cut text still returns 0; the caller cannot tell it was cut.
    memcpy(buffer, info.data(), n);
    buffer[n] = '\0';
    return 0;
}

int LiveSource::SetTransport(const char* track, std::shared_ptr<IMyRTPTransport> transport)
{
    // Takes "track" followed by at least one more character, whose number is then matched against
    // each track's own number.
    if (!track || strncmp(track, "track", 5) != 0 || strlen(track) < 6) return -1;
    const int number = atoi(track + 5);
    int index = -1;
    if (count_ > 0 && number == media_[0].track) index = 0;
    else if (count_ > 1 && number == media_[1].track) index = 1;
    if (index < 0) return -1;
    media_t& m = media_[index];
    // Only the video track's UDP transport gets the larger send buffer; audio and TCP transports
    // are stored as they are.
    if (strcmp(m.encoding, "H264") == 0) {
        if (auto* udp = dynamic_cast<RTPUdpTransport*>(transport.get())) {
            udp->SetSendBuf();
            LOG_INFO << " ====>udp transport,SetSendBuf,t=" << number;
        } else if (dynamic_cast<RTPTcpTransport*>(transport.get())) {
            LOG_INFO << " ====>tcp transport,t=" << number;
        }
    }
    m.transport = std::move(transport);
    return 0;
}

int LiveSource::SetClientIP(const char* ip)
{
    memset(client_ip, 0, sizeof client_ip);
    if (ip) strncpy(client_ip, ip, sizeof client_ip - 1);
    return 0;
}

int LiveSource::SendRTCP(int track, uint64_t clock_ms)
{
    if (track < 0 || track >= count_) return -1;
    media_t& m = media_[track];
    if (!m.transport || !m.rtp) return -1;
    // Reports are spaced by the session's interval. Example: interval 5000, last report at 10000:
    // a call at 15000 sends nothing and returns 0, one at 15001 sends.
    if (m.rtcp_clock != 0 && clock_ms <= m.rtcp_clock + static_cast<uint64_t>(rtp_rtcp_interval(m.rtp))) return 0;
    uint8_t report[1024];
    int n = rtp_rtcp_report(m.rtp, report, sizeof report);
    // A report that does not fit the buffer is not sent in part.
    if (n <= 0 || n > static_cast<int>(sizeof report)) return -1;
    // The clock is set before the send, so a failed send is not retried until the next interval.
    m.rtcp_clock = clock_ms;
    return m.transport->Send(true, report, static_cast<size_t>(n)) == n ? 0 : -1;
}

int LiveSource::SendBye()
{
    int ret = 0;
    // Every track is tried even after one fails; the result only says whether any failed.
    for (int i = 0; i < count_; ++i) {
        media_t& m = media_[i];
        if (!m.transport || !m.rtp) continue;
        uint8_t bye[8];
        int n = rtp_rtcp_bye(m.rtp, bye, sizeof bye);
        // A goodbye is sent only when it fills exactly the 8 bytes.
        if (n != static_cast<int>(sizeof bye) || m.transport->Send(true, bye, sizeof bye) != n) ret = -1;
    }
    return ret;
}

void* LiveSource::RTPAlloc(void* param, int bytes)
{
    auto* m = static_cast<media_t*>(param);
    // Every packet of the track is built in that one buffer; the packer gets null for a packet
    // over 2048 bytes.
    return bytes <= kPacketBuffer ? m->packet : nullptr;
}

// Nothing to free: the buffer belongs to the track.
void LiveSource::RTPFree(void*, void*) {}

int LiveSource::RTPPacket(void* param, const void* packet, int bytes, uint32_t, int)
{
    auto* m = static_cast<media_t*>(param);
    // Send errors are not retried: the packer goes on with the frame.
    if (m->transport) m->transport->Send(false, packet, static_cast<size_t>(bytes));
    // The session counts the sent packet, which feeds the next sender report.
    if (m->rtp) rtp_onsend(m->rtp, packet, bytes);
    return 0;
}

void LiveSource::OnRTCPEvent(void*, const rtcp_msg_t* msg)
{
    switch (msg->type) {
    case RTCP_SR: LOG_INFO << "RTCP_SR ..."; break;
    case RTCP_RR: LOG_INFO << "RTCP_RR ..."; break;
    case RTCP_BYE: LOG_INFO << "RTCP_BYE ..."; break;
    // An APP name is four bytes with no terminator, so it is read with a fixed length.
    case RTCP_APP: LOG_INFO << "RTCP_APP " << std::string(msg->u.app.name, 4); break;
    default: LOG_INFO << "default type " << msg->type; break;
    }
}
