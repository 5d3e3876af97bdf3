#pragma once

// A main context with n display channels and their reassembly buffers and
// FEC receivers as start-up makes them, on the display fixture's root, with
// the box's log captured.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "evpp/udp/udp_server.h"
#include "fec/fec_receiver.h"
#include "receive/dec_thread.h"
#include "receive/frame_queue.h"
#include "receive/udp_receive.h"
#include "unit/rkdrm/display_fixture.h"

namespace receive_test {

inline std::mutex g_log_lock;
inline std::vector<std::string> g_log_lines;

inline void capture_log(const char* text, size_t len)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log_lines.emplace_back(text, len);
}

// Log lines holding `text` (written from source file `from`, when given).
inline int log_count(const std::string& text, const std::string& from = "")
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    int n = 0;
    for (const std::string& line : g_log_lines)
        n += line.find(text) != std::string::npos && line.find(" - " + from) != std::string::npos;
    return n;
}

inline uint32_t ipv4(const char* text)
{
    in_addr addr = {};
    inet_pton(AF_INET, text, &addr);
    return addr.s_addr;
}

} // namespace receive_test

class ReceiveFixture : public DisplayFixture {
protected:
    static constexpr int kChannels = 4; // the audio channel is 4

    void SetUp() override
    {
        DisplayFixture::SetUp();
        {
            std::lock_guard<std::mutex> guard(receive_test::g_log_lock);
            receive_test::g_log_lines.clear();
        }
        Logger::setOutput(receive_test::capture_log);
        Logger::setLogLevel(Logger::DEBUG);
        ctx_->dec_ch_num = kChannels;
        for (int ch = 0; ch < kChannels; ++ch) spFrameBuf[ch] = std::shared_ptr<uint8_t[]>(new uint8_t[kFrameBufSize]);
        receive_hooks() = ReceiveHooks{};
        open_fec_receivers(kChannels, nullptr);
        before_ = receive_counts();
    }
    void TearDown() override
    {
        if (auto server = ctx_->udp_server.load()) server->Quit();
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            if (ctx_->dec_threads[ch] && ctx_->dec_threads[ch]->joinable()) {
                ADD_FAILURE() << "decode thread of channel " << ch << " left running";
                ctx_->quit_flag = 1;
                sem_post(&ctx_->ch_sem[ch]);
                ctx_->dec_threads[ch]->join();
            }
        }
        ctx_->udp_server.store(nullptr);
        release_fec_receivers(kChannels);
        for (auto& buffer : spFrameBuf) buffer.reset();
        receive_hooks() = ReceiveHooks{};
        Logger::setOutput(nullptr);
        DisplayFixture::TearDown();
    }

    // A sender connected from `address`, shown on channel `ch`.
    std::shared_ptr<CConnInfo> sender(int ch = 0, const char* address = "127.0.0.1")
    {
        auto s = source(ch, CONN_KIND_WINDOWS);
        s->channel = static_cast<uint32_t>(ch);
        s->peer_ip = receive_test::ipv4(address);
        return s;
    }
    static std::shared_ptr<evpp::Any> context(const std::shared_ptr<CConnInfo>& s)
    {
        return std::make_shared<evpp::Any>(s);
    }

    // Frames waiting in channel ch's queue, taken off it.
    std::vector<std::string> take_queue(int ch)
    {
        std::list<FramePacket> list;
        {
            MutexLockGuard guard(ctx_->ch_lock[ch]);
            list.swap(ctx_->ch_frame_list[ch]);
        }
        std::vector<std::string> frames;
        for (const FramePacket& p : list) {
            EXPECT_EQ(p.channel, ch);
            frames.emplace_back(reinterpret_cast<const char*>(p.data.get()), static_cast<size_t>(p.length));
        }
        return frames;
    }
    size_t queue_size(int ch)
    {
        MutexLockGuard guard(ctx_->ch_lock[ch]);
        return ctx_->ch_frame_list[ch].size();
    }
    std::string pcm()
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        return std::string(ctx_->pcm_buf->begin(), ctx_->pcm_buf->end());
    }
    int sem_count(sem_t& sem)
    {
        int value = 0;
        sem_getvalue(&sem, &value);
        return value;
    }

    // Receive counts since the test began.
    ReceiveCounts counts() const
    {
        ReceiveCounts now = receive_counts();
        return ReceiveCounts{now.frames - before_.frames,       now.foreign - before_.foreign,
                             now.malformed - before_.malformed, now.unknown - before_.unknown,
                             now.orphans - before_.orphans,     now.oversized - before_.oversized,
                             now.audio_refused - before_.audio_refused};
    }

    // The frames counted since the test began, once they reach `expected`
    // (or a wait runs out): a frame is counted just after it is queued, so
    // its decoder may show it before the count moves.
    uint64_t frames_counted(uint64_t expected) const
    {
        wait_until([&] { return counts().frames >= expected; });
        return counts().frames;
    }

    ReceiveCounts before_{};
};
