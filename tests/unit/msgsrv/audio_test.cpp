// Audio ownership between senders and sources of other kinds: who is told
// to stop or resume, the stack underneath, the zoomed window's say, and that
// only the owner's PCM reaches the audio buffer.
#include <gtest/gtest.h>

#include "arbitration_fixture.h"
#include "sender_media.h"

using arbitration::kAudioStart;
using arbitration::kAudioStop;
using arbitration::kReset5;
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
};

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
