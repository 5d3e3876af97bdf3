// Sources of every kind started and stopped through the server's calls, as
// their own code will: on a table of screen states, then the paths that
// belong to one kind (URL playback, a displaced HDMI input, Miracast
// sessions, an AirPlay sender alone, making room).
#include <gtest/gtest.h>
#include <semaphore.h>

#include "arbitration_fixture.h"

using arbitration::kAudioStop;
using arbitration::kReset5;
using arbitration::kScreenFull;
using arbitration::kVideoStop;
using arbitration::logged;
using sender::Sender;

namespace {

// The five kinds of source the tests start; name() turns each into text for SCOPED_TRACE.
enum class Kind { kSender, kAirplay, kHdmi, kMultishow, kMiracast };
// Screen states before a start: nothing shown; windows free but the decoder channel list emptied;
// four senders shown; or four shown with the lock flag passed to start_with_parts.
enum class Screen { kFree, kNoChannel, kFullUnlocked, kFullLocked };

// Any value not named in a case, in practice kMiracast, falls to the default text.
const char* name(Kind k)
{
    switch (k) {
    case Kind::kSender: return "sender";
    case Kind::kAirplay: return "airplay";
    case Kind::kHdmi: return "hdmi";
    case Kind::kMultishow: return "multishow";
    default: return "miracast";
    }
}

const char* name(Screen s)
{
    switch (s) {
    case Screen::kFree: return "free";
    case Screen::kNoChannel: return "no channel";
    case Screen::kFullUnlocked: return "full";
    default: return "full, locked";
    }
}

// Keeps alive what started sources point at: the last sender's connection, AirPlay player objects
// and Miracast peers. Tests that loop reset it between rows by calling TearDown then SetUp.
class SourcesTest : public ArbitrationFixture {
protected:
    // Clears the members so each row starts with no sender, players or peers left over from the
    // one before.
    void SetUp() override
    {
        ArbitrationFixture::SetUp();
        newcomer_.reset();
        players_.clear();
        peers_.clear();
    }

    // Starts a source of `kind` as its own code would; returns its record
    // (empty for a sender, whose start goes over its connection).
    std::shared_ptr<CConnInfo> start_source(Kind kind)
    {
        switch (kind) {
        case Kind::kSender: {
            // A sender starts by connecting and sending 0x13. Its reply is kept in reply_ so the
            // table can check for kScreenFull on a locked screen. Its record is looked up from the
            // connection.
            newcomer_ = connect("dongle-new");
            reply_ = send(*newcomer_, 0x13);
            return record_of(*newcomer_);
        }
        case Kind::kAirplay: {
            auto info = std::make_shared<CConnInfo>();
            players_.push_back(std::make_unique<_Player_s>());
            parts_.player_addresses[players_.back().get()] = "192.168.1." + std::to_string(players_.size());
            _Player_s* player = players_.back().get();
            // AirplayStartMedia is called inside on_loop, so it runs on the server's loop and has
            // finished when on_loop returns.
            on_loop([&] {
                server_->AirplayStartMedia(player, info);
                return 0;
            });
            return info;
        }
        case Kind::kHdmi: {
            // The HDMI record is marked as an HDMI input with video_on already 1 before the start.
            // This is why the table does not check video_on for that kind.
            parts_.hdmi = std::make_shared<CConnInfo>();
            parts_.hdmi->kind = CONN_KIND_HDMI_IN;
            parts_.hdmi->video_on = 1;
            // The start is handed a stack semaphore, and the test blocks until it is posted. The
            // semaphore must not go out of scope while the server may still post it.
            sem_t done;
            sem_init(&done, 0, 0);
            server_->asyncHdmiStartMedia(&done, parts_.hdmi);
            sem_wait(&done);
            sem_destroy(&done);
            return parts_.hdmi;
        }
        case Kind::kMultishow: {
            auto info = std::make_shared<CConnInfo>();
            info->info.encWidth = 1280;
            info->info.encHeight = 720;
            // The start is asynchronous; the empty loop task after it returns only once the posted
            // start has been carried out.
            server_->asyncMultiShowStartMedia(info);
            on_loop([] { return 0; });
            return info;
        }
        default: {
            peers_.push_back(std::make_shared<CP2pDevice>());
            CP2pDevice* peer = peers_.back().get();
            // The peer's port is 55000+N, so the first peer has 55001, the port the socket-return
            // check expects. Its name "Tab" is expected to show up as "Miracast-Tab".
            parts_.peers[peer] = MiracastPeerInfo{-1, 55000 + int(peers_.size()), 1280, 720, false, true, "Tab",
                                                  "192.168.49." + std::to_string(peers_.size())};
            server_->asyncMiracastStartMedia(peers_.back());
            on_loop([] { return 0; });
            // The record the start produced is read from parts_.peer_sources under parts_.lock,
            // the lock the tests hold around every read of the parts' tables.
            std::lock_guard<std::mutex> guard(parts_.lock);
            return parts_.peer_sources[peer];
        }
        }
    }
    // Undoes start_source for the same kind. A sender sends 0x14 on its own connection, which
    // stays open. AirPlay drops the last player started. HDMI blocks on a semaphore as its start
    // does.
    void stop_source(Kind kind, std::shared_ptr<CConnInfo> info)
    {
        switch (kind) {
        case Kind::kSender:
            send(*newcomer_, 0x14);
            break;
        case Kind::kAirplay:
            server_->asyncAirplayDropMedia(players_.back().get(), info, false);
            break;
        case Kind::kHdmi: {
            sem_t done;
            sem_init(&done, 0, 0);
            server_->asyncHdmiStopMedia(&done, info, false);
            sem_wait(&done);
            sem_destroy(&done);
            break;
        }
        case Kind::kMultishow:
            server_->asyncMultiShowStopMedia(info);
            break;
        default:
            server_->asyncMiracastDropMedia(info, false);
            break;
        }
        // Lets the asynchronous stops finish before the caller checks counts.
        on_loop([] { return 0; });
    }

    // Only the most recent sender started by start_source; stop_source and later syncs talk to it.
    std::unique_ptr<Sender> newcomer_;
    std::string reply_;
    // The player objects' addresses are keys in parts_.player_addresses, so the objects must live
    // as long as the server may use them.
    std::vector<std::unique_ptr<_Player_s>> players_;
    std::vector<std::shared_ptr<CP2pDevice>> peers_;
};

} // namespace

TEST_F(SourcesTest, EveryKindStartsAndStopsOnATableOfScreenStates)
{
    struct Case {
        Kind kind;
        Screen screen;
        bool shown; // the new source is on the screen afterwards
        int window; // its window when shown
        // Change in conn_num caused by the start. A sender counts even when refused, since its
        // connection exists. AirPlay and Miracast count only when shown; multishow never adds one.
        int conn_delta; // connected count, new source included
    };
    const Case cases[] = {
        {Kind::kSender, Screen::kFree, true, 0, 1},
        {Kind::kSender, Screen::kNoChannel, false, 0, 1},
        {Kind::kSender, Screen::kFullUnlocked, true, 3, 1},
        {Kind::kSender, Screen::kFullLocked, false, 0, 1},
        {Kind::kAirplay, Screen::kFree, true, 0, 1},
        {Kind::kAirplay, Screen::kNoChannel, false, 0, 0},
        {Kind::kAirplay, Screen::kFullUnlocked, true, 3, 1},
        {Kind::kAirplay, Screen::kFullLocked, false, 0, 0},
        // The HDMI input takes a window but no decoder channel.
        {Kind::kHdmi, Screen::kFree, true, 0, 1},
        {Kind::kHdmi, Screen::kNoChannel, true, 0, 1},
        {Kind::kHdmi, Screen::kFullUnlocked, true, 3, 1},
        {Kind::kMultishow, Screen::kFree, true, 0, 0},
        {Kind::kMultishow, Screen::kNoChannel, false, 0, 0},
        {Kind::kMultishow, Screen::kFullUnlocked, true, 3, 0},
        {Kind::kMultishow, Screen::kFullLocked, false, 0, 0},
        {Kind::kMiracast, Screen::kFree, true, 0, 1},
        {Kind::kMiracast, Screen::kNoChannel, false, 0, 0},
        {Kind::kMiracast, Screen::kFullUnlocked, true, 3, 1},
        {Kind::kMiracast, Screen::kFullLocked, false, 0, 0},
    };
    // HDMI has no locked-screen row. Every other kind is tried on all four states.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << name(c.kind) << ", " << name(c.screen));
        start_with_parts(4, c.screen == Screen::kFullLocked);
        std::vector<std::unique_ptr<Sender>> shown;
        const bool full = c.screen == Screen::kFullUnlocked || c.screen == Screen::kFullLocked;
        // On both full states, four senders are started, one per window of the four-window layout.
        for (int k = 0; full && k < 4; ++k) {
            shown.push_back(connect("dongle-" + std::to_string(k)));
            send(*shown.back(), 0x13);
        }
        // Syncing each sender makes sure all four starts were handled before the state is changed
        // further.
        for (auto& s : shown) s->sync();
        if (c.screen == Screen::kNoChannel) on_loop([&] {
            // Emptying dec_ch_list on the loop leaves windows free but no decoder channel to give.
            ctx_->dec_ch_list.clear();
            return 0;
        });
        // The other kinds' own code asks for room first on a full, unlocked screen.
        if (c.kind != Kind::kSender && c.screen == Screen::kFullUnlocked) {
            // The fourth argument asks for room; waiting for three shown sources confirms one
            // window was freed before the start.
            server_->asyncNotifyQuit(false, false, true);
            ASSERT_TRUE(wait_until([&] { return media_num() == 3; }));
        }
        const int media_before = full ? 4 : 0;
        const int conn_before = conn_num();

        std::shared_ptr<CConnInfo> info = start_source(c.kind);
        ASSERT_TRUE(info);
        // Examples: shown on a free screen gives 1. Shown on a full, unlocked screen gives 4
        // (three left plus the new one). Refused leaves media_before, 0 or 4.
        const int expected_media = c.shown ? (full ? 4 : 1) : media_before;
        EXPECT_EQ(media_num(), expected_media);
        EXPECT_EQ(conn_num() - conn_before, c.conn_delta);
        if (c.kind == Kind::kSender && c.screen == Screen::kFullLocked) {
            EXPECT_EQ(reply_, kScreenFull);
        }
        // Room was made: the sender in window 0 was told to stop.
        if (c.screen == Screen::kFullUnlocked) {
            // On a full, unlocked screen, whichever path made room, the first sender's next
            // replies begin with a video stop.
            EXPECT_EQ(shown[0]->sync().substr(0, kVideoStop.size()), kVideoStop);
        }
        if (c.kind == Kind::kAirplay) {
            // AirPlay reports 1 when shown and -1 when refused. A refused player is the only one
            // kicked.
            EXPECT_EQ(on_loop([&] { return info->start_result.load(); }), c.shown ? 1 : -1);
            std::lock_guard<std::mutex> guard(parts_.lock);
            EXPECT_EQ(parts_.kicked.size(), c.shown ? 0u : 1u);
        }
        if (c.kind == Kind::kMiracast && !c.shown) {
            EXPECT_EQ(on_loop([&] { return info->start_result.load(); }), -1);
        }
        if (c.kind != Kind::kHdmi) {
            EXPECT_EQ(on_loop([&] { return info->video_on.load(); }), c.shown ? 1u : 0u);
        }
        if (c.shown) {
            EXPECT_EQ(on_loop([&] { return info->position.load(); }), uint32_t(c.window));
            // Every shown kind but HDMI gets a decoder.
            EXPECT_EQ(on_loop([&] { return info->codec != nullptr; }), c.kind != Kind::kHdmi);
        }

        // The stop gives back what the start took, and nothing it did not.
        const std::vector<int> channels_before = free_channels();
        const int conn_started = conn_num();
        stop_source(c.kind, info);
        EXPECT_EQ(media_num(), c.shown ? expected_media - 1 : expected_media);
        // Only a shown source that took a decoder channel hands one back.
        const bool took_channel = c.shown && c.kind != Kind::kHdmi;
        EXPECT_EQ(free_channels().size(), channels_before.size() + (took_channel ? 1 : 0));
        // Sender and multishow stops leave conn_num as it was: the sender's connection stays open,
        // and multishow never added one.
        const int conn_taken = c.kind == Kind::kSender || c.kind == Kind::kMultishow ? 0 : c.conn_delta;
        EXPECT_EQ(conn_started - conn_num(), conn_taken);
        if (took_channel) {
            EXPECT_EQ(on_loop([&] { return info->codec == nullptr; }), true);
        }
        // Resets the fixture between rows inside the one test, so each row starts from a fresh
        // server.
        TearDown();
        SetUp();
    }
}

TEST_F(SourcesTest, AnyStartEndsAnAirplayUrlPlaybackFirst)
{
    for (Kind kind : {Kind::kSender, Kind::kAirplay, Kind::kHdmi, Kind::kMiracast}) {
        SCOPED_TRACE(name(kind));
        start(4);
        parts_.install();
        auto url = std::make_shared<CConnInfo>();
        _Player_s player;
        parts_.player_addresses[&player] = "192.168.1.77";
        on_loop([&] {
            server_->AirplayStartMedia(&player, url);
            return 0;
        });
        // The flag is set after the URL source started, so the next start of any kind must end it
        // first. media_num of 1 then means only the new source is shown.
        ctx_->url_playing = 1;
        start_source(kind);
        EXPECT_TRUE(logged(" airplay kick url play 192.168.1.77"));
        EXPECT_EQ(on_loop([&] { return url->video_on.load(); }), 0u);
        EXPECT_EQ(media_num(), 1);
        {
            std::lock_guard<std::mutex> guard(parts_.lock);
            EXPECT_EQ(parts_.kicked, (std::vector<std::string>{"192.168.1.77"}));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(SourcesTest, ADisplacedHdmiInputMayComeBackOnceTheScreenIsEmpty)
{
    // The HDMI input is displaced in both passes. The AirPlay source's drop then leaves
    // capture_state at 1 when the screen is kept, and moves it to 2 when it is not.
    for (bool keep_screen : {false, true}) {
        SCOPED_TRACE(keep_screen);
        start_with_parts(4);
        std::shared_ptr<CConnInfo> hdmi = start_source(Kind::kHdmi);
        std::shared_ptr<CConnInfo> airplay = start_source(Kind::kAirplay);
        // The AirPlay sender asks to be alone: the HDMI input ends, displaced.
        on_loop([&] {
            // After this call, AirPlay is alone: it is the only one shown and sits in window 0.
            server_->AirplayDropOthers(players_.back().get(), airplay, false);
            return 0;
        });
        EXPECT_EQ(media_num(), 1);
        EXPECT_EQ(parts_.capture_state, 1);
        EXPECT_EQ(on_loop([&] { return airplay->position.load(); }), 0u);
        on_loop([&] {
            server_->AirplayDropMedia(players_.back().get(), airplay, keep_screen);
            return 0;
        });
        EXPECT_EQ(media_num(), 0);
        EXPECT_EQ(parts_.capture_state, keep_screen ? 1 : 2);
        TearDown();
        SetUp();
    }
}

TEST_F(SourcesTest, AnAirplaySenderAloneLeavesOnlyMultishowStreamsBeside)
{
    // Nine windows let all seven sources show at once before the drop.
    start_with_parts(9);
    auto a = connect("dongle-a");
    auto b = connect("android-b");
    send(*a, 0x13);
    send(*b, 0x13);
    std::shared_ptr<CConnInfo> hdmi = start_source(Kind::kHdmi);
    std::shared_ptr<CConnInfo> multishow = start_source(Kind::kMultishow);
    std::shared_ptr<CConnInfo> miracast = start_source(Kind::kMiracast);
    std::shared_ptr<CConnInfo> other = start_source(Kind::kAirplay);
    std::shared_ptr<CConnInfo> requester = start_source(Kind::kAirplay);
    EXPECT_EQ(media_num(), 7);
    a->sync();
    b->sync();
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        // A PCM block is put in the buffer so the test can see that the drop empties it.
        ctx_->pcm_buf->assign(1920, 1);
    }
    on_loop([&] {
        server_->AirplayDropOthers(players_.back().get(), requester, false);
        return 0;
    });
    // The other AirPlay sender ends first, then the senders in order, each
    // told the size for the count left before its own stop.
    using arbitration::kReset6;
    EXPECT_EQ(a->sync(), kReset6 + kVideoStop);
    EXPECT_EQ(b->sync(), kReset6 + kReset6 + kVideoStop);
    EXPECT_EQ(media_num(), 2);
    // Each video_on is 0 or 1, so these sums read "both still on" and "both ended".
    EXPECT_EQ(on_loop([&] { return requester->video_on.load() + multishow->video_on.load(); }), 2u);
    EXPECT_EQ(on_loop([&] { return other->video_on.load() + miracast->video_on.load(); }), 0u);
    // Windows stay dense: the two left are in windows 0 and 1.
    EXPECT_EQ(on_loop([&] { return multishow->position.load() + requester->position.load(); }), 1u);
    {
        std::lock_guard<std::mutex> guard(parts_.lock);
        EXPECT_EQ(parts_.kicked, (std::vector<std::string>{"192.168.1.1"}));
        EXPECT_EQ(parts_.capture_state, 1);
        EXPECT_EQ(parts_.volumes.back(), 127);
        MutexLockGuard pcm(ctx_->pcm_lock);
        EXPECT_TRUE(ctx_->pcm_buf->empty());
    }
    stop_source(Kind::kMultishow, multishow);
    EXPECT_EQ(media_num(), 1);
}

TEST_F(SourcesTest, MakingRoomEndsTheSourceInWindowZeroWhateverItsKind)
{
    for (Kind oldest : {Kind::kSender, Kind::kAirplay, Kind::kHdmi, Kind::kMiracast}) {
        SCOPED_TRACE(name(oldest));
        start_with_parts(4);
        std::shared_ptr<CConnInfo> first = start_source(oldest);
        auto later = connect("dongle-later");
        send(*later, 0x13);
        on_loop([&] {
            // Called directly on the loop. The third argument, as in the table test, makes room by
            // ending the source in window 0. The later sender then moves to window 0.
            server_->NotifyQuit(false, true, true);
            return 0;
        });
        if (oldest == Kind::kSender) {
            EXPECT_EQ(newcomer_->sync(), kReset5 + kVideoStop);
        }
        if (oldest == Kind::kHdmi) {
            // The capture side ends its source once it sees the state.
            EXPECT_EQ(parts_.capture_state, 1);
            // For HDMI the test plays the capture side's part and stops the source itself. Only
            // then is one source left.
            stop_source(Kind::kHdmi, first);
        }
        if (oldest == Kind::kAirplay) {
            std::lock_guard<std::mutex> guard(parts_.lock);
            EXPECT_EQ(parts_.kicked.size(), 1u);
        }
        EXPECT_EQ(media_num(), 1);
        EXPECT_EQ(position_of(*later), 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(SourcesTest, AMiracastSourceEndsItsSessionAndGivesItsSocketBack)
{
    start(4);
    parts_.install();
    std::shared_ptr<CConnInfo> info = start_source(Kind::kMiracast);
    // The peer's name from start_source, with a prefix added.
    EXPECT_EQ(on_loop([&] { return std::string(info->info.name); }), "Miracast-Tab");
    EXPECT_EQ(on_loop([&] { return info->use_h265.load() + info->aac_audio; }), 2u);
    EXPECT_EQ(on_loop([&] { return ctx_->miracast_sessions.size(); }), 1u);
    EXPECT_EQ(on_loop([&] { return ctx_->miracast_num.load(); }), 1);
    stop_source(Kind::kMiracast, info);
    EXPECT_EQ(on_loop([&] { return ctx_->miracast_sessions.size(); }), 0u);
    EXPECT_EQ(on_loop([&] { return ctx_->miracast_num.load(); }), 0);
    {
        std::lock_guard<std::mutex> guard(parts_.lock);
        // The peer's port 55001 from start_source is given back together with -1, the first field
        // of the peer's entry.
        EXPECT_EQ(parts_.returned_sockets, (std::vector<std::pair<int, int>>{{55001, -1}}));
        EXPECT_EQ(parts_.sessions_woken, 1);
        EXPECT_EQ(parts_.peer_media, (std::vector<std::string>{"playing", "stopped"}));
    }
    // A second drop only says so.
    stop_source(Kind::kMiracast, info);
    EXPECT_TRUE(logged(" ---already drop--- "));
    EXPECT_EQ(media_num(), 0);

    // A session whose media thread does not end holds the loop only so long.
    parts_.session_thread_ends = false;
    info = start_source(Kind::kMiracast);
    stop_source(Kind::kMiracast, info);
    EXPECT_TRUE(logged(" miracast media thread did not end"));
    EXPECT_EQ(on_loop([&] { return ctx_->miracast_sessions.size(); }), 0u);
    EXPECT_EQ(media_num(), 0);
}

TEST_F(SourcesTest, NoSourceIsGivenAWindowPastTheNinth)
{
    start_with_parts(9);
    std::vector<std::unique_ptr<Sender>> senders;
    // Eight senders plus the HDMI input fill all nine windows. The HDMI input takes no decoder
    // channel, which is why one channel stays free.
    for (int k = 0; k < 8; ++k) {
        senders.push_back(connect("dongle-" + std::to_string(k)));
        send(*senders.back(), 0x13);
    }
    start_source(Kind::kHdmi);
    EXPECT_EQ(media_num(), 9);
    // A channel is still free, but every window is taken.
    EXPECT_EQ(free_channels().size(), 1u);
    std::shared_ptr<CConnInfo> multishow = start_source(Kind::kMultishow);
    // The multishow start is refused for want of a window, and the free channel alone is not
    // enough. The error line records the one free channel against nine shown.
    EXPECT_EQ(on_loop([&] { return multishow->video_on.load(); }), 0u);
    EXPECT_TRUE(logged("error!!!! dec_ch_list size 1,media_num 9"));
    std::shared_ptr<CConnInfo> airplay = start_source(Kind::kAirplay);
    // AirPlay is refused in the same state; the count of shown sources stays nine.
    EXPECT_EQ(on_loop([&] { return airplay->start_result.load(); }), -1);
    EXPECT_EQ(media_num(), 9);
}

TEST_F(SourcesTest, StopAllEndsEveryKindButMultishowStreams)
{
    start_with_parts(9);
    auto a = connect("dongle-a");
    send(*a, 0x13);
    start_source(Kind::kHdmi);
    std::shared_ptr<CConnInfo> multishow = start_source(Kind::kMultishow);
    start_source(Kind::kMiracast);
    start_source(Kind::kAirplay);
    EXPECT_EQ(media_num(), 5);
    a->sync();
    // The stop is asynchronous; the empty loop task waits for it before the sender's replies are
    // read.
    server_->asyncNotifyStopAll();
    on_loop([] { return 0; });
    // The AirPlay source ends first: the sender is told the size for four.
    EXPECT_EQ(a->sync(), kReset5 + kVideoStop);
    EXPECT_EQ(parts_.capture_state, 1);
    // The capture side ends the HDMI source once it sees its state.
    stop_source(Kind::kHdmi, parts_.hdmi);
    EXPECT_EQ(media_num(), 1);
    // The multishow stream is the one source left after the stop-all, and only its own stop ends
    // it.
    EXPECT_EQ(on_loop([&] { return multishow->video_on.load(); }), 1u);
    stop_source(Kind::kMultishow, multishow);
    EXPECT_EQ(media_num(), 0);
}
