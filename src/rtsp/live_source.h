#pragma once

// The media of one restreaming client: an H.264 video track and an AAC audio
// track, each with its own RTP packer, RTP session and transport. The send
// threads hand every frame to Play; the packer cuts it into RTP packets,
// which leave through the track's transport.
//
// Play of track 0 runs on the video send thread, of track 1 on the audio
// send thread, the state changes on the RTSP workers: all of them under
// g_rtsp_server_locker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/rtp_session.h"
#include "rtsp/rtp_transport.h"

class IMyMediaSource {
public:
    virtual ~IMyMediaSource() = default;
    virtual int Play(int track, const void* data, int bytes, unsigned timestamp) = 0;
    virtual int Pause() = 0;
    virtual int Seek(long pos) = 0;
    virtual int SetSpeed(double speed) = 0;
    virtual int GetDuration(long& duration) const = 0;
    virtual int GetSDPMedia(std::string& sdp) const = 0;
    virtual int GetRTPInfo(const char* uri, char* buffer, size_t size) const = 0;
    virtual int SetTransport(const char* track, std::shared_ptr<IMyRTPTransport> transport) = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int SetClientIP(const char* ip) = 0;
};

class LiveSource : public IMyMediaSource {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    enum { STOPPED = 0, PLAYING = 1, PAUSED = 2 };

    explicit LiveSource(const char* name);
    ~LiveSource() override;
    LiveSource(const LiveSource&) = delete;
    LiveSource& operator=(const LiveSource&) = delete;

    int Play(int track, const void* data, int bytes, unsigned timestamp) override;
    int Pause() override;
    int Seek(long pos) override;
    int SetSpeed(double speed) override;
    int GetDuration(long& duration) const override;
    int GetSDPMedia(std::string& sdp) const override;
    int GetRTPInfo(const char* uri, char* buffer, size_t size) const override;
    int SetTransport(const char* track, std::shared_ptr<IMyRTPTransport> transport) override;
    int Start() override;
    int Stop() override;
    int SetClientIP(const char* ip) override;

    // RTCP of this client's tracks; nothing in the server sends it. A sender
    // report (with the source description) on the track's transport when
    // the track has never reported or its report interval has passed since
    // the last one, `clock_ms` being now in milliseconds: 0 when sent or not
    // due yet, -1 for a missing track, one without a transport or a failed
    // send. Call it where the track is played from.
    int SendRTCP(int track, uint64_t clock_ms);
    // A goodbye on every track that has a transport; 0, or -1 when one failed.
    int SendBye();

    // The client showed a sign of life now.
    void KeepAlive() { last_alive_ms.store(rtsp_now_ms()); }
    // The next sequence number of a track's packer (0 for a missing track).
    uint16_t NextSequence(int track) const;
    uint32_t Ssrc(int track) const;

    char client_ip[24] = {};
    std::atomic<uint32_t> state{STOPPED};
    std::atomic<uint64_t> last_alive_ms{0};
    SteadyTime start_time{};
    // A key frame queued since Start went out: the units after it, and the
    // sound, may follow. Set by the video send thread, read by the audio
    // one, both under the lock; cleared by Start.
    bool video_begun = false;
    uint32_t last_video_timestamp = 0;
    uint32_t last_audio_timestamp = 0;
    uint32_t video_frames = 0;
    uint32_t audio_frames = 0;
    SteadyTime last_video_send{};
    SteadyTime last_audio_send{};

private:
    static constexpr int kPacketBuffer = 2048;

    struct media_t {
        LiveSource* source = nullptr;
        void* rtp = nullptr; // RTP session
        uint64_t rtcp_clock = 0; // of the last report; 0 before the first
        uint32_t ssrc = 0;
        // What a timestamp of 0 (the PLAY) is sent as, told in RTP-Info.
        uint32_t timestamp_base = 0;
        int bandwidth = 0;
        int frequency = 0;
        const char* encoding = "";
        int payload = 0;
        void* packer = nullptr;
        uint8_t packet[kPacketBuffer];
        std::shared_ptr<IMyRTPTransport> transport;
        int track = 0;
    };

    int MakeTrack(int payload, const char* encoding, int frequency, int bandwidth, const std::string& section);
    std::string VideoSection(int payload) const;

    static void* RTPAlloc(void* param, int bytes);
    static void RTPFree(void* param, void* packet);
    static int RTPPacket(void* param, const void* packet, int bytes, uint32_t timestamp, int flags);
    static void OnRTCPEvent(void* param, const rtcp_msg_t* msg);

    std::string sdp_;
    media_t media_[2];
    int count_ = 0;
};
