#include "airplay/skyloom_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay/skyloom_driver.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "standin_driver/driver_socket.h"

namespace {

// What the library called, as the program's callbacks saw it.
struct Calls {
    // Guards log and create_threads, because the callbacks run on the library's sender threads
    // while the test reads the record.
    std::mutex lock;
    std::vector<std::string> log;
    // One entry per on_create call; the first test uses it to see that two senders are created on
    // two different threads, neither of them the test's.
    std::vector<std::thread::id> create_threads;
    // When set, on_create logs the call and then returns null, so the sender is refused and gets
    // no player.
    bool refuse = false;
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(line);
    }
    // Returns a copy, so the caller can scan the lines without holding the lock while callbacks
    // keep adding.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
};
// The callbacks ignore their first argument and reach the fixture's record through this pointer.
// SetUp sets it and TearDown clears it after the receiver is destroyed.
Calls* g_calls = nullptr;

// Reads the sender info pointer that on_create stored, so it relies on the library keeping that
// info alive for as long as the player lives.
std::string ip_of(void* player) { return static_cast<_Player_s*>(player)->info->ip; }

void* on_create(void*, const _SkyloomSenderInfo_s* info)
{
    g_calls->add(std::string("create ") + info->ip + " " + info->name);
    {
        std::lock_guard<std::mutex> guard(g_calls->lock);
        g_calls->create_threads.push_back(std::this_thread::get_id());
        // Checked under the same lock as the thread list. A refused sender returns here before any
        // player exists, which is why no destroy line follows.
        if (g_calls->refuse) return nullptr;
    }
    auto* player = new _Player_s{};
    player->info = info;
    return player;
}
void on_destroy(void*, void* player)
{
    g_calls->add("destroy " + ip_of(player));
    delete static_cast<_Player_s*>(player);
}
int on_mode(void*, void* player, _SkyloomPlayerMode_e mode, unsigned)
{
    g_calls->add("mode " + ip_of(player) + " " + std::to_string(mode));
    return 0;
}
int on_volume(void*, void* player, double volume)
{
    g_calls->add("volume " + ip_of(player) + " " + std::to_string(volume));
    // The 7 is not a volume; the test expects the driver to get this return value back unchanged.
    return 7;
}
int on_video(void*, void* player, const char* data, int len, long, int w, int h)
{
    g_calls->add("video " + ip_of(player) + " " + std::string(data, static_cast<size_t>(len)) + " " +
                 std::to_string(w) + "x" + std::to_string(h));
    // The payload is logged as text, so the expected line can hold the bytes, as in "frm" or
    // "abcd".
    return len;
}
int on_audio(void*, void* player, const char*, int len, long)
{
    g_calls->add("audio " + ip_of(player) + " " + std::to_string(len));
    return len;
}
int on_url(void*, void* player, const char* url, double, double position)
{
    // The position is truncated toward zero before it is logged: 12.9 is logged as 12.
    g_calls->add("url " + ip_of(player) + " " + url + " " + std::to_string(static_cast<int>(position)));
    return 0;
}
const char* on_resolution() { return "1080"; }

class SkyloomStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls = &calls_;
        // Writing a placeholder creates the run directory, where the library makes its run/airplay
        // socket.
        root_.write("run/.keep", "");
        // Zeroed, so any callback not set below stays null; the rotate request then gets -1.
        SkyloomParameters_t params = {};
        snprintf(params.name, sizeof(params.name), "box");
        params.PlayerCreate = on_create;
        params.PlayerDestroy = on_destroy;
        params.PlayerModeSet = on_mode;
        params.PlayerVolumeSet = on_volume;
        params.WriteMirrorVideoData = on_video;
        params.WriteMirrorAudioData = on_audio;
        params.VideoSendUrl = on_url;
        params.PreferResolution = on_resolution;
        ASSERT_EQ(SkyloomReceiverInit(params, &handle_), 0);
        ASSERT_EQ(SkyloomReceiverStart(handle_), 0);
    }
    void TearDown() override
    {
        if (handle_) SkyloomReceiverDestroy(handle_);
        g_calls = nullptr;
    }
    TempDir root_;
    // Built from root_'s path, so it must be declared after root_ to be initialised after it.
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    Calls calls_;
    void* handle_ = nullptr;
};

TEST_F(SkyloomStandIn, EachSenderIsServedInOrderOnAThreadOfItsOwn)
{
    // Ids are positive and increase from one connect to the next.
    int a = skyloom_driver::connect("10.0.0.7", "Phone A");
    int b = skyloom_driver::connect("10.0.0.8", "Phone B");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    EXPECT_EQ(skyloom_driver::created(a, 5000), 1);
    EXPECT_EQ(skyloom_driver::created(b, 5000), 1);
    {
        std::lock_guard<std::mutex> guard(calls_.lock);
        ASSERT_EQ(calls_.create_threads.size(), 2u);
        EXPECT_NE(calls_.create_threads[0], calls_.create_threads[1]);
        EXPECT_NE(calls_.create_threads[0], std::this_thread::get_id());
    }
    const uint8_t frame[] = {'f', 'r', 'm'};
    EXPECT_EQ(skyloom_driver::video(a, frame, 3, 640, 360), 3);
    EXPECT_EQ(skyloom_driver::audio(a, frame, 2), 2);
    EXPECT_EQ(skyloom_driver::mode(a, SKYLOOM_PLAYER_MODE_VIDEO), 0);
    EXPECT_EQ(skyloom_driver::volume(a, 0.5), 7);
    EXPECT_EQ(skyloom_driver::send_url(a, "http://10.0.0.7/x.mp4", 12.9), 0);
    EXPECT_EQ(skyloom_driver::rotate(a, 90), -1); // no such callback given
    EXPECT_EQ(skyloom_driver::prefer_resolution(), "1080");
    EXPECT_TRUE(skyloom_driver::alive(a));

    // After disconnect the id is dead: the player is destroyed and further calls on it return -1.
    EXPECT_EQ(skyloom_driver::disconnect(a), 0);
    EXPECT_FALSE(skyloom_driver::alive(a));
    EXPECT_EQ(skyloom_driver::video(a, frame, 3, 640, 360), -1);
    std::vector<std::string> expected = {
        "create 10.0.0.7 Phone A", "video 10.0.0.7 frm 640x360", "audio 10.0.0.7 2", "mode 10.0.0.7 2",
        "volume 10.0.0.7 0.500000", "url 10.0.0.7 http://10.0.0.7/x.mp4 12", "destroy 10.0.0.7"};
    std::vector<std::string> got;
    // The other sender's calls come from its own thread and can interleave, so only this sender's
    // lines are compared in order.
    for (const std::string& line : calls_.lines())
        if (line.find("10.0.0.7") != std::string::npos) got.push_back(line);
    EXPECT_EQ(got, expected);
}

TEST_F(SkyloomStandIn, KickoutDestroysThatSendersPlayerOnceAndStopEndsTheRest)
{
    int a = skyloom_driver::connect("10.0.0.7", "A");
    int b = skyloom_driver::connect("10.0.0.8", "B");
    ASSERT_EQ(skyloom_driver::created(a, 5000), 1);
    ASSERT_EQ(skyloom_driver::created(b, 5000), 1);
    // Kickout returns 0 at once but the destroy happens later, hence the wait before alive is
    // checked.
    EXPECT_EQ(SkyloomReceiverKickout(handle_, "10.0.0.7"), 0);
    EXPECT_TRUE(wait_until([&] { return !skyloom_driver::alive(a); }));
    // The sender is already gone, so a second kickout of the same address fails like an unknown
    // one. The driver still records every request, failed ones included.
    EXPECT_EQ(SkyloomReceiverKickout(handle_, "10.0.0.7"), SKYLOOM_ERR_NO_SENDER);
    EXPECT_EQ(SkyloomReceiverKickout(handle_, "10.9.9.9"), SKYLOOM_ERR_NO_SENDER);
    EXPECT_EQ(skyloom_driver::kickouts(), (std::vector<std::string>{"10.0.0.7", "10.0.0.7", "10.9.9.9"}));

    // Stop destroys the sender that is left; the counts show the kicked one was destroyed just
    // once.
    EXPECT_EQ(SkyloomReceiverStop(handle_), 0);
    std::vector<std::string> lines = calls_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "destroy 10.0.0.7"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "destroy 10.0.0.8"), 1);
    EXPECT_EQ(skyloom_driver::connect("10.0.0.9", "C"), -1); // stopped: nobody is taken
}

TEST_F(SkyloomStandIn, RefusedSenderHasNoPlayer)
{
    // Set before connect, so on_create sees it for this sender.
    calls_.refuse = true;
    int a = skyloom_driver::connect("10.0.0.7", "A");
    EXPECT_EQ(skyloom_driver::created(a, 5000), 0);
    EXPECT_FALSE(skyloom_driver::alive(a));
    const uint8_t pcm[4] = {};
    EXPECT_EQ(skyloom_driver::audio(a, pcm, 4), -1);
    // A refused sender cannot be disconnected, and no destroy is ever logged for it.
    EXPECT_EQ(skyloom_driver::disconnect(a), -1);
    for (const std::string& line : calls_.lines()) EXPECT_EQ(line.find("destroy"), std::string::npos);
}

TEST_F(SkyloomStandIn, DriverSocketTakesTheSameCalls)
{
    const std::string socket = root_.path("run/airplay");
    std::string reply;
    // The reply is the new sender's id; the name is the rest of the line, spaces included.
    ASSERT_TRUE(driver_request(socket, "connect 10.0.0.7 Living room TV", {}, &reply));
    const std::string id = reply;
    ASSERT_TRUE(driver_request(socket, "created " + id + " 5000", {}, &reply));
    EXPECT_EQ(reply, "1");
    // The payload goes after the command line; the reply is on_video's return value, here the 4
    // bytes.
    ASSERT_TRUE(driver_request(socket, "video " + id + " 1280 720", "abcd", &reply));
    EXPECT_EQ(reply, "4");
    // The position comes before the URL, so the URL may hold spaces; it is logged truncated as 3.
    ASSERT_TRUE(driver_request(socket, "url " + id + " 3 http://h/a b.mp4", {}, &reply));
    EXPECT_EQ(reply, "0");
    ASSERT_TRUE(driver_request(socket, "resolution", {}, &reply));
    EXPECT_EQ(reply, "1080");
    // An unknown command still gets a reply, -1, rather than a failed request.
    ASSERT_TRUE(driver_request(socket, "bogus", {}, &reply));
    EXPECT_EQ(reply, "-1");
    std::vector<std::string> lines = calls_.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "create 10.0.0.7 Living room TV");
    EXPECT_EQ(lines[1], "video 10.0.0.7 abcd 1280x720");
    EXPECT_EQ(lines[2], "url 10.0.0.7 http://h/a b.mp4 3");

    // Stopping the receiver removes its socket file.
    SkyloomReceiverStop(handle_);
    EXPECT_FALSE(TempDir::file_exists(socket));
}

TEST(SkyloomLibrary, RefusesBadCallsAndNamesItsErrors)
{
    void* handle = nullptr;
    SkyloomParameters_t empty = {};
    // Params with no callbacks are refused; so are a null handle for start or kickout, and a
    // connect with no receiver running.
    EXPECT_EQ(SkyloomReceiverInit(empty, &handle), SKYLOOM_ERR_ARGUMENT);
    EXPECT_EQ(SkyloomReceiverStart(nullptr), SKYLOOM_ERR_STATE);
    EXPECT_EQ(SkyloomReceiverKickout(nullptr, "1.2.3.4"), SKYLOOM_ERR_ARGUMENT);
    EXPECT_EQ(skyloom_driver::connect("1.2.3.4", "x"), -1);
    EXPECT_STREQ(SkyloomReceiverStrError_r(SKYLOOM_ERR_NO_SENDER), "no such sender");
    EXPECT_NE(SkyloomReceiverVersion_r(), nullptr);
}

} // namespace
