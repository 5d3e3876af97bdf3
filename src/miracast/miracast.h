#pragma once

// The media session of one Miracast source on the screen: the source's
// MPEG-TS stream (RTP payloads from the sink's pooled UDP socket) is
// demultiplexed on a thread of its own; its H.264 or H.265 access units go to
// the display channel's frame queue, its audio (AAC or LPCM) is decoded,
// resampled to 44.1 kHz and appended to the audio buffer.

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct CConnInfo;
struct CP2pDevice;
struct ts_demuxer_t;
struct SwrContext;

class MiraCast {
public:
    // Starts the media thread. The source's stop flag (dec_quit) is cleared.
    explicit MiraCast(std::shared_ptr<CConnInfo>& conn);
    // Ends the thread and releases the demultiplexer and the decoders.
    ~MiraCast();
    MiraCast(const MiraCast&) = delete;
    MiraCast& operator=(const MiraCast&) = delete;

    // One RTP datagram from the receive thread: its payload after the fixed
    // 12-byte header is queued for the media thread. Datagrams that hold no
    // payload, or find the queue full, are dropped.
    void push_datagram(const uint8_t* data, size_t len);
    // Wakes the media thread to see the source's stop flag.
    void wake();
    // The media thread has not left yet.
    bool running() const { return !thread_ended_.load(); }

    const std::shared_ptr<CConnInfo>& source() const { return conn_; }

    // The peer, set by the message server once the session exists.
    std::shared_ptr<CP2pDevice> device;

    // The demultiplexer's packet callback (param: the session).
    static int on_ts_packet(void* param, int program, int stream, int codecid, int flags, int64_t pts, int64_t dts,
                            const void* data, size_t bytes);

    // Datagrams kept waiting at most; further ones are dropped.
    static constexpr size_t kMaxQueued = 2048;

private:
    struct Datagram {
        size_t length;
        std::unique_ptr<uint8_t[]> data;
    };

    void media_thread();
    bool stopping() const;
    int on_lpcm(const uint8_t* data, size_t bytes);
    int on_aac(const uint8_t* data, size_t bytes);
    // Resamples `frames` stereo frames of 48 kHz into the audio buffer.
    int resample_out(const uint8_t* pcm, int frames);
    void open_aac();
    void close_aac();

    unsigned long aac_samplerate_ = 0;
    uint8_t aac_channels_ = 0;
    bool aac_ready_ = false;
    void* aac_decoder_ = nullptr;
    SwrContext* swr_ = nullptr;
    ts_demuxer_t* demuxer_ = nullptr;
    std::vector<uint8_t> pcm_in_;
    std::vector<uint8_t> pcm_out_;

    std::shared_ptr<CConnInfo> conn_;
    std::mutex list_lock_;
    sem_t frames_sem_;
    std::list<Datagram> frames_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> thread_ended_{false};
    std::thread thread_;
};
