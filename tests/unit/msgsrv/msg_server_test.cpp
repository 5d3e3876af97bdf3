// The message server on loopback, in the test's own network namespace, with
// plain sockets as senders: the replies byte for byte, capability
// negotiation, framing faults, sender kinds, the connection-code check, and
// admission with its ports, refusals and teardown.
#include "msgsrv/msg_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include "common/child_process.h"
#include "common/loopback_peer.h"
#include "common/run_on_loop.h"
#include "evpp/event_loop.h"
#include "evpp/event_loop_thread.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/media_sockets.h"
#include "rkdrm/display_hooks.h"
#include "thread_util.h"
#include "sender_frames.h"
#include "sender_record.h"
#include "sender_socket.h"
#include "unicast/unicast_stats.h"

using loopback::wait_until;
using sender::hex;
using sender::Sender;
using sender::one;
using sender::to_hex;
using namespace std::chrono_literals;

namespace {

// The replies, as the message tables give them.
const std::string kHeartbeatEcho = "0000000166";
const std::string kVideoStop = "0000000114";
const std::string kCodeRefused = "0000000155";
const std::string kAudioStart = "0000000115";
// Encoder reset to class 5 (1920x1080, rate 4096): two to four sources shown.
const std::string kResetClass5 = "0000001520" "05000000" "1e000000" "3c000000" "38000000" "00100000";

std::mutex g_log_lock;
std::string g_log;

void capture_log(const char* text, size_t len)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.append(text, len);
}

class MsgServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        Logger::setLogLevel(1);
        unicast_reset_stats();
    }
    void TearDown() override
    {
        // Shown senders' decode threads end with their sources.
        if (server_ && loop_thread_) on_loop([&] { server_->stop_all(); });
        if (loop_thread_) loop_thread_->Stop(true);
        server_.reset();
        if (ctx_ && ctx_->audio_udp_sock[1] > 0) close(ctx_->audio_udp_sock[1]);
        spMirrorCtrlPtr.reset();
        display_hooks().update_running = nullptr;
        display_hooks().notify_player = nullptr;
    }

    void start(int max_num_sta = 4, const std::function<void(CMirrorCtrl&)>& setup = {})
    {
        ctx_ = std::make_shared<CMirrorCtrl>();
        ctx_->max_num_sta = max_num_sta;
        ctx_->dec_ch_num = 4;
        if (setup) setup(*ctx_);
        spMirrorCtrlPtr = ctx_;
        loop_thread_ = std::make_unique<evpp::EventLoopThread>();
        loop_thread_->Start(true);
        server_ = std::make_shared<MsgServer>(loop_thread_->loop(), "0.0.0.0:0", "msgsrv", 0);
        ASSERT_TRUE(server_->start());
        port_ = loopback::port_of(server_->listen_addr());
    }

    template <typename F>
    auto on_loop(F f) -> decltype(f())
    {
        return run_on_loop(loop_thread_->loop(), f);
    }

    // The record of a sender's connection (empty when it has none).
    std::shared_ptr<CConnInfo> record_of(const Sender& s)
    {
        return record_from(loop_thread_->loop(), *server_, s.local_addr());
    }

    int conn_num()
    {
        return on_loop([&] { return ctx_->conn_num.load(); });
    }

    std::vector<int> free_ports()
    {
        return on_loop([&] {
            std::vector<int> ports;
            for (const auto& entry : ctx_->udp_media_socks) ports.push_back(entry.first);
            return ports;
        });
    }

    std::shared_ptr<CMirrorCtrl> ctx_;
    std::unique_ptr<evpp::EventLoopThread> loop_thread_;
    std::shared_ptr<MsgServer> server_;
    int port_ = 0;
};

TEST_F(MsgServerTest, GreetingRepliesCarryThePortBigEndianAndTheFecMark)
{
    start(4);
    Sender a(port_), b(port_), c(port_), d(port_);
    for (Sender* s : {&a, &b, &c, &d}) ASSERT_EQ(s->sync(), "");

    a.send(loopback::frame(sender::greeting_msg(false)));
    EXPECT_EQ(a.read_hex(16), "0000000c99000000" "00009c40" "0000000c");
    b.send(loopback::frame(sender::greeting_msg(true)));
    EXPECT_EQ(b.read_hex(17), "0000000d99000000" "00009c41" "0000000c" "fe");
    // The worked example: a FEC greeting from the sender on port 40003.
    d.send(loopback::frame(sender::greeting_msg(true)));
    EXPECT_EQ(d.read_hex(17), "0000000d990000000000" "9c43" "0000000cfe");
    auto info = record_of(d);
    EXPECT_EQ(on_loop([&] { return info->fec_video.load(); }), 1u);
}

TEST_F(MsgServerTest, CapabilityNegotiationOverTheSenderOffers)
{
    start(2);
    struct Case {
        uint8_t fec, protocol, dimension;        // offered
        const char* reply;                       // negotiated record in the reply
        uint32_t fec_video, fec_audio, h265, uhd; // what the record keeps
    };
    const Case cases[] = {
        {1, 3, 3, "01000000" "0202" "000000000000", 1, 0, 1, 0}, // H.265 offered, largest class not
        {0, 1, 7, "00000000" "0102" "000000000000", 0, 0, 0, 0}, // H.264 never gets class 4
        {3, 3, 7, "03000000" "0204" "000000000000", 1, 1, 1, 1},
        {3, 2, 4, "03000000" "0204" "000000000000", 1, 1, 1, 1},
        {2, 2, 1, "02000000" "0201" "000000000000", 0, 1, 1, 0},
        {3, 1, 4, "03000000" "0102" "000000000000", 1, 1, 0, 0},
        {7, 0, 0, "03000000" "0101" "000000000000", 1, 1, 0, 0}, // FEC bits above 1 dropped
        {1, 2, 0, "01000000" "0201" "000000000000", 1, 0, 1, 0},
    };
    Sender s(port_);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fec) << "/" << int(c.protocol) << "/" << int(c.dimension));
        s.send(loopback::frame(sender::capability_msg(c.fec, c.protocol, c.dimension)));
        EXPECT_EQ(s.read_hex(20), std::string("0000001098000000") + c.reply);
        auto info = record_of(s);
        ASSERT_TRUE(info);
        EXPECT_EQ(on_loop([&] { return info->fec_video.load(); }), c.fec_video);
        EXPECT_EQ(on_loop([&] { return info->fec_audio.load(); }), c.fec_audio);
        EXPECT_EQ(on_loop([&] { return info->use_h265.load(); }), c.h265);
        EXPECT_EQ(on_loop([&] { return info->uhd; }), c.uhd);
    }
    // A greeting afterwards still switches video FEC: the last message wins.
    s.send(loopback::frame(sender::greeting_msg(false)));
    EXPECT_EQ(s.read_hex(16).substr(0, 10), "0000000c99");
    auto info = record_of(s);
    EXPECT_EQ(on_loop([&] { return info->fec_video.load(); }), 0u);
}

TEST_F(MsgServerTest, HeartbeatIsEchoedAndTicksTheUnicastLibrary)
{
    start(1);
    Sender s(port_);
    for (int i = 0; i < 3; ++i) {
        s.send(hex("00 00 00 01 66"));
        EXPECT_EQ(s.read_hex(5), kHeartbeatEcho);
    }
    // The tick follows the echo.
    EXPECT_TRUE(wait_until([] { return unicast_stats().sender_ticks == 3u; }));
}

TEST_F(MsgServerTest, FramesInOneWriteOrSplitAreEachHandledOnce)
{
    start(1);
    Sender s(port_);
    // A greeting and a heartbeat in one write; then one frame a byte at a time.
    s.send(loopback::frame(sender::greeting_msg(false)) + one(0x66));
    EXPECT_EQ(s.read_hex(21), "0000000c9900000000009c400000000c" + kHeartbeatEcho);
    const std::string split = loopback::frame(sender::greeting_msg(true));
    for (char byte : split) ASSERT_TRUE(s.send(std::string(1, byte)));
    EXPECT_EQ(s.read_hex(17), "0000000d9900000000009c400000000cfe");
    // Sub-messages back to back in one body.
    s.send(loopback::frame(std::string("\x66\x66", 2) + sender::greeting_msg(false)));
    EXPECT_EQ(s.read_hex(26), kHeartbeatEcho + kHeartbeatEcho + "0000000c9900000000009c400000000c");
}

TEST_F(MsgServerTest, BatchedSetUpIsAnsweredAndLongLengthsAreWaitedForOrSkippedWithoutAClose)
{
    start(8);
    Sender s(port_);
    // A sender's set-up in one frame of 206 bytes, ended by a message of 61
    // bytes the box does not know: greeting and capability answered, the
    // sender information taken.
    s.send(loopback::frame(sender::greeting_msg(false) + sender::capability_msg(3, 3, 7) +
                           sender::info_msg("dongle-7", "") + "\x7e" + std::string(60, '\0')));
    // H.265 with the largest class, as both offer it.
    EXPECT_EQ(s.read_hex(16 + 20), "0000000c9900000000009c400000000c"
                                   "0000001098000000" "03000000" "0204" "000000000000");
    std::shared_ptr<CConnInfo> info = record_of(s);
    ASSERT_TRUE(info);
    EXPECT_EQ(on_loop([&] { return std::string(info->info.name); }), "dongle-7");

    // The longest length waited for: the frame is handled once its body
    // (a heartbeat, then a type the box does not know) has all come.
    s.send(hex("00010000 66"));
    s.send(std::string(32767, '\x01'));
    s.send(std::string(32768, '\x01'));
    EXPECT_EQ(s.read_hex(5), kHeartbeatEcho);

    // Longer lengths whose bytes have not come: skipped a byte at a time,
    // the heartbeat after each answered.
    for (const char* length : {"00010001 ffffff", "004c4b40 ffffffff", "ffffffff"}) {
        SCOPED_TRACE(length);
        s.send(hex(length) + one(0x66));
        EXPECT_EQ(s.read_hex(5), kHeartbeatEcho);
    }
    EXPECT_EQ(s.sync(), "");
    EXPECT_EQ(conn_num(), 1);
}

TEST_F(MsgServerTest, EmptyUnknownAndCutShortBodiesEndTheirWalkOnly)
{
    start(1);
    Sender s(port_);
    // An empty body; a body whose second type is unknown; a greeting cut
    // short by the end of its body. Each frame after is handled normally.
    s.send(hex("00 00 00 00") + loopback::frame(hex("66 01 66")) +
           loopback::frame(hex("66") + sender::greeting_msg(false).substr(0, 20)));
    EXPECT_EQ(s.read_hex(10), kHeartbeatEcho + kHeartbeatEcho);
    EXPECT_EQ(s.sync(), "");
}

TEST_F(MsgServerTest, SenderKindComesFromTheFirstThirtyBytesOfTheName)
{
    start(1);
    struct Case {
        std::string name;
        uint32_t kind;
    };
    const Case cases[] = {
        {"android-Pixel7", 3},
        {"Multicast Linux Server 2", 13},
        {"MEETING-ROOM-PC-WIN", 4},
        {"-WIN", 4},
        {"WIN", 0},
        {"androi", 0},
        {"Sender-WIN-2", 0},
        {"Dongle 77", 0},
        {"ab", 0},
        // 30 bytes without a terminator: the scan stops at the field's end.
        {"abcdefghijklmnopqrstuvwxyz-WIN", 4},
    };
    Sender s(port_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.send(loopback::frame(sender::info_msg(c.name, "", 1280, 720)));
        ASSERT_EQ(s.sync(), "");
        auto info = record_of(s);
        EXPECT_EQ(on_loop([&] { return info->kind.load(); }), c.kind);
        EXPECT_EQ(on_loop([&] { return info->info.encWidth; }), 1280);
        EXPECT_EQ(on_loop([&] { return info->info.encHeight; }), 720);
    }
    // The same block again changes nothing, not even a kind set since.
    auto info = record_of(s);
    on_loop([&] { info->kind = 7; });
    s.send(loopback::frame(sender::info_msg(cases[9].name, "", 1280, 720)));
    ASSERT_EQ(s.sync(), "");
    EXPECT_EQ(on_loop([&] { return info->kind.load(); }), 7u);
}

class CodeCheckTest : public MsgServerTest {
protected:
    void start_with_code(const char* code, bool on = true)
    {
        start(8, [&](CMirrorCtrl& ctx) {
            ctx.pin_code_on = on ? 1 : 0;
            snprintf(ctx.pin_code, sizeof ctx.pin_code, "%s", code);
        });
    }
    // A sender that sent its information and then `request`: the replies.
    std::string ask(Sender& s, const std::string& name, const std::string& code, uint8_t request)
    {
        s.send(loopback::frame(sender::info_msg(name, code)) + one(request));
        return s.sync();
    }
    uint32_t video_on(Sender& s)
    {
        auto info = record_of(s);
        return on_loop([&] { return info->video_on.load(); });
    }
};

TEST_F(CodeCheckTest, WrongCodeIsRefusedWithStopThenRefusalRightCodeStarts)
{
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        g_log.clear();
    }
    Logger::setOutput(capture_log);
    start_with_code("Qz7x");
    Sender phone(port_), desktop(port_), right(port_);
    EXPECT_EQ(ask(phone, "android-phone", "Kp3w", 0x13), kVideoStop + kCodeRefused);
    EXPECT_EQ(video_on(phone), 0u);
    EXPECT_EQ(ask(desktop, "DESK-WIN", "Qz7", 0x13), kVideoStop + kCodeRefused);
    EXPECT_EQ(video_on(desktop), 0u);
    EXPECT_EQ(ask(right, "android-tab", "Qz7x", 0x13), "");
    EXPECT_EQ(video_on(right), 1u);
    // A second start while the video is on is ignored, code or not.
    on_loop([&] { snprintf(ctx_->pin_code, sizeof ctx_->pin_code, "9999"); });
    right.send(one(0x13));
    EXPECT_EQ(right.sync(), "");
    Logger::setOutput(nullptr);

    std::lock_guard<std::mutex> guard(g_log_lock);
    EXPECT_NE(g_log.find("------ intput code mismatch"), std::string::npos);
    EXPECT_NE(g_log.find("------ intput code match"), std::string::npos);
    // Neither the box's code nor a sender's appears in the log.
    EXPECT_EQ(g_log.find("Qz7x"), std::string::npos);
    EXPECT_EQ(g_log.find("Kp3w"), std::string::npos);
}

TEST_F(CodeCheckTest, FiveWrongCodesHoldThatAddressBackUntilItsBackoffEnds)
{
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        g_log.clear();
    }
    Logger::setOutput(capture_log);
    start_with_code("Qz7x");
    // Five wrong codes and then the right one, in one write: the right one
    // comes within the second of back-off the fifth started, and is refused
    // unchecked.
    Sender guesser(port_, "127.0.0.2");
    std::string burst;
    const char* wrong[] = {"0000", "0001", "0002", "0003", "0004"};
    for (const char* code : wrong) burst += loopback::frame(sender::info_msg("android-phone", code)) + one(0x13);
    burst += loopback::frame(sender::info_msg("android-phone", "Qz7x")) + one(0x13);
    guesser.send(burst);
    std::string refusals;
    for (int i = 0; i < 6; ++i) refusals += kVideoStop + kCodeRefused;
    EXPECT_EQ(guesser.sync(), refusals);
    EXPECT_EQ(video_on(guesser), 0u);

    // Another address is not held back.
    Sender other(port_, "127.0.0.3");
    EXPECT_EQ(ask(other, "DESK-WIN", "Qz7x", 0x13), "");
    EXPECT_EQ(video_on(other), 1u);

    // Once the back-off is over, the right code from that address starts.
    Sender later(port_, "127.0.0.2");
    EXPECT_TRUE(wait_until([&] { return ask(later, "android-phone", "Qz7x", 0x13).empty(); }, 20s));
    EXPECT_EQ(video_on(later), 1u);
    Logger::setOutput(nullptr);

    std::lock_guard<std::mutex> guard(g_log_lock);
    size_t checked = 0;
    for (size_t at = g_log.find("intput code mismatch"); at != std::string::npos;
         at = g_log.find("intput code mismatch", at + 1))
        ++checked;
    // The five wrong ones were checked, and whatever came in the back-off
    // was not (the waiting loop may have tried while it ran).
    EXPECT_EQ(checked, 5u) << g_log;
    EXPECT_NE(g_log.find("127.0.0.2 wrong connection codes in a row: none checked for 1 s"), std::string::npos)
        << g_log;
}

TEST_F(CodeCheckTest, FullScreenOfAStoppedSenderPassesTheSameCheck)
{
    start_with_code("4821");
    Sender wrong(port_), right(port_);
    EXPECT_EQ(ask(wrong, "android-phone", "1111", 0x18), kVideoStop + kCodeRefused);
    EXPECT_EQ(video_on(wrong), 0u);
    // Shown alone, the sender is asked to start its audio too.
    EXPECT_EQ(ask(right, "TEAM-WIN", "4821", 0x18), kAudioStart);
    EXPECT_EQ(video_on(right), 1u);
}

TEST_F(CodeCheckTest, OnlyPhoneAndDesktopSendersAreAskedWhileTheCheckIsOn)
{
    start_with_code("4821");
    Sender dongle(port_), multishow(port_), nameless(port_);
    // A dongle cannot type a code; neither is another box asked.
    EXPECT_EQ(ask(dongle, "USB Dongle", "0000", 0x13), "");
    EXPECT_EQ(video_on(dongle), 1u);
    // Two and three shown: each start tells every sender the split size.
    EXPECT_EQ(ask(multishow, "Multicast Linux Server", "", 0x13), kResetClass5);
    EXPECT_EQ(video_on(multishow), 1u);
    nameless.send(one(0x13));
    EXPECT_EQ(nameless.sync(), kResetClass5);
    EXPECT_EQ(video_on(nameless), 1u);
}

TEST_F(CodeCheckTest, EmptyBoxCodeNeverMatchesAndCheckOffLetsEveryoneIn)
{
    start_with_code("");
    Sender phone(port_);
    EXPECT_EQ(ask(phone, "android-phone", "", 0x13), kVideoStop + kCodeRefused);
    TearDown();

    start_with_code("4821", false);
    Sender other(port_);
    EXPECT_EQ(ask(other, "android-phone", "0000", 0x13), "");
    EXPECT_EQ(video_on(other), 1u);
}

TEST_F(MsgServerTest, StationLimitRefusesTheNextSenderUntilOneLeaves)
{
    start(1);
    Sender first(port_);
    EXPECT_EQ(first.greet(), 40000);
    Sender second(port_);
    EXPECT_TRUE(loopback::peer_closed(second.fd()));
    EXPECT_EQ(first.sync(), "");
    EXPECT_EQ(conn_num(), 1);

    first.close_now();
    ASSERT_TRUE(wait_until([&] { return conn_num() == 0; }));
    Sender again(port_);
    EXPECT_EQ(again.greet(), 40000);
}

TEST_F(MsgServerTest, PortsGoInConnectOrderAndAFreedPortIsReusedLast)
{
    start(4);
    Sender a(port_), b(port_), c(port_);
    EXPECT_EQ(a.greet(), 40000);
    EXPECT_EQ(b.greet(), 40001);
    EXPECT_EQ(c.greet(), 40002);
    b.close_now();
    ASSERT_TRUE(wait_until([&] { return conn_num() == 2; }));
    EXPECT_EQ(free_ports(), (std::vector<int>{40003, 40001}));
    Sender d(port_), e(port_);
    EXPECT_EQ(d.greet(), 40003);
    EXPECT_EQ(e.greet(), 40001);
    // The audio port is its own.
    EXPECT_EQ(on_loop([&] { return ctx_->audio_udp_sock[0].load(); }), 39999);
}

TEST_F(MsgServerTest, BusyPortsAreSkippedAndAnEmptyPoolRefuses)
{
    int busy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(40001);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    start(2);
    close(busy);
    EXPECT_EQ(free_ports(), (std::vector<int>{40000, 40002}));

    // Fewer sockets than places: the sender is refused, nothing is broken.
    on_loop([&] {
        for (const auto& entry : ctx_->udp_media_socks) close(entry.second);
        ctx_->udp_media_socks.clear();
    });
    Sender s(port_);
    EXPECT_TRUE(loopback::peer_closed(s.fd()));
    EXPECT_EQ(conn_num(), 0);
}

TEST(MediaSockets, PortSearchEndsAtTheLastPortWhenSocketsRunOut)
{
    // Out of descriptors every port fails: the search gives up at 65535
    // with what it has instead of going on for ever.
    ChildRun run = run_in_child([] {
        struct rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Room for exactly three more descriptors.
        int fd = 0;
        for (int free_numbers = 0; free_numbers < 3; ++fd)
            if (fcntl(fd, F_GETFD) < 0) ++free_numbers;
        limit.rlim_cur = static_cast<rlim_t>(fd);
        setrlimit(RLIMIT_NOFILE, &limit);
        MediaSocketPool pool;
        int made = open_media_sockets(pool, 64, false);
        std::string ports;
        for (const auto& entry : pool) ports += std::to_string(entry.first) + " ";
        close_media_sockets(pool);
        return "made=" + std::to_string(made) + "\nports=" + ports + "\n";
    });
    ASSERT_TRUE(run.ok);
    auto answers = key_values(run.output);
    EXPECT_EQ(answers["made"], "3");
    EXPECT_EQ(answers["ports"], "40000 40001 40002 ");
}

TEST_F(MsgServerTest, RecordCarriesTheSenderAddressPortAndConnection)
{
    start(2);
    Sender s(port_, "127.0.0.2");
    ASSERT_EQ(s.greet(), 40000);
    auto info = record_of(s);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->media_from_peer(inet_addr("127.0.0.2")));
    EXPECT_FALSE(info->media_from_peer(inet_addr("127.0.0.1")));
    EXPECT_TRUE(on_loop([&] {
        auto conn = info->conn.lock();
        return conn && evpp::any_cast<std::shared_ptr<CConnInfo>>(conn->context()) == info;
    }));
    // The socket it got is the one bound to its port.
    int fd = on_loop([&] { return info->udp_fd; });
    EXPECT_EQ(loopback::local_port(fd), 40000);
}

TEST_F(MsgServerTest, SilenceCheckClosesSendersQuietForMoreThanNineSecondsAndMuteOnesAfterASecond)
{
    start(4);
    Sender quiet(port_), recent(port_);
    ASSERT_EQ(quiet.sync(), "");
    // Greeted, as it stays longer than a sender may take to greet.
    ASSERT_GT(recent.greet(), 0);
    const auto before_mute = std::chrono::steady_clock::now();
    Sender mute(port_);
    ASSERT_TRUE(wait_until([&] { return record_of(mute) != nullptr; }));
    auto quiet_info = record_of(quiet), recent_info = record_of(recent);
    on_loop([&] {
        const int64_t now = monotonic_seconds();
        quiet_info->last_seen = now - 10;
        recent_info->last_seen = now - 9;
        server_->timer_check();
    });
    EXPECT_TRUE(loopback::peer_closed(quiet.fd()));
    EXPECT_EQ(recent.sync(), "");
    // `mute` has sent nothing: a check within a second of its connection
    // leaves it (unless the machine was too busy to make that check in time).
    const bool kept = record_of(mute) != nullptr;
    if (std::chrono::steady_clock::now() - before_mute < 900ms) {
        EXPECT_TRUE(kept);
    }
    // The first check a second or more after it connected closes it.
    ASSERT_TRUE(wait_until([&] {
        on_loop([&] { server_->timer_check(); });
        return record_of(mute) == nullptr;
    }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - before_mute, 1s);
    EXPECT_TRUE(loopback::peer_closed(mute.fd()));
    EXPECT_EQ(recent.sync(), "");
    ASSERT_TRUE(wait_until([&] { return conn_num() == 1; }));
}

TEST_F(MsgServerTest, DisconnectReturnsPortCountAndShownVideo)
{
    start(2);
    Sender s(port_);
    ASSERT_EQ(s.greet(), 40000);
    s.send(one(0x13));
    ASSERT_EQ(s.sync(), "");
    auto info = record_of(s);
    ASSERT_EQ(on_loop([&] { return info->video_on.load(); }), 1u);
    s.close_now();
    ASSERT_TRUE(wait_until([&] { return conn_num() == 0; }));
    EXPECT_EQ(on_loop([&] { return server_->conn_map().size(); }), 0u);
    EXPECT_EQ(on_loop([&] { return info->video_on.load(); }), 0u);
    EXPECT_EQ(free_ports(), (std::vector<int>{40001, 40000}));
}

// A sender's starts count from when they came, however long the box takes
// over them. Here each start and stop takes 300 ms (the USB-disk player,
// told of each, answers slowly; on a board a decoder slow to end does the
// same), and each makes the next wait as long again: the ten starts of one
// frame are then handled over twelve seconds, a second and more apart, but
// were sent at once. The sender is closed at the fifth, the rest unhandled.
TEST_F(MsgServerTest, StartsSentAtOnceCloseTheSenderHoweverLongTheBoxTakesOverThem)
{
    std::atomic<int> starts{0};
    display_hooks().notify_player = [&](int cmd, int) {
        if (cmd == 14) ++starts;
        std::this_thread::sleep_for(300ms);
    };
    start(2, [](CMirrorCtrl& ctx) { ctx.local_playing = 1; });
    Sender s(port_);
    ASSERT_EQ(s.greet(), 40000);
    std::string pairs;
    for (int i = 0; i < 10; ++i) pairs += hex("13 14");
    ASSERT_TRUE(s.send(loopback::frame(pairs + hex("66"))));
    const auto sent = std::chrono::steady_clock::now();
    // Nothing comes back before the close: the heartbeat after the pairs is
    // never handled. A busy machine takes its time over the starts before
    // (each start and stop makes the next wait as long): the socket's ten
    // seconds of waiting are waited again, for two minutes at most.
    bool closed = false;
    while (!(closed = loopback::peer_closed(s.fd())) && (errno == EAGAIN || errno == EWOULDBLOCK) &&
           std::chrono::steady_clock::now() - sent < 120s) {
    }
    EXPECT_TRUE(closed)
        << starts.load() << " starts handled in "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() << " s, not closed";
    EXPECT_EQ(starts.load(), 5);
    ASSERT_TRUE(wait_until([&] { return conn_num() == 0; }));
}

// Starts that came in several reads count each from the read it came in, not
// from the newest read by the time the box gets to them. The first start
// takes five seconds (the USB-disk player, told of it, answers that slowly)
// and the box waits as long again before the sender's next message. In that
// wait the sender stops and starts again five times, a write each 0.8 s:
// well within four at once and then one a second, it stays connected. Were
// the five starts dated by the last of those reads, they would be five at
// once, one too many.
TEST_F(MsgServerTest, StartsSentOverSeveralReadsCountFromTheReadEachCameIn)
{
    std::atomic<int> player_told{0};
    std::atomic<bool> first_start_over{false};
    display_hooks().notify_player = [&](int cmd, int) {
        if (cmd != 14 || player_told++ > 0) return;
        std::this_thread::sleep_for(5s);
        first_start_over = true;
    };
    start(2, [](CMirrorCtrl& ctx) { ctx.local_playing = 1; });
    Sender s(port_);
    ASSERT_EQ(s.greet(), 40000);
    ASSERT_TRUE(s.send(one(0x13)));
    ASSERT_TRUE(wait_until([&] { return first_start_over.load(); }, 60s));
    const auto wait_began = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        if (i > 0) std::this_thread::sleep_for(800ms);
        ASSERT_TRUE(s.send(loopback::frame(hex("14 13"))));
    }
    const double writing = std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_began).count();
    EXPECT_EQ(s.sync(), "") << "the five writes took " << writing << " s of the box's 5 s wait";
    auto info = record_of(s);
    ASSERT_TRUE(info) << "the sender was closed";
    EXPECT_EQ(on_loop([&] { return info->video_on.load(); }), 1u);
    EXPECT_EQ(player_told.load(), 6);
}

// Senders whose starts wait in the line behind a slow one are judged by when
// their messages came, not by when their turn is served. A's start takes a
// few seconds (the USB-disk player, told of it, answers that slowly), and
// B's and C's starts, sent meanwhile, then wait as long again. In that wait
// both are taken as silent for twenty seconds; B then sends a heartbeat, as
// a sender does every second or so, and C sends nothing. The silence check
// closes C alone, and B gets its window once its turn comes.
TEST_F(MsgServerTest, SendersWaitingTheirTurnAreClosedForSilenceOnlyWhenTheySendNothing)
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> player_told{0};
    display_hooks().notify_player = [&](int cmd, int) {
        if (cmd != 14 || player_told++ > 0) return;
        entered.set_value();
        released.wait();
    };
    start(4, [](CMirrorCtrl& ctx) { ctx.local_playing = 1; });
    Sender a(port_), b(port_), c(port_);
    ASSERT_EQ(a.greet(), 40000);
    ASSERT_EQ(b.greet(), 40001);
    ASSERT_EQ(c.greet(), 40002);
    auto b_info = record_of(b), c_info = record_of(c);
    ASSERT_TRUE(b_info && c_info);

    ASSERT_TRUE(a.send(one(0x13)));
    entered.get_future().wait();
    ASSERT_TRUE(b.send(one(0x13)));
    ASSERT_TRUE(c.send(one(0x13)));
    const auto hold_began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    release.set_value();
    const auto hold_ended = std::chrono::steady_clock::now();
    const int64_t released_at = monotonic_seconds();
    // Both starts have been read, and wait for their turns.
    ASSERT_TRUE(wait_until([&] { return b_info->last_seen.load() >= released_at && c_info->last_seen.load() >= released_at; }));
    // A, shown, keeps sending as it would.
    const std::string a_replies = a.sync();
    ASSERT_EQ(a_replies.find("closed"), std::string::npos) << a_replies;
    const int64_t long_ago = monotonic_seconds() - 20;
    b_info->last_seen = long_ago;
    c_info->last_seen = long_ago;
    ASSERT_TRUE(b.send(one(0x66)));
    const bool heard = wait_until([&] { return b_info->last_seen.load() > long_ago; }, 3s);
    on_loop([&] { server_->timer_check(); });
    // The check ran within the wait, before B's turn was served (unless the
    // machine was too busy to get there in as long as A's start took).
    const bool in_the_wait = on_loop([&] { return b_info->video_on.load() == 0; });
    const double wait_left =
        std::chrono::duration<double>((hold_ended - hold_began) - (std::chrono::steady_clock::now() - hold_ended))
            .count();
    EXPECT_TRUE(loopback::peer_closed(c.fd()));
    if (in_the_wait) {
        EXPECT_TRUE(heard) << "B's heartbeat, sent while it waited, was not counted";
        ASSERT_NE(record_of(b), nullptr) << "B was closed for silence " << wait_left
                                         << " s before its turn, its heartbeat sent 20 s after its last counted message";
    }
    // B's turn comes: it is shown after A, and its heartbeats are answered.
    ASSERT_TRUE(wait_until([&] { return on_loop([&] { return b_info->video_on.load(); }) == 1u; }, 60s));
    EXPECT_EQ(on_loop([&] { return b_info->position.load(); }), 1u);
    const std::string b_replies = b.sync();
    EXPECT_EQ(b_replies.find("closed"), std::string::npos) << b_replies;
    ASSERT_TRUE(wait_until([&] { return conn_num() == 2; }));
}

TEST_F(MsgServerTest, FirmwareUpdateRefusesNewSendersButStillTearsDownLeavingOnes)
{
    std::atomic<bool> updating{false};
    display_hooks().update_running = [&] { return updating.load(); };
    start(2);
    Sender early(port_);
    ASSERT_EQ(early.greet(), 40000);
    updating = true;
    Sender during(port_);
    EXPECT_TRUE(loopback::peer_closed(during.fd()));
    early.close_now();
    ASSERT_TRUE(wait_until([&] { return conn_num() == 0; }));
    EXPECT_EQ(free_ports(), (std::vector<int>{40001, 40000}));
    updating = false;
    Sender after(port_);
    EXPECT_EQ(after.greet(), 40001);
}

TEST_F(MsgServerTest, MulticastReceiverRefusesTcpSenders)
{
    start(1, [](CMirrorCtrl& ctx) {
        ctx.multishow_on = 1;
        ctx.multishow_mode = 0;
        ctx.multishow_type = 0;
    });
    Sender s(port_);
    EXPECT_TRUE(loopback::peer_closed(s.fd()));
    EXPECT_EQ(conn_num(), 0);
}

TEST_F(MsgServerTest, UnicastReceiverRefusesOnlyItsOwnAccessPointNetwork)
{
    start(1, [](CMirrorCtrl& ctx) {
        ctx.multishow_on = 1;
        ctx.multishow_mode = 0;
        ctx.multishow_type = 1;
    });
    Sender own_network(port_, "192.168.120.5");
    EXPECT_TRUE(loopback::peer_closed(own_network.fd()));
    Sender other(port_, "127.0.0.1");
    EXPECT_EQ(other.greet(), 40000);
}

TEST_F(MsgServerTest, ConnectedCountNeverGoesBelowZero)
{
    start(1);
    on_loop([&] {
        server_->DecConnNum();
        server_->DecConnNum();
    });
    EXPECT_EQ(conn_num(), 0);
    server_->asyncIncConnNum();
    EXPECT_TRUE(wait_until([&] { return conn_num() == 1; }));
}

} // namespace
