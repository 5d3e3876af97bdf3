#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airplay/airplay.h"
#include "airplay/airplay_player.h"
#include "airplay/skyloom_driver.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "localplay/player_link.h"
#include "main.h"
#include "msgsrv/conn_info.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The message server as far as the AirPlay glue meets it: every start, drop
// and room request runs later, in order, on a thread of its own, and
// changes the counts, channels and player map as the server does.
class FakeServer {
public:
    explicit FakeServer(CMirrorCtrl& ctx) : ctx_(ctx), thread_([this] { run(); }) {}
    ~FakeServer()
    {
        post(nullptr);
        thread_.join();
    }
    void install()
    {
        AirplaySourceCalls& calls = airplay_source_calls();
        calls.start = [this](_Player_s* p, std::shared_ptr<CConnInfo> info) {
            post([=, this] { start(p, info); });
            return true;
        };
        calls.drop = [this](_Player_s* p, std::shared_ptr<CConnInfo> info, bool) {
            post([=, this] { drop(p, info); });
            return true;
        };
        calls.drop_others = [this](_Player_s* p, std::shared_ptr<CConnInfo>) {
            post([=, this] {
                ++drop_others_;
                for (auto& [other, info] : sources())
                    if (other != p) drop(other, info), airplay()->kickout(other);
            });
            return true;
        };
        calls.notify_quit = [this](bool, bool, bool oldest_only) {
            post([=, this] {
                ++quits_;
                // The shown sources are other senders' here: they end.
                int leaving = oldest_only ? 1 : ctx_.media_num.load();
                ctx_.media_num -= std::min(leaving, ctx_.media_num.load());
            });
            return true;
        };
        calls.find = [this](const _Player_s* p) {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = sources_.find(const_cast<_Player_s*>(p));
            return it == sources_.end() ? nullptr : it->second;
        };
        calls.count = [this] {
            std::lock_guard<std::mutex> guard(lock_);
            return static_cast<int>(sources_.size());
        };
    }
    bool refuse = false;
    int drops_of(_Player_s* p)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return drops_[p];
    }
    int total_drops()
    {
        std::lock_guard<std::mutex> guard(lock_);
        int total = 0;
        for (auto& [p, n] : drops_) total += n;
        return total;
    }
    int quits() { return quits_.load(); }
    int drop_others() { return drop_others_.load(); }
    // Keeps the server busy with one piece of work until release(): what is
    // posted meanwhile waits behind it.
    void hold()
    {
        {
            std::lock_guard<std::mutex> guard(hold_lock_);
            held_ = true;
        }
        post([this] {
            std::unique_lock<std::mutex> lock(hold_lock_);
            hold_wake_.wait(lock, [this] { return !held_; });
        });
    }
    // Returns once everything posted before has run.
    void sync()
    {
        std::promise<void> done;
        post([&done] { done.set_value(); });
        done.get_future().wait();
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(hold_lock_);
        held_ = false;
        hold_wake_.notify_all();
    }

private:
    std::shared_ptr<CAirplay> airplay() { return ctx_.airplay.load(); }
    std::map<_Player_s*, std::shared_ptr<CConnInfo>> sources()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return sources_;
    }
    void start(_Player_s* p, const std::shared_ptr<CConnInfo>& info)
    {
        if (refuse || ctx_.media_num >= ctx_.dec_ch_num) {
            info->start_result = -1;
            return;
        }
        info->channel = static_cast<uint32_t>(next_channel_++ % 4);
        info->position = static_cast<uint32_t>(ctx_.media_num.load());
        info->kind = CONN_KIND_AIRPLAY;
        ++ctx_.media_num;
        airplay()->volume = ctx_.volume.load();
        {
            std::lock_guard<std::mutex> guard(lock_);
            sources_[p] = info;
        }
        info->start_result = 1;
        info->audio_on = 1;
        info->video_on = 1;
    }
    // As the server does, the room goes back before the source is gone:
    // whoever waits for it to go finds the count already lowered.
    void drop(_Player_s* p, const std::shared_ptr<CConnInfo>& info)
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++drops_[p];
        auto source = sources_.find(p);
        if (source == sources_.end()) return;
        info->audio_on = 0;
        info->video_on = 0;
        --ctx_.media_num;
        sources_.erase(source);
    }
    void post(std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(work));
        wake_.notify_one();
    }
    void run()
    {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            if (!work) return;
            lock.unlock();
            work();
            lock.lock();
        }
    }
    CMirrorCtrl& ctx_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<_Player_s*, int> drops_;
    std::map<_Player_s*, std::shared_ptr<CConnInfo>> sources_;
    std::atomic<int> quits_{0};
    std::atomic<int> drop_others_{0};
    std::mutex hold_lock_;
    std::condition_variable hold_wake_;
    bool held_ = false;
    int next_channel_ = 0;
    std::thread thread_;
};

class AirplayGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* dir : {"tmp/.keep", "run/.keep", "stubs/.keep", "commands.log"}) root_.write(dir, "");
        root_.write("params/conf/mpp.ini", "[airplay]\nmirror_force=0\n");
        root_.write("root/ruzirezo",
                    TempDir::read_file(source_dir() + "/tools/fake_player/ruzirezo"), 0755);
        ctx_ = std::make_shared<CMirrorCtrl>();
        ctx_->dec_ch_num = 4;
        ctx_->max_num_sta = 8;
        ctx_->volume = 127;
        ctx_->screen_lock = 0;
        spMirrorCtrlPtr = ctx_;
        open_player_sockets(*ctx_);
        server_ = std::make_unique<FakeServer>(*ctx_);
        server_->install();
    }
    void TearDown() override
    {
        skyloom_driver::kickout_waits(false);
        if (airplay_) airplay_->deinit();
        stop_any_external_player();
        // A URL playback's relay reads the player sockets until it ends.
        ctx_->url_playing = 0;
        EXPECT_TRUE(wait_until([] { return url_relays_running() == 0; }, 10s));
        server_.reset();
        airplay_source_calls() = AirplaySourceCalls{};
        ctx_->airplay.store(nullptr);
        for (int i = 0; i < 2; ++i)
            if (ctx_->player_socks[i] > 0) close(ctx_->player_socks[i]);
        spMirrorCtrlPtr.reset();
    }
    void start_receiver()
    {
        airplay_ = std::make_shared<CAirplay>();
        ctx_->airplay.store(airplay_);
        ASSERT_EQ(airplay_->init(), 0);
    }
    // A sender that connects and is taken; its id.
    int connect(const std::string& ip, const std::string& name = "iPhone")
    {
        int id = skyloom_driver::connect(ip, name);
        EXPECT_EQ(skyloom_driver::created(id, 20000), 1) << ip;
        return id;
    }
    _Player_s* player_of(const std::string& ip)
    {
        return airplay_->live_player(ip);
    }
    // Whether a child of this process runs (one that has ended, reaped or
    // not, does not): the players the box starts are its only children here.
    static bool child_running()
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            ssize_t n = read(fd, stat, sizeof(stat) - 1);
            close(fd);
            if (n <= 0) continue; // gone as it was read
            stat[n] = '\0';
            // "pid (name) state ppid ...": the name may hold blanks and brackets.
            const char* after_name = strrchr(stat, ')');
            char state = 0;
            int parent = 0;
            if (after_name && sscanf(after_name + 1, " %c %d", &state, &parent) == 2 && parent == getpid() &&
                state != 'Z')
                return true;
        }
        return false;
    }
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::unique_ptr<FakeServer> server_;
    std::shared_ptr<CAirplay> airplay_;
};

// The block as bytes, read at the offsets the library reads.
struct Block {
    uint8_t bytes[1392];
    std::string text(size_t offset) const { return reinterpret_cast<const char*>(bytes + offset); }
    uint32_t u32(size_t offset) const
    {
        uint32_t value;
        memcpy(&value, bytes + offset, 4);
        return value;
    }
    const void* pointer(size_t offset) const
    {
        const void* value;
        memcpy(&value, bytes + offset, 8);
        return value;
    }
};

TEST_F(AirplayGlue, ParameterBlockCarriesTheBoxAtItsOffsets)
{
    root_.write("params/conf/etc/hostapd.conf", "interface=wlan0\nssid=Meeting Room 4\nchannel=6\n");
    ctx_->pin_code_on = 1;
    snprintf(ctx_->pin_code, sizeof(ctx_->pin_code), "4711");
    start_receiver();
    Block block;
    ASSERT_TRUE(skyloom_driver::parameters(block.bytes, sizeof(block.bytes)));
    EXPECT_EQ(block.text(8), "Meeting Room 4");
    EXPECT_EQ(block.text(72), "11:22:33:44:55:66"); // no wlan0 here
    EXPECT_STREQ(static_cast<const char*>(block.pointer(104)), "wlan0");
    EXPECT_STREQ(static_cast<const char*>(block.pointer(112)), "eth0");
    for (size_t at = 120; at < 168; at += 8) EXPECT_EQ(block.pointer(at), nullptr) << at;
    EXPECT_EQ(block.text(168), "4711");
    EXPECT_EQ(block.u32(1172), 1u);
    EXPECT_EQ(block.text(200), root_.path() + "/tmp");
    EXPECT_EQ(block.text(456), "1080");
    EXPECT_EQ(block.u32(1160), 1u);
    EXPECT_EQ(block.u32(1164), 1u);
    EXPECT_EQ(block.u32(1176), 30u);
    EXPECT_EQ(block.u32(1180), 1u);
    EXPECT_EQ(block.u32(1184), 1u);
    EXPECT_EQ(block.pointer(1192), reinterpret_cast<const void*>(&PrintLog));
    const void* slots[] = {reinterpret_cast<const void*>(&PlayerCreate),
                           reinterpret_cast<const void*>(&PlayerDestroy),
                           reinterpret_cast<const void*>(&PlayerModeSet),
                           reinterpret_cast<const void*>(&PlayerVolumeSet),
                           reinterpret_cast<const void*>(&RotateMirrorVideo),
                           reinterpret_cast<const void*>(&WriteMirrorVideoData),
                           reinterpret_cast<const void*>(&WriteMirrorAudioData),
                           nullptr, nullptr, nullptr, nullptr, nullptr,
                           reinterpret_cast<const void*>(&VideoSendUrl),
                           reinterpret_cast<const void*>(&VideoPlay),
                           reinterpret_cast<const void*>(&VideoSeek),
                           reinterpret_cast<const void*>(&VideoGetInfo),
                           nullptr,
                           reinterpret_cast<const void*>(&PreferResolution),
                           reinterpret_cast<const void*>(&SkyloomHandshake),
                           reinterpret_cast<const void*>(&RotationTemporarilyDisabled)};
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(block.pointer(1232 + 8 * i), slots[i]) << "slot " << i;
}

TEST_F(AirplayGlue, ReceiverNameFallsBackAndIsBoundedToItsField)
{
    struct Case {
        std::string hostapd, mpp, name;
    } cases[] = {
        {"ssid=AP name\n", "[wifi_ap]\nssid=Setting\n", "AP name"},
        {"", "[wifi_ap]\nssid=Setting\n[mpp]\nodm_name=Maker\n", "Setting"},
        {"", "[mpp]\nodm_name=Maker\n", "Maker"},
        {"", "", "airplay-recver"},
        {"ssid=" + std::string(100, 'n') + "\n", "", std::string(63, 'n')},
    };
    for (const Case& c : cases) {
        root_.write("params/conf/etc/hostapd.conf", c.hostapd);
        root_.write("params/conf/mpp.ini", c.mpp + "[airplay]\nmirror_force=1\n");
        start_receiver();
        Block block;
        ASSERT_TRUE(skyloom_driver::parameters(block.bytes, sizeof(block.bytes)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes + 8), strnlen(reinterpret_cast<const char*>(block.bytes + 8), 64)), c.name);
        EXPECT_EQ(block.u32(1160), 0u); // mirror_force 1: no URL playback
        EXPECT_EQ(block.u32(1172), 0u); // PIN off
        airplay_->deinit();
    }
}

TEST_F(AirplayGlue, MirroredFramesReachTheChannelAndPcmTheAudioBuffer)
{
    start_receiver();
    int id = connect("10.0.0.7", "Anna's iPhone");
    _Player_s* player = player_of("10.0.0.7");
    ASSERT_NE(player, nullptr);
    std::shared_ptr<CConnInfo> source = airplay_->find_player(player);
    EXPECT_STREQ(source->info.name, "Anna's iPhone");
    const int ch = static_cast<int>(source->channel.load());

    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    EXPECT_EQ(skyloom_driver::video(id, frame, sizeof(frame), 1920, 1080), static_cast<int>(sizeof(frame)));
    {
        MutexLockGuard guard(ctx_->ch_lock[ch]);
        ASSERT_EQ(ctx_->ch_frame_list[ch].size(), 1u);
        EXPECT_EQ(ctx_->ch_frame_list[ch].front().length, static_cast<int>(sizeof(frame)));
        EXPECT_EQ(memcmp(ctx_->ch_frame_list[ch].front().data.get(), frame, sizeof(frame)), 0);
    }
    std::vector<uint8_t> pcm(1920, 7);
    EXPECT_EQ(skyloom_driver::audio(id, pcm.data(), 1920), 1920);
    EXPECT_EQ(ctx_->pcm_buf->size(), 1920u);
    // Without the audio the sender's PCM is dropped.
    source->audio_on = 0;
    skyloom_driver::audio(id, pcm.data(), 1920);
    EXPECT_EQ(ctx_->pcm_buf->size(), 1920u);
    source->audio_on = 1;

    // Volume 0..1 becomes the index 0..255 of the volume table.
    struct {
        double volume;
        int index;
    } volumes[] = {{0.5, 127}, {1.0, 255}, {0.0, 0}, {1.7, 255}, {-0.3, 0}};
    for (auto v : volumes) {
        EXPECT_EQ(skyloom_driver::volume(id, v.volume), 0);
        EXPECT_EQ(airplay_->volume.load(), v.index) << v.volume;
    }
    struct {
        int angle, code;
    } angles[] = {{90, 4}, {180, 3}, {270, 7}, {45, 0}, {0, 0}};
    for (auto a : angles) {
        EXPECT_EQ(skyloom_driver::rotate(id, a.angle), 0);
        EXPECT_EQ(source->rotation.load(), static_cast<uint32_t>(a.code)) << a.angle;
    }
    EXPECT_EQ(WriteMirrorVideoData(nullptr, nullptr, reinterpret_cast<const char*>(frame), 7, 0, 0, 0), -1);

    // The sender leaves: its source is dropped once, and it is no source any more.
    EXPECT_EQ(skyloom_driver::disconnect(id), 0);
    EXPECT_EQ(server_->drops_of(player), 1);
    EXPECT_EQ(airplay_->player_count(), 0u);
    EXPECT_EQ(ctx_->media_num.load(), 0);
}

TEST_F(AirplayGlue, SenderNameKeepsItsFirstThirtyBytes)
{
    start_receiver();
    // 40 characters: the field takes the first 30, with no room for a terminator.
    const std::string long_name = "0123456789abcdefghijABCDEFGHIJ-and-more";
    connect("10.0.0.8", long_name);
    std::shared_ptr<CConnInfo> source = airplay_->find_player(player_of("10.0.0.8"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(std::string(source->info.name, strnlen(source->info.name, sizeof(source->info.name))),
              "0123456789abcdefghijABCDEFGHIJ");
    // A short one is followed by zeros to the end of the field.
    connect("10.0.0.9", "Pad");
    source = airplay_->find_player(player_of("10.0.0.9"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(std::string(source->info.name, sizeof(source->info.name)), std::string("Pad") + std::string(27, '\0'));
}

TEST_F(AirplayGlue, SecondSessionFromTheSameAddressReplacesTheFirst)
{
    start_receiver();
    int first = connect("10.0.0.7");
    int second = connect("10.0.0.7");
    EXPECT_EQ(airplay_->player_count(), 1u);
    EXPECT_EQ(ctx_->media_num.load(), 1);
    // The old one was kicked out of the library, which destroyed it itself
    // (freed there, once: the sanitizer would see anything else).
    EXPECT_TRUE(wait_until([&] { return !skyloom_driver::alive(first); }));
    EXPECT_EQ(skyloom_driver::kickouts(), std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(server_->total_drops(), 1); // the old source, dropped once
    EXPECT_TRUE(skyloom_driver::alive(second));
}

TEST_F(AirplayGlue, FullScreenMakesRoomUnlessLocked)
{
    start_receiver();
    struct Case {
        int windows, shown, lock;
        bool taken;
        int quits;
    } cases[] = {
        {4, 4, 0, true, 1}, {4, 4, 1, false, 0}, {1, 1, 0, true, 1}, {1, 1, 1, false, 0}, {4, 2, 1, true, 0},
    };
    int sender = 20;
    for (const Case& c : cases) {
        ctx_->dec_ch_num = c.windows;
        ctx_->media_num = c.shown;
        ctx_->screen_lock = c.lock;
        const int quits_before = server_->quits();
        const std::string ip = "10.0.1." + std::to_string(sender++);
        int id = skyloom_driver::connect(ip, "x");
        EXPECT_EQ(skyloom_driver::created(id, 30000), c.taken ? 1 : 0) << c.windows << "/" << c.shown << "/" << c.lock;
        EXPECT_EQ(server_->quits() - quits_before, c.quits);
        if (c.taken) skyloom_driver::disconnect(id);
    }
    // The senders' limit refuses before anything else.
    ctx_->media_num = 0;
    ctx_->conn_num = 8;
    EXPECT_EQ(skyloom_driver::created(skyloom_driver::connect("10.0.2.1", "x"), 5000), 0);
}

TEST_F(AirplayGlue, SenderIsRefusedWhenTheServerRefusesOrIsAbsent)
{
    start_receiver();
    server_->refuse = true;
    EXPECT_EQ(skyloom_driver::created(skyloom_driver::connect("10.0.0.7", "x"), 5000), 0);
    server_->refuse = false;
    airplay_source_calls().start = [](_Player_s*, std::shared_ptr<CConnInfo>) { return false; };
    EXPECT_EQ(skyloom_driver::created(skyloom_driver::connect("10.0.0.8", "x"), 5000), 0);
    EXPECT_EQ(airplay_->player_count(), 0u);
}

TEST_F(AirplayGlue, PreferredResolutionFollowsTheShownCount)
{
    const char* expected[] = {"2160", "1080", "1080", "1080", "720", "720", "720", "720", "720", "1080"};
    for (int shown = 0; shown <= 9; ++shown) {
        ctx_->media_num = shown;
        EXPECT_STREQ(PreferResolution(), expected[shown]) << shown;
        EXPECT_EQ(RotationTemporarilyDisabled(), shown != 0);
    }
}

TEST_F(AirplayGlue, UrlStartsTheExternalPlayerOnceWithinTheDebounce)
{
    root_.write("stubs/ruzirezo.conf", "seconds=30\n");
    start_receiver();
    int id = connect("10.0.0.7");
    const Clock::time_point first_open = Clock::now();
    EXPECT_EQ(skyloom_driver::send_url(id, "http://10.0.0.7:7000/movie.m3u8", 42.7), 0);
    EXPECT_EQ(skyloom_driver::send_url(id, "http://10.0.0.7:7000/again.m3u8", 0), 0);
    const bool second_within_debounce = Clock::now() - first_open < 800ms;
    // A second open has ended the first player by now: what it got stays as it is.
    const size_t first_player_lines = text_lines(root_.read("stubs/ruzirezo.received")).size();
    EXPECT_EQ(ctx_->url_playing.load(), 1);
    EXPECT_EQ(airplay_->url_active.load(), 1u);
    // The server ends the other senders in its own time, once for each URL
    // opened. A machine that held the first call up past the debounce has
    // opened the second URL too, in a new player.
    server_->sync();
    const int opened = server_->drop_others();
    if (second_within_debounce) {
        EXPECT_EQ(opened, 1);
    }
    ASSERT_TRUE(opened == 1 || opened == 2) << opened;
    const std::string playing = opened == 1 ? "ruzirezo http://10.0.0.7:7000/movie.m3u8 0 0 42"
                                            : "ruzirezo http://10.0.0.7:7000/again.m3u8 0 0 0";
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> lines = text_lines(root_.read("commands.log"));
        return !lines.empty() && lines.back() == playing;
    }));
    if (opened == 1) {
        EXPECT_EQ(text_lines(root_.read("commands.log")), std::vector<std::string>{playing});
    }

    // What the player that plays got: after the lines of one it replaced.
    auto received = [&] {
        std::vector<std::string> lines = text_lines(root_.read("stubs/ruzirezo.received"));
        lines.erase(lines.begin(), lines.begin() + (opened == 1 ? 0 : std::min(first_player_lines, lines.size())));
        return lines;
    };
    auto has = [](const std::vector<std::string>& lines, const char* line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // Play, pause and seek reach the player once it has started; the mode
    // back to mirroring stops it.
    ASSERT_TRUE(wait_until([&] { return has(received(), "12 0"); }));
    EXPECT_EQ(skyloom_driver::play(id, 0), 0);
    EXPECT_EQ(skyloom_driver::play(id, 1), 0);
    EXPECT_EQ(skyloom_driver::seek(id, 61.9), 0);
    EXPECT_EQ(skyloom_driver::mode(id, SKYLOOM_PLAYER_MODE_VIDEO), 0);
    EXPECT_EQ(skyloom_driver::mode(id, SKYLOOM_PLAYER_MODE_AUDIO), 0); // not a stop
    EXPECT_EQ(ctx_->url_playing.load(), 1);
    EXPECT_EQ(skyloom_driver::mode(id, SKYLOOM_PLAYER_MODE_VIDEO), 0);
    EXPECT_EQ(skyloom_driver::mode(id, SKYLOOM_PLAYER_MODE_MIRROR_V), 0);
    EXPECT_EQ(ctx_->url_playing.load(), 0);
    EXPECT_EQ(airplay_->url_active.load(), 0u);
    ASSERT_TRUE(wait_until([&] { return has(received(), "13 0"); }));
    std::vector<std::string> got = received();
    if (opened == 2) {
        // The first player's start may have been answered late, to the second.
        got.erase(std::remove(got.begin() + 1, got.end(), "12 0"), got.end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"12 0", "14 0", "15 0", "17 61", "13 0"}));
    // Not in URL playback any more: play is refused.
    EXPECT_EQ(skyloom_driver::play(id, 1), -1);
}

// A sender that goes back to mirroring at once stops its URL playback
// before the player takes records on its socket: the stop cannot reach it,
// and the box ends it rather than let it play on over the mirrored screen.
TEST_F(AirplayGlue, UrlPlayerStoppedBeforeItListensIsEnded)
{
    constexpr auto kPlays = 60s;
    root_.write("stubs/ruzirezo.conf", "seconds=" + std::to_string(kPlays.count()) + "\n");
    start_receiver();
    int id = connect("10.0.0.7");
    EXPECT_EQ(skyloom_driver::send_url(id, "http://h/one.mp4", 0), 0);
    ASSERT_TRUE(child_running()); // the player, started
    EXPECT_EQ(skyloom_driver::mode(id, SKYLOOM_PLAYER_MODE_VIDEO), 0);
    EXPECT_EQ(skyloom_driver::mode(id, SKYLOOM_PLAYER_MODE_MIRROR_V), 0);
    EXPECT_EQ(ctx_->url_playing.load(), 0);
    // It ends long before it would have by itself.
    EXPECT_TRUE(wait_until([] { return !child_running(); }, kPlays / 2));
}

TEST_F(AirplayGlue, UrlsInABurstOpenOnlyTheFirst)
{
    root_.write("stubs/ruzirezo.conf", "seconds=30\n");
    start_receiver();
    int id = connect("10.0.0.7");
    // Three URLs half a second apart: each one ignored starts the quiet time
    // again, so the third, 1 s after the first, is ignored too.
    // The box notes each URL's time somewhere within its call; the next
    // call starts half a second after the last began, however long that
    // one took to open its player.
    std::vector<Clock::time_point> called, returned;
    for (const char* url : {"http://h/one.mp4", "http://h/two.mp4", "http://h/three.mp4"}) {
        if (!called.empty()) std::this_thread::sleep_until(called.back() + 500ms);
        called.push_back(Clock::now());
        EXPECT_EQ(skyloom_driver::send_url(id, url, 0), 0);
        returned.push_back(Clock::now());
    }
    // A machine that held a call up past the quiet time made no burst.
    if (returned[1] - called[0] >= 800ms || returned[2] - called[1] >= 800ms)
        GTEST_SKIP() << "the calls came too far apart";
    // Each URL opened ends the other senders first.
    server_->sync();
    EXPECT_EQ(server_->drop_others(), 1);
    ASSERT_TRUE(wait_until([&] { return !text_lines(root_.read("commands.log")).empty(); }));
    EXPECT_EQ(text_lines(root_.read("commands.log"))[0], "ruzirezo http://h/one.mp4 0 0 0");
}

TEST_F(AirplayGlue, PlayerRecordsTheServerStillHeldAreFreedOnceItLetsGo)
{
    start_receiver();
    int id = connect("10.0.0.7");
    // The sender leaves while the server is busy: its player cannot be freed.
    server_->hold();
    EXPECT_EQ(skyloom_driver::disconnect(id), 0);
    EXPECT_EQ(airplay_->retired_count(), 1u);
    // Once the server has dropped the source, the next sender frees the record.
    server_->release();
    ASSERT_TRUE(wait_until([&] { return server_->total_drops() == 1; }));
    connect("10.0.0.8");
    EXPECT_EQ(airplay_->retired_count(), 0u);
}

TEST_F(AirplayGlue, UrlAfterTheDebounceOpensAgainAndUnsafeUrlsAreRefused)
{
    root_.write("stubs/ruzirezo.conf", "seconds=30\n");
    start_receiver();
    int id = connect("10.0.0.7");
    EXPECT_EQ(skyloom_driver::send_url(id, "http://h/one.mp4", 0), 0);
    // The first player has written its line before the second replaces it.
    ASSERT_TRUE(wait_until([&] { return text_lines(root_.read("commands.log")).size() == 1; }));
    std::this_thread::sleep_for(850ms);
    EXPECT_EQ(skyloom_driver::send_url(id, "http://h/two.mp4", 5), 0);
    ASSERT_TRUE(wait_until([&] { return text_lines(root_.read("commands.log")).size() == 2; }));
    EXPECT_EQ(text_lines(root_.read("commands.log"))[1], "ruzirezo http://h/two.mp4 0 0 5");
    std::this_thread::sleep_for(850ms);
    EXPECT_EQ(skyloom_driver::send_url(id, "http://h/a\nb.mp4", 0), -1);
    root_.write("params/conf/mpp.ini", "[airplay]\nmirror_force=1\n");
    airplay_->deinit();
    start_receiver();
    int again = connect("10.0.0.8");
    EXPECT_EQ(skyloom_driver::send_url(again, "http://h/three.mp4", 0), -1);
}

// The library ends a kicked-out sender later, or before its kick-out call
// returns (destroying the player on the sender's thread meanwhile, as its
// stop does): either way the sender ends, once.
TEST_F(AirplayGlue, KickedOutSenderEndsAndItsSourceIsDropped)
{
    start_receiver();
    for (bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "destroyed within the kick-out" : "destroyed after it");
        skyloom_driver::kickout_waits(waits);
        const int drops_before = server_->total_drops();
        int id = connect("10.0.0.7");
        _Player_s* player = player_of("10.0.0.7");
        std::shared_ptr<CConnInfo> source = airplay_->find_player(player);
        // What the message server does to make room: drop the source, kick it out.
        airplay_source_calls().drop(player, source, false);
        ASSERT_TRUE(wait_until([&] { return !airplay_->find_player(player); }));
        EXPECT_EQ(airplay_->kickout(player), 0);
        if (waits) {
            EXPECT_EQ(player_of("10.0.0.7"), nullptr); // destroyed already
        }
        EXPECT_TRUE(wait_until([&] { return !skyloom_driver::alive(id); }));
        EXPECT_EQ(airplay_->player_count(), 0u);
        EXPECT_EQ(ctx_->media_num.load(), 0);
        EXPECT_EQ(server_->total_drops() - drops_before, 1);
        // The library has queued its destroy: the next sender from this
        // address must not meet this player still live.
        EXPECT_TRUE(wait_until([&] { return player_of("10.0.0.7") == nullptr; }));
    }
}

} // namespace
