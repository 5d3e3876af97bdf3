#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "evpp/event_loop_thread.h"
#include "evpp/invoke_timer.h"
#include "evpp/tcp_client.h"
#include "evpp/udp/udp_server.h"
#include "unicast/unicast_wire.h"

struct UnicastSendStats {
    uint64_t invitations = 0; // heard
    uint64_t connections = 0; // to receiving boxes, made
    uint64_t video_datagrams = 0; // sent
    uint64_t audio_datagrams = 0;
    uint64_t send_errors = 0;
};

// The send role (unicast_wire.h): takes invitations on UDP port 18001 from a
// thread of its own ("ucastlisten"), keeps one sender connection to each
// receiving box on another ("ucastsend"), and sends the units handed to it
// to every box that has its start. Any thread may call the public members.
class UnicastSender {
public:
    using Log = std::function<void(int level, const std::string& line)>;
    struct Setup {
        int32_t width = 1920;
        int32_t height = 1080;
        bool audio = true;
        bool busy = false;
        std::string name; // after "Multicast Linux Server "
        uint16_t invite_port = unicast_wire::kInvitePort;
        uint16_t audio_port = unicast_wire::kAudioPort;
    };

    // Null (*error -3) when the invitation socket cannot be had.
    static std::unique_ptr<UnicastSender> open(const Setup& setup, Log log, int* error);
    // Closes every connection and ends both threads.
    ~UnicastSender();

    void set_busy(bool busy);
    void set_audio(bool on);
    // One H.264 access unit, without its leading start code; 0, or -1 when
    // it is empty.
    int send_video(const uint8_t* unit, size_t length);
    // 16-bit stereo PCM; 0, or -1 when it is empty.
    int send_audio(const uint8_t* pcm, size_t length);

    UnicastSendStats stats() const;
    // Receiving boxes connected now.
    int receivers() const;

private:
    // One receiving box, on the loop thread.
    struct Receiver {
        uint32_t ip = 0; // network order
        std::unique_ptr<evpp::TCPClient> client;
        evpp::TCPConnPtr conn;
        uint16_t video_port = 0; // from the greeting reply
        bool greeted = false; // the greeting was answered
        int64_t since_ms = 0; // of the connection; then of the last answer
        bool video = false; // its video start is in force
        bool audio = false; // its audio start is in force
    };
    // Where the media go, for the threads that send them.
    struct Destination {
        uint32_t ip;
        uint16_t video_port; // 0: no video
        bool audio;
    };

    UnicastSender(const Setup& setup, Log log, int invite_fd, int media_fd);
    bool start();
    void invited(uint32_t ip, uint16_t server_port);
    void connection(uint32_t ip, const evpp::TCPConnPtr& conn);
    void received(uint32_t ip, evpp::Buffer* buffer);
    void frame_from_box(Receiver& r, const uint8_t* body, size_t length);
    void start_sharing(Receiver& r);
    void stop_sharing(Receiver& r);
    void send(Receiver& r, const std::string& messages);
    void heartbeat();
    // Whether the box has answered in time: the greeting within
    // kGreetingAnswerMs of the connection, then a heartbeat within
    // kTickSilenceMs of its last answer.
    bool answering(const Receiver& r, int64_t now_ms) const;
    void publish();
    void drop(uint32_t ip);
    void send_packets(const std::vector<unicast_wire::RtpPacket>& packets, bool video);
    void log(int level, const std::string& line) const;

    Setup setup_;
    Log log_;
    int invite_fd_;
    int media_fd_;
    evpp::EventLoopThread loop_thread_;
    evpp::udp::UdpServer invites_;
    evpp::InvokeTimerPtr heartbeat_timer_;

    // Loop thread only.
    std::map<uint32_t, Receiver> receivers_;
    bool busy_ = false;
    bool audio_ = true;

    mutable std::mutex destinations_lock_;
    std::vector<Destination> destinations_;
    int connected_ = 0;

    std::mutex video_lock_; // the video stream's numbering and packets
    uint16_t video_sequence_ = 0;
    uint32_t video_ssrc_ = 0;
    std::vector<unicast_wire::RtpPacket> video_packets_;
    std::mutex audio_lock_;
    uint16_t audio_sequence_ = 0;
    uint32_t audio_timestamp_ = 0;
    uint32_t audio_ssrc_ = 0;
    std::vector<unicast_wire::RtpPacket> audio_packets_;

    std::atomic<uint64_t> invitations_{0}, connections_{0}, video_datagrams_{0}, audio_datagrams_{0},
        send_errors_{0};
};
