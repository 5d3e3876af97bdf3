// Audio ownership between senders and sources of other kinds: who is told
// to stop or resume, the stack underneath, the zoomed window's say, and that
// only the owner's PCM reaches the audio buffer.
#include <gtest/gtest.h>

#include <atomic>

#include "arbitration_fixture.h"
#include "sender_media.h"

using arbitration::kAudioStart;
using arbitration::kAudioStop;
using arbitration::kReset5;
using arbitration::kVideoStop;
using sender::Sender;

namespace {

class AudioTest : public ArbitrationFixture {
protected:
    // A block of PCM sent to the audio port from `from`.
    void send_pcm(const char* from, char fill)
    {
        sender_media::DatagramSender udp("127.0.0.1", 39999, from);
        ASSERT_TRUE(udp.ok());
        sender_media::RtpStream stream;
        stream.payload_type = 97;
        ASSERT_TRUE(udp.send(sender_media::rtp_audio_datagram(std::string(1920, fill), 0, stream)));
    }
    std::string pcm()
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        return std::string(ctx_->pcm_buf->begin(), ctx_->pcm_buf->end());
    }
    // What the sender got since its last sync, the stops the receive thread
    // asked for until now among it: those go out through the server's loop
    // after whatever it was doing then.
    std::string replies_since(Sender& s)
    {
        on_loop([] { return 0; });
        return s.sync();
    }
    // A block of PCM sent from `from`; returns once the receive thread has
    // played it or refused it.
    void send_pcm_and_wait(const char* from, char fill)
    {
        const size_t played = pcm_bytes();
        const uint64_t refused = receive_counts().audio_refused;
        send_pcm(from, fill);
        ASSERT_TRUE(wait_until([&] { return pcm_bytes() > played || receive_counts().audio_refused > refused; }));
    }
};

size_t stops_in(const std::string& replies)
{
    size_t stops = 0;
    for (size_t at = replies.find(kAudioStop); at != std::string::npos; at = replies.find(kAudioStop, at + 1)) ++stops;
    return stops;
}

// The stop the receive thread asks for when it takes sound from a sender
// that does not own the audio, held where a busy machine may hold it.
struct HeldStop {
    std::atomic<bool> asked{false};
    std::atomic<bool> release{true};
    std::atomic<int> done{0};

    // Wraps the entry the server installed at its start.
    static std::shared_ptr<HeldStop> install()
    {
        auto held = std::make_shared<HeldStop>();
        ReceiveHooks& hooks = receive_hooks();
        hooks.notify_audio_stop = [held, stop = hooks.notify_audio_stop](const std::shared_ptr<CConnInfo>& source) {
            held->asked = true;
            wait_until([&] { return held->release.load(); });
            stop(source);
            ++held->done;
        };
        return held;
    }
};

// With the sound it sent along with its start waiting on the audio port, a
// sender's start is held just after the audio port is bound to it (where the
// AirPlay volume is set), until the receive thread has taken that sound; with
// the parameter set, the stop the receive thread may ask for is held as well,
// until that start is through.
class AudioRaceTest : public AudioTest, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_F(AudioTest, ASecondSenderTakesTheAudioAndGivesItBackWhenItStops)
{
    start(4);
    auto a = connect("dongle-a", "127.0.0.2");
    auto b = connect("dongle-b", "127.0.0.3");
    send(*a, 0x13);
    send(*b, 0x13);
    a->sync();
    // A asks and owns: its PCM reaches the buffer.
    EXPECT_EQ(send(*a, 0x15), "");
    EXPECT_EQ(audio_on(*a), 1u);
    send_pcm("127.0.0.2", 'a');
    ASSERT_TRUE(wait_until([&] { return pcm() == std::string(1920, 'a'); }));

    // B asks: A is told to stop, B owns, and the buffer starts empty.
    EXPECT_EQ(send(*b, 0x15), "");
    EXPECT_EQ(a->sync(), kAudioStop);
    EXPECT_EQ(audio_on(*a), 0u);
    EXPECT_EQ(audio_on(*b), 1u);
    EXPECT_EQ(pcm(), "");
    EXPECT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*a).get(), record_of(*b).get()}));
    // Only the owner's PCM is played.
    send_pcm("127.0.0.2", 'a');
    send_pcm("127.0.0.3", 'b');
    ASSERT_TRUE(wait_until([&] { return pcm().size() >= 1920; }));
    EXPECT_EQ(pcm(), std::string(1920, 'b'));

    // B stops: A is asked to resume; it owns again once it answers.
    EXPECT_EQ(send(*b, 0x16), "");
    EXPECT_EQ(a->sync(), kAudioStart);
    EXPECT_EQ(audio_on(*a), 0u);
    EXPECT_EQ(send(*a, 0x15), "");
    EXPECT_EQ(audio_on(*a), 1u);
    EXPECT_EQ(b->sync(), "");
    EXPECT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*a).get()}));
}

TEST_F(AudioTest, AStartWithoutVideoIsIgnoredAndAStopWithoutAudioToo)
{
    start(4);
    auto a = connect("dongle-a");
    EXPECT_EQ(send(*a, 0x15), "");
    EXPECT_EQ(audio_on(*a), 0u);
    EXPECT_TRUE(audio_stack().empty());
    send(*a, 0x13);
    EXPECT_EQ(send(*a, 0x16), "");
    EXPECT_TRUE(audio_stack().empty());
}

TEST_F(AudioTest, WhileAnotherWindowIsZoomedASenderWaitsUnderTheOwner)
{
    start(4);
    auto a = connect("dongle-a");
    auto b = connect("dongle-b");
    send(*a, 0x13);
    send(*b, 0x13);
    a->sync();
    send(*a, 0x15);
    on_loop([&] {
        display_->set_zoom(true, 0);
        return 0;
    });
    // B's start is answered with a stop; it waits under A.
    EXPECT_EQ(send(*b, 0x15), kAudioStop);
    EXPECT_EQ(audio_on(*b), 0u);
    EXPECT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*b).get(), record_of(*a).get()}));
    EXPECT_TRUE(arbitration::logged(" audio_pos_list.back is not null..."));
    // A leaves: B is asked to resume.
    send(*a, 0x14);
    EXPECT_EQ(b->sync(), kAudioStart);
}

TEST_F(AudioTest, ASenderTakenOffTheScreenHandsTheAudioOn)
{
    start(4);
    auto phone = connect("android-phone");
    auto dongle = connect("dongle-x");
    send(*phone, 0x13);
    send(*dongle, 0x13);
    phone->sync();
    send(*phone, 0x15);
    send(*dongle, 0x15);
    EXPECT_EQ(phone->sync(), kAudioStop);
    // The owning dongle stops its video: it is told to stop its audio too,
    // and the phone below is asked to resume.
    EXPECT_EQ(send(*dongle, 0x14), kAudioStop);
    EXPECT_EQ(phone->sync(), kAudioStart);
    send(*phone, 0x15);
    // A phone or desktop sender is not told: it stops its audio itself.
    EXPECT_EQ(send(*phone, 0x14), "");
    EXPECT_TRUE(audio_stack().empty());
}

TEST_F(AudioTest, AnAirplaySourceTakesTheAudioFromASenderAndGivesItBack)
{
    start(4);
    parts_.install();
    auto a = connect("dongle-a");
    send(*a, 0x13);
    send(*a, 0x15);
    _Player_s player;
    parts_.player_addresses[&player] = "192.168.1.50";
    auto airplay = std::make_shared<CConnInfo>();
    on_loop([&] {
        server_->AirplayStartMedia(&player, airplay);
        return 0;
    });
    // Told the size of two windows, then to stop its audio.
    EXPECT_EQ(a->sync(), kReset5 + kAudioStop);
    EXPECT_EQ(on_loop([&] { return airplay->audio_on.load(); }), 1u);
    {
        std::lock_guard<std::mutex> guard(parts_.lock);
        EXPECT_EQ(parts_.volumes.back(), 127);
    }
    on_loop([&] {
        server_->AirplayDropMedia(&player, airplay, false);
        return 0;
    });
    EXPECT_EQ(a->sync(), kAudioStart);
    std::lock_guard<std::mutex> guard(parts_.lock);
    EXPECT_EQ(parts_.kicked.size(), 0u);
}

// A Miracast source that loses the audio to an AirPlay sender is asked to
// mute its sound, and to play it again when the audio comes back to it.
TEST_F(AudioTest, AMiracastSourceIsMutedWhileAnotherSourceOwnsTheAudio)
{
    start(4);
    parts_.install();
    auto peer = std::make_shared<CP2pDevice>();
    parts_.peers[peer.get()] = MiracastPeerInfo{-1, 55000, 1280, 720, true, true, "Tab", "192.168.49.2"};
    server_->asyncMiracastStartMedia(peer);
    on_loop([] { return 0; });
    std::shared_ptr<CConnInfo> miracast;
    {
        std::lock_guard<std::mutex> guard(parts_.lock);
        miracast = parts_.peer_sources[peer.get()];
    }
    ASSERT_TRUE(miracast);
    EXPECT_EQ(on_loop([&] { return miracast->audio_on.load(); }), 1u);

    _Player_s player;
    parts_.player_addresses[&player] = "192.168.1.50";
    auto airplay = std::make_shared<CConnInfo>();
    on_loop([&] {
        server_->AirplayStartMedia(&player, airplay);
        return 0;
    });
    EXPECT_EQ(on_loop([&] { return miracast->audio_on.load(); }), 0u);
    on_loop([&] {
        server_->AirplayDropMedia(&player, airplay, false);
        return 0;
    });
    EXPECT_EQ(on_loop([&] { return miracast->audio_on.load(); }), 1u);
    std::lock_guard<std::mutex> guard(parts_.lock);
    using Mute = std::pair<const CConnInfo*, int>;
    EXPECT_EQ(parts_.mutes, (std::vector<Mute>{{miracast.get(), 1}, {miracast.get(), 0}}));
}

// A multishow stream takes the audio without a word to the sender that
// owned it: that sender's PCM is dropped from then on, and each datagram is
// answered with a stop.
TEST_F(AudioTest, PcmFromASenderThatNoLongerOwnsTheAudioIsDroppedAndAnsweredWithAStop)
{
    start(4);
    auto a = connect("dongle-a", "127.0.0.2");
    send(*a, 0x13);
    EXPECT_EQ(send(*a, 0x15), "");
    send_pcm("127.0.0.2", 'a');
    ASSERT_TRUE(wait_until([&] { return pcm() == std::string(1920, 'a'); }));

    auto stream = std::make_shared<CConnInfo>();
    stream->info.encWidth = 1280;
    stream->info.encHeight = 720;
    server_->asyncMultiShowStartMedia(stream);
    on_loop([] { return 0; });
    EXPECT_EQ(a->sync(), "");
    EXPECT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*a).get(), stream.get()}));

    send_pcm("127.0.0.2", 'b');
    ASSERT_TRUE(wait_until([&] { return audio_on(*a) == 0; }));
    // The stop goes out through the server's loop, maybe after an echo asked
    // for now: it is read as such, then nothing else is waiting.
    EXPECT_EQ(a->read_hex(5), kAudioStop);
    EXPECT_EQ(a->sync(), "");
    EXPECT_EQ(pcm(), std::string(1920, 'a'));

    server_->asyncMultiShowStopMedia(stream);
    on_loop([] { return 0; });
}

// One window, the screen not locked: W's start ends A, the audio owner, and
// W's sound, sent with its start, waits on the audio port while the box ends
// A. The sender left on screen owns the audio, is never told to stop it, and
// all of its sound is played.
TEST_P(AudioRaceTest, TheWinnerOwnsTheAudioWithTheSoundItSentBeforeItsStartWasHandled)
{
    const bool stop_held_past_the_start = GetParam();
    start(1, /*screen_lock=*/false);
    auto held_stop = HeldStop::install();
    constexpr size_t kBlock = 1920, kBlocks = 8;
    struct StartHold {
        std::atomic<bool> armed{false};
        std::atomic<uint64_t> refused_before{0}; // audio blocks refused before the start
    };
    auto hold_start = std::make_shared<StartHold>();
    source_hooks().set_airplay_volume = [this, hold_start, held_stop, stop_held_past_the_start](int) {
        if (!hold_start->armed) return;
        const uint64_t refused_before = hold_start->refused_before;
        // Taken: every block played or refused, or a stop held.
        wait_until([&] {
            return pcm_bytes() / kBlock + (receive_counts().audio_refused - refused_before) >= kBlocks ||
                   (stop_held_past_the_start && held_stop->asked);
        });
    };

    auto a = connect("dongle-a", "127.0.0.2");
    auto w = connect("dongle-w", "127.0.0.3");
    send(*a, 0x13);
    send(*a, 0x15);
    ASSERT_EQ(audio_on(*a), 1u);
    send(*w, 0x13);
    EXPECT_EQ(a->sync(), kVideoStop + kAudioStop);
    for (size_t i = 0; i < kBlocks; ++i) send_pcm("127.0.0.3", 'w');

    hold_start->refused_before = receive_counts().audio_refused;
    hold_start->armed = true;
    held_stop->release = !stop_held_past_the_start;
    std::string replies = send(*w, 0x15);
    hold_start->armed = false;
    held_stop->release = true;
    // Whatever stop was asked for has gone out before the next sync's echo.
    ASSERT_TRUE(wait_until([&] { return held_stop->done.load() > 0 || !held_stop->asked; }));
    replies += replies_since(*w);
    EXPECT_EQ(stops_in(replies), 0u) << "the winner was told to stop its audio " << stops_in(replies)
                                     << " times; " << pcm_bytes() << " bytes of its sound played";
    EXPECT_EQ(audio_on(*w), 1u);
    EXPECT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*w).get()}));
    EXPECT_TRUE(pcm() == std::string(kBlocks * kBlock, 'w')) << pcm_bytes() << " bytes played";

    // It stays the owner: its next block is played too.
    send_pcm_and_wait("127.0.0.3", 'v');
    replies = replies_since(*w);
    EXPECT_EQ(stops_in(replies), 0u) << "told to stop " << stops_in(replies) << " more times";
    EXPECT_TRUE(pcm() == std::string(kBlocks * kBlock, 'w') + std::string(kBlock, 'v')) << pcm_bytes() << " bytes played";
}

INSTANTIATE_TEST_SUITE_P(StopHeldPastTheStart, AudioRaceTest, ::testing::Bool());

// A stop the receive thread asked for while a multishow stream held the audio
// comes through only after the stream has left and the sender owns the audio
// again: it is not carried out, and the owner's sound is played.
TEST_F(AudioTest, AStopAskedBeforeASenderOwnedTheAudioAgainIsNotCarriedOutOnceItDoes)
{
    start(4);
    auto held_stop = HeldStop::install();
    auto a = connect("dongle-a", "127.0.0.2");
    send(*a, 0x13);
    send(*a, 0x15);

    auto stream = std::make_shared<CConnInfo>();
    stream->info.encWidth = 1280;
    stream->info.encHeight = 720;
    server_->asyncMultiShowStartMedia(stream);
    on_loop([] { return 0; });
    held_stop->release = false;
    send_pcm("127.0.0.2", 'a');
    ASSERT_TRUE(wait_until([&] { return held_stop->asked.load(); }));

    server_->asyncMultiShowStopMedia(stream);
    on_loop([] { return 0; });
    ASSERT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*a).get()}));
    held_stop->release = true;
    ASSERT_TRUE(wait_until([&] { return held_stop->done.load() == 1; }));

    std::string replies = replies_since(*a);
    EXPECT_EQ(stops_in(replies), 0u) << "the owner was told to stop its audio " << stops_in(replies) << " times";
    EXPECT_EQ(audio_on(*a), 1u);
    send_pcm_and_wait("127.0.0.2", 'b');
    replies = replies_since(*a);
    EXPECT_EQ(stops_in(replies), 0u) << "told to stop " << stops_in(replies) << " more times";
    EXPECT_TRUE(pcm() == std::string(1920, 'b')) << pcm_bytes() << " bytes played";
}
