// Which TCP senders are on the screen: windows filled in start order with a
// decoder channel each, the encoder size every shown sender is told, the
// room rules of a full screen, windows renumbered (and the zoom following)
// when a source leaves, channels handed back, and the home picture when the
// last one leaves.
#include <gtest/gtest.h>

#include "arbitration_fixture.h"

using arbitration::kAudioStart;
using arbitration::kReset4;
using arbitration::kReset5;
using arbitration::kReset6;
using arbitration::kScreenFull;
using arbitration::kVideoStop;
using arbitration::logged;
using sender::Sender;

namespace {

// What every shown sender is told when `shown` sources are on the screen
// (a sender without the largest size class is told nothing when alone).
std::string reset_for(int shown)
{
    if (shown <= 1) return "";
    return shown <= 4 ? kReset5 : kReset6;
}

class ArbitrationTest : public ArbitrationFixture {};

} // namespace

TEST_F(ArbitrationTest, SendersFillTheLayoutsInOrderAndAreToldTheSizeClassOfTheCount)
{
    for (int windows : {2, 4, 6, 9}) {
        SCOPED_TRACE(windows);
        start(windows);
        std::vector<std::unique_ptr<Sender>> senders;
        for (int k = 0; k < windows; ++k) {
            senders.push_back(connect("dongle-" + std::to_string(k)));
            // The newcomer's start is answered by the notice of the new count;
            // every sender shown before it gets the same notice.
            EXPECT_EQ(send(*senders.back(), 0x13), reset_for(k + 1));
            for (int j = 0; j < k; ++j) EXPECT_EQ(senders[j]->sync(), reset_for(k + 1)) << "sender " << j;
            EXPECT_EQ(media_num(), k + 1);
        }
        for (int k = 0; k < windows; ++k) {
            auto info = record_of(*senders[k]);
            EXPECT_EQ(on_loop([&] { return info->position.load(); }), uint32_t(k));
            EXPECT_EQ(on_loop([&] { return info->channel.load(); }), uint32_t(k));
            EXPECT_EQ(on_loop([&] { return info->video_on.load(); }), 1u);
            EXPECT_TRUE(on_loop([&] { return info->codec != nullptr; }));
            EXPECT_TRUE(on_loop([&] { return ctx_->dec_threads[k] && ctx_->dec_threads[k]->joinable(); }));
        }
        EXPECT_TRUE(free_channels().empty());
        // Every window taken, the screen locked: the next one is refused.
        auto late = connect("dongle-late");
        EXPECT_EQ(send(*late, 0x13), kScreenFull);
        auto refused = record_of(*late);
        EXPECT_EQ(on_loop([&] { return refused->video_on.load(); }), 0u);
        EXPECT_EQ(media_num(), windows);
        TearDown();
        SetUp();
    }
}

TEST_F(ArbitrationTest, OnlyASenderOfTheLargestClassIsToldItsSizeWhenAlone)
{
    start(9);
    auto big = connect("android-big", nullptr, true, true);
    EXPECT_EQ(send(*big, 0x13), kReset4);
    auto big_info = record_of(*big);
    EXPECT_EQ(on_loop([&] { return big_info->info.encWidth; }), 3840);
    auto a = connect("dongle-a");
    auto b = connect("dongle-b");
    auto c = connect("dongle-c");
    send(*a, 0x13);
    send(*b, 0x13);
    EXPECT_EQ(send(*c, 0x13), kReset5);
    EXPECT_EQ(big->sync(), kReset5 + kReset5 + kReset5);
    EXPECT_EQ(on_loop([&] { return big_info->info.encHeight; }), 1080);
    auto d = connect("dongle-d");
    EXPECT_EQ(send(*d, 0x13), kReset6);
    EXPECT_EQ(big->sync(), kReset6);
    auto a_info = record_of(*a);
    EXPECT_EQ(on_loop([&] { return a_info->info.encWidth; }), 1280);

    // Back down to one: the largest class only for the sender that offered it.
    // Four, three and two shown: class 5 each time; then one.
    for (Sender* s : {a.get(), b.get(), c.get()}) send(*s, 0x14);
    EXPECT_EQ(send(*d, 0x14), kReset5 + kReset5 + kReset5);
    EXPECT_EQ(big->sync(), kReset5 + kReset5 + kReset5 + kReset4);
    for (Sender* s : {a.get(), b.get(), c.get()}) send(*s, 0x13);
    for (Sender* s : {big.get(), b.get(), c.get()}) send(*s, 0x14);
    EXPECT_EQ(a->sync(), kReset5 + kReset5 + kReset5 + kReset5);
    EXPECT_EQ(media_num(), 1);
}

TEST_F(ArbitrationTest, AFullScreenRefusesWhenLockedAndEndsTheOldestWhenNot)
{
    struct Case {
        int windows;
        bool locked;
    };
    for (const Case& c : {Case{1, true}, Case{1, false}, Case{4, true}, Case{4, false}, Case{9, false}}) {
        SCOPED_TRACE(testing::Message() << c.windows << (c.locked ? " locked" : " unlocked"));
        start(c.windows, c.locked);
        std::vector<std::unique_ptr<Sender>> shown;
        for (int k = 0; k < c.windows; ++k) {
            shown.push_back(connect("dongle-" + std::to_string(k)));
            send(*shown.back(), 0x13);
        }
        for (auto& s : shown) s->sync();
        auto newcomer = connect("dongle-new");
        const std::string reply = send(*newcomer, 0x13);
        if (c.locked) {
            EXPECT_EQ(reply, kScreenFull);
            for (auto& s : shown) EXPECT_EQ(s->sync(), "");
            for (int k = 0; k < c.windows; ++k) EXPECT_EQ(position_of(*shown[k]), uint32_t(k));
            auto refused = record_of(*newcomer);
            EXPECT_EQ(on_loop([&] { return refused->video_on.load(); }), 0u);
        } else {
            // The source in window 0 is told to stop and the others move down.
            EXPECT_EQ(reply, reset_for(c.windows));
            EXPECT_EQ(shown[0]->sync(), kVideoStop);
            auto oldest = record_of(*shown[0]);
            EXPECT_EQ(on_loop([&] { return oldest->video_on.load(); }), 0u);
            for (int k = 1; k < c.windows; ++k) {
                EXPECT_EQ(position_of(*shown[k]), uint32_t(k - 1));
                EXPECT_EQ(shown[k]->sync(), reset_for(c.windows) + reset_for(c.windows));
            }
            EXPECT_EQ(position_of(*newcomer), uint32_t(c.windows - 1));
            // It takes the channel the oldest gave back.
            auto started = record_of(*newcomer);
            EXPECT_EQ(on_loop([&] { return started->channel.load(); }), 0u);
        }
        EXPECT_EQ(media_num(), c.windows);
        TearDown();
        SetUp();
    }
}

TEST_F(ArbitrationTest, ALeavingSenderMovesTheLaterWindowsDownAndTheZoomFollowsItsSource)
{
    start(4);
    std::vector<std::unique_ptr<Sender>> s;
    for (const char* name : {"dongle-a", "dongle-b", "dongle-c", "dongle-d"}) {
        s.push_back(connect(name));
        send(*s.back(), 0x13);
    }
    for (auto& one : s) one->sync();

    // Zooming into window 3: its sender is asked for its audio, then told
    // the full-screen size of its class.
    display_->rbtn_double_click(3);
    ASSERT_TRUE(wait_until([&] { return zoom() == std::make_pair(true, 3); }));
    EXPECT_EQ(s[3]->sync(), kAudioStart + kReset5);

    // Window 2 leaves: window 3 becomes 2 and the zoom goes with it; the
    // notice skips the zoomed sender.
    EXPECT_EQ(send(*s[2], 0x14), "");
    EXPECT_EQ(position_of(*s[3]), 2u);
    EXPECT_EQ(zoom(), std::make_pair(true, 2));
    EXPECT_EQ(s[0]->sync(), kReset5);
    EXPECT_EQ(s[3]->sync(), "");

    // The zoomed source leaves: the zoom ends.
    send(*s[3], 0x14);
    EXPECT_EQ(zoom(), std::make_pair(false, -1));
    EXPECT_TRUE(logged(" rbtn_dclick_ch 2 quit"));
    EXPECT_EQ(position_of(*s[0]), 0u);
    EXPECT_EQ(position_of(*s[1]), 1u);
    EXPECT_EQ(media_num(), 2);
    // Channels come back at the end of the free list, in the order they left.
    EXPECT_EQ(free_channels(), (std::vector<int>{2, 3}));
}

TEST_F(ArbitrationTest, AFreedChannelIsTheLastToBeTakenAgain)
{
    start(4);
    auto a = connect("dongle-a");
    auto b = connect("dongle-b");
    send(*a, 0x13);
    send(*b, 0x13);
    EXPECT_EQ(free_channels(), (std::vector<int>{2, 3}));
    send(*a, 0x14);
    EXPECT_EQ(free_channels(), (std::vector<int>{2, 3, 0}));
    // The decode thread of the freed channel has ended and its queue is empty.
    auto info = record_of(*a);
    EXPECT_TRUE(on_loop([&] { return info->codec == nullptr; }));
    send(*a, 0x13);
    EXPECT_EQ(on_loop([&] { return info->channel.load(); }), 2u);
    EXPECT_EQ(position_of(*a), 1u);
    EXPECT_EQ(position_of(*b), 0u);
}

TEST_F(ArbitrationTest, TheLastSourceLeavingBringsBackTheHomePictureUnlessTheScreenIsKept)
{
    int home_draws = 0;
    std::mutex lock;
    start(4);
    display_hooks().osd_draw_home = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++home_draws;
    };
    auto draws = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return home_draws;
    };
    auto a = connect("dongle-a");
    auto b = connect("dongle-b");
    send(*a, 0x13);
    send(*b, 0x13);
    send(*a, 0x14);
    EXPECT_EQ(draws(), 0);
    send(*b, 0x14);
    EXPECT_EQ(media_num(), 0);
    EXPECT_EQ(draws(), 1);
    EXPECT_TRUE(logged(" drm_show_picture on "));

    // A source that leaves to make room keeps the screen as it is.
    send(*a, 0x13);
    auto info = record_of(*a);
    on_loop([&] {
        server_->DropMedia(info->conn.lock(), info, true);
        return 0;
    });
    EXPECT_EQ(media_num(), 0);
    EXPECT_EQ(draws(), 1);
    // Nor does the home picture come back while USB-disk playback runs;
    // the player is told to resume instead.
    std::vector<int> player_commands;
    display_hooks().notify_player = [&](int cmd, int) {
        std::lock_guard<std::mutex> guard(lock);
        player_commands.push_back(cmd);
    };
    ctx_->local_playing = 1;
    send(*a, 0x13);
    send(*a, 0x14);
    EXPECT_EQ(draws(), 1);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(player_commands, (std::vector<int>{14, 15}));
}

TEST_F(ArbitrationTest, StoppingASenderThatIsNotShownChangesNothingOnScreen)
{
    start(4);
    auto a = connect("dongle-a", "127.0.0.2");
    auto b = connect("dongle-b", "127.0.0.3");
    send(*a, 0x13);
    // The moderator stops b, which is not shown, twice: b is told, and no
    // channel, window or count moves.
    for (int round = 0; round < 2; ++round) {
        on_loop([&] {
            server_->CtrlSender("127.0.0.3", EN_CTRL_CMD_VIDEO_STOP);
            return 0;
        });
        EXPECT_EQ(b->sync(), kVideoStop);
        EXPECT_EQ(media_num(), 1);
        EXPECT_EQ(free_channels(), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(position_of(*a), 0u);
        EXPECT_EQ(a->sync(), "");
    }
}
