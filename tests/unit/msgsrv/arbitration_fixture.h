#pragma once

// The message server with the display set up (no display thread unless a
// test starts one), the receive server, and senders over loopback, in the
// test's own network namespace. Sources of the other kinds are driven
// through the server's calls with the entries of their parts recorded here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "airplay/skyloom_receiver.h"
#include "common/run_on_loop.h"
#include "evpp/event_loop_thread.h"
#include "evpp/udp/udp_server.h"
#include "fec/fec_receiver.h"
#include "log/Logging.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/source_hooks.h"
#include "receive/udp_receive.h"
#include "sender_record.h"
#include "sender_socket.h"
#include "thread_util.h"
#include "unit/rkdrm/display_fixture.h"

namespace arbitration {

inline std::mutex g_log_lock;
inline std::string g_log;

inline void capture_log(const char* text, size_t len)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.append(text, len);
}

inline bool logged(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    return g_log.find(text) != std::string::npos;
}

inline void clear_log()
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.clear();
}

// The box's messages, as its message tables give them.
inline const std::string kVideoStart = "0000000113";
inline const std::string kVideoStop = "0000000114";
inline const std::string kAudioStart = "0000000115";
inline const std::string kAudioStop = "0000000116";
inline const std::string kScreenFull = "0000000119";
// Encoder resets: class 4 3840x2160 rate 6144, class 5 1920x1080 rate
// 4096, class 6 1280x720 rate 2048; then the values 30, 60 and 56.
inline const std::string kReset4 = "0000001520" "04000000" "1e000000" "3c000000" "38000000" "00180000";
inline const std::string kReset5 = "0000001520" "05000000" "1e000000" "3c000000" "38000000" "00100000";
inline const std::string kReset6 = "0000001520" "06000000" "1e000000" "3c000000" "38000000" "00080000";

// An AirPlay player, a Miracast peer and the HDMI input as their own code
// would hold them; the entries the server calls record what it asked.
struct FakeParts {
    std::mutex lock;
    std::map<const _Player_s*, std::string> player_addresses;
    std::vector<std::string> kicked;
    int kick_result = 0;
    std::vector<int> volumes;
    std::shared_ptr<CConnInfo> hdmi;
    bool hdmi_signal = true;
    int capture_state = 0;
    std::map<const CP2pDevice*, MiracastPeerInfo> peers;
    std::map<const CP2pDevice*, std::shared_ptr<CConnInfo>> peer_sources;
    std::vector<std::string> peer_media; // "playing" or "stopped" per call
    int sessions_made = 0;
    int sessions_woken = 0;
    bool session_thread_ends = true; // when woken
    std::map<const MiraCast*, bool> running;
    std::vector<std::pair<int, int>> returned_sockets;
    std::vector<std::pair<const CConnInfo*, int>> mutes; // per call: the Miracast source and the mute asked

    void install();
    // Back to a box without these parts' sources.
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        player_addresses.clear();
        kicked.clear();
        kick_result = 0;
        volumes.clear();
        hdmi.reset();
        hdmi_signal = true;
        capture_state = 0;
        peers.clear();
        peer_sources.clear();
        peer_media.clear();
        sessions_made = sessions_woken = 0;
        session_thread_ends = true;
        running.clear();
        returned_sockets.clear();
        mutes.clear();
    }
};

} // namespace arbitration

// The other parts' records: the server only keeps them, never looks inside
// (an AirPlay player is the receiver library's own record).
struct CP2pDevice {
    int id = 0;
};
class MiraCast {
public:
    int id = 0;
};

inline void arbitration::FakeParts::install()
{
    SourceHooks& hooks = source_hooks();
    hooks.airplay_address = [this](const _Player_s* p) {
        std::lock_guard<std::mutex> guard(lock);
        return player_addresses[p];
    };
    hooks.airplay_kickout = [this](const std::string& address) {
        std::lock_guard<std::mutex> guard(lock);
        kicked.push_back(address);
        return kick_result;
    };
    hooks.set_airplay_volume = [this](int volume) {
        std::lock_guard<std::mutex> guard(lock);
        volumes.push_back(volume);
    };
    hooks.hdmi_source = [this] {
        std::lock_guard<std::mutex> guard(lock);
        return hdmi;
    };
    hooks.hdmi_signal = [this] {
        std::lock_guard<std::mutex> guard(lock);
        return hdmi_signal;
    };
    hooks.hdmi_capture_state = [this] {
        std::lock_guard<std::mutex> guard(lock);
        return capture_state;
    };
    hooks.set_hdmi_capture_state = [this](int state) {
        std::lock_guard<std::mutex> guard(lock);
        capture_state = state;
    };
    display_hooks().hdmi_in_signal = [this] {
        std::lock_guard<std::mutex> guard(lock);
        return hdmi_signal && capture_state == 0;
    };
    hooks.miracast_peer = [this](CP2pDevice& peer, MiracastPeerInfo& out) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = peers.find(&peer);
        if (found == peers.end()) return false;
        out = found->second;
        return true;
    };
    hooks.miracast_peer_source = [this](CP2pDevice& peer, const std::shared_ptr<CConnInfo>& source) {
        std::lock_guard<std::mutex> guard(lock);
        peer_sources[&peer] = source;
    };
    hooks.miracast_peer_media = [this](CP2pDevice&, bool playing) {
        std::lock_guard<std::mutex> guard(lock);
        peer_media.push_back(playing ? "playing" : "stopped");
    };
    hooks.open_miracast_session = [this](std::shared_ptr<CConnInfo>&) {
        std::lock_guard<std::mutex> guard(lock);
        auto session = std::make_shared<MiraCast>();
        session->id = ++sessions_made;
        running[session.get()] = true;
        return session;
    };
    hooks.miracast_session_running = [this](const MiraCast& session) {
        std::lock_guard<std::mutex> guard(lock);
        return running[&session];
    };
    hooks.wake_miracast_session = [this](MiraCast& session) {
        std::lock_guard<std::mutex> guard(lock);
        ++sessions_woken;
        if (session_thread_ends) running[&session] = false;
    };
    hooks.return_miracast_socket = [this](int port, int fd) {
        std::lock_guard<std::mutex> guard(lock);
        returned_sockets.emplace_back(port, fd);
    };
    hooks.miracast_audio_mute = [this](const std::shared_ptr<CConnInfo>& source, int mute) {
        std::lock_guard<std::mutex> guard(lock);
        mutes.emplace_back(source.get(), mute);
    };
}

class ArbitrationFixture : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        arbitration::clear_log();
        Logger::setOutput(arbitration::capture_log);
        Logger::setLogLevel(Logger::DEBUG);
        source_hooks() = SourceHooks{};
        receive_hooks() = ReceiveHooks{};
        parts_.clear();
    }
    void TearDown() override
    {
        if (server_) on_loop([&] { server_->stop_all(); });
        if (loop_thread_) loop_thread_->Stop(true);
        // Every source a test started has been stopped by now.
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            std::shared_ptr<std::thread> thread = ctx_->dec_threads[ch];
            if (!thread || !thread->joinable() || thread->get_id() == std::thread::id()) continue;
            ctx_->quit_flag = 1;
            sem_post(&ctx_->ch_sem[ch]);
            thread->join();
        }
        loop_thread_.reset();
        keepalive_.reset();
        ctx_->msg_server.store(nullptr);
        server_.reset();
        if (auto udp = ctx_->udp_server.load()) udp->Quit();
        ctx_->udp_server.store(nullptr);
        if (ctx_->audio_udp_sock[1] > 0) close(ctx_->audio_udp_sock[1]);
        if (fec_open_) release_fec_receivers(windows_);
        fec_open_ = false;
        for (auto& buffer : spFrameBuf) buffer.reset();
        source_hooks() = SourceHooks{};
        receive_hooks() = ReceiveHooks{};
        Logger::setOutput(nullptr);
        DisplayFixture::TearDown();
    }

    // The box with `windows` windows (1, 2, 4, 6 or 9), set up as at
    // start-up: display, receive server and its buffers, message server.
    void start(int windows, bool screen_lock = true, bool display_thread = false)
    {
        windows_ = windows;
        const char* mode = windows == 1 ? "0" : windows == 2 ? "1" : windows == 4 ? "2" : windows == 6 ? "3" : "4";
        setting("multiscreen", "screen_mode", mode);
        if (display_thread) {
            start_display_thread();
        } else {
            make_display();
            ctx_->display.store(display_);
        }
        ASSERT_EQ(ctx_->dec_ch_num.load(), windows);
        ctx_->max_num_sta = 16;
        ctx_->screen_lock = screen_lock ? 1 : 0;
        ctx_->volume = 127;
        for (int ch = 0; ch < windows; ++ch) spFrameBuf[ch] = std::shared_ptr<uint8_t[]>(new uint8_t[kFrameBufSize]);
        open_fec_receivers(windows, nullptr);
        fec_open_ = true;
        ASSERT_EQ(create_udp_receive_server(*ctx_), 0);
        loop_thread_ = std::make_unique<evpp::EventLoopThread>();
        loop_thread_->Start(true);
        server_ = std::make_shared<MsgServer>(loop_thread_->loop(), "0.0.0.0:0", "msgsrv", 0);
        ASSERT_TRUE(server_->start());
        // The test's senders send no heartbeats: their records are kept fresh
        // as a sender's heartbeats would keep them, so that a slow run does
        // not meet the nine-second silence rule between two of their messages.
        keepalive_ = loop_thread_->loop()->RunEvery(evpp::Duration(1.0), [this] {
            for (const auto& [conn, info] : server_->conn_map())
                if (info) info->last_seen = monotonic_seconds();
        });
        publish_msg_server(*ctx_, server_);
        install_msg_server_hooks();
        port_ = loopback::port_of(server_->listen_addr());
    }

    // The same with the other kinds' parts in place and the HDMI input a
    // source of its own.
    void start_with_parts(int windows, bool screen_lock = true)
    {
        start(windows, screen_lock);
        parts_.install();
        ctx_->hdmi_loop_on = 1;
        ctx_->hdmi_as_cast_src = 1;
    }

    template <typename F>
    auto on_loop(F f) -> decltype(f())
    {
        return run_on_loop(loop_thread_->loop(), f);
    }

    // A sender connected from `from`, greeted, with its capability and its
    // information sent; its start is left to the test.
    std::unique_ptr<sender::Sender> connect(const std::string& name, const char* from = nullptr, bool uhd = false,
                                            bool h265 = false, int width = 640, int height = 360)
    {
        auto s = std::make_unique<sender::Sender>(port_, from);
        EXPECT_GE(s->fd(), 0);
        EXPECT_GT(s->greet(), 0);
        s->send(loopback::frame(sender::capability_msg(0, h265 ? 3 : 1, uhd ? 7 : 3)));
        EXPECT_EQ(s->read_hex(20).substr(0, 10), "0000001098");
        s->send(loopback::frame(sender::info_msg(name, "", width, height)));
        EXPECT_EQ(s->sync(), "");
        return s;
    }
    // Sends one message and returns what the sender got back before the box
    // had handled it.
    static std::string send(sender::Sender& s, uint8_t type)
    {
        s.send(sender::one(type));
        return s.sync();
    }

    std::shared_ptr<CConnInfo> record_of(const sender::Sender& s)
    {
        return record_from(loop_thread_->loop(), *server_, s.local_addr());
    }
    uint32_t position_of(const sender::Sender& s)
    {
        auto info = record_of(s);
        return on_loop([&] { return info->position.load(); });
    }
    uint32_t video_on(const sender::Sender& s)
    {
        auto info = record_of(s);
        return on_loop([&] { return info->video_on.load(); });
    }
    uint32_t audio_on(const sender::Sender& s)
    {
        auto info = record_of(s);
        return on_loop([&] { return info->audio_on.load(); });
    }
    size_t pcm_bytes()
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        return ctx_->pcm_buf->size();
    }
    int media_num()
    {
        return on_loop([&] { return ctx_->media_num.load(); });
    }
    int conn_num()
    {
        return on_loop([&] { return ctx_->conn_num.load(); });
    }
    std::vector<int> free_channels()
    {
        return on_loop([&] { return std::vector<int>(ctx_->dec_ch_list.begin(), ctx_->dec_ch_list.end()); });
    }
    // The audio stack from the bottom to its owner on top.
    std::vector<CConnInfo*> audio_stack()
    {
        return on_loop([&] {
            std::vector<CConnInfo*> stack;
            for (const auto& info : ctx_->audio_pos_list) stack.push_back(info.get());
            return stack;
        });
    }
    // The display's zoom, as (on, window).
    std::pair<bool, int> zoom()
    {
        return on_loop([&] { return std::make_pair(display_->zoomed(), display_->zoomed_ch()); });
    }

    arbitration::FakeParts parts_;
    std::unique_ptr<evpp::EventLoopThread> loop_thread_;
    std::shared_ptr<MsgServer> server_;
    evpp::InvokeTimerPtr keepalive_;
    int port_ = 0;
    int windows_ = 0;
    bool fec_open_ = false;
};
