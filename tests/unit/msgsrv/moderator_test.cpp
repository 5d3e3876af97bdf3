// The moderator's list and commands as the web side calls them, one source
// shown alone, and input passback to the sender under the pointer.
#include <gtest/gtest.h>

#include <cstring>

#include "arbitration_fixture.h"
#include "msgsrv/presentation.h"

using arbitration::kAudioStart;
using arbitration::kAudioStop;
using arbitration::kReset5;
using arbitration::kVideoStart;
using arbitration::kVideoStop;
using arbitration::logged;
using sender::Sender;

namespace {

struct Listed {
    std::string ip, type, name;
    uint32_t video, audio, windows;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l)
{
    return out << l.ip << "/" << l.type << "/" << l.name << "/" << l.video << l.audio << "/" << l.windows;
}

class ModeratorTest : public ArbitrationFixture {
protected:
    std::vector<Listed> list(int capacity = 16)
    {
        std::vector<tagPresentationSender> records(static_cast<size_t>(capacity) + 1);
        // A record past the capacity must stay as it was.
        memset(&records[static_cast<size_t>(capacity)], 0x5a, sizeof(tagPresentationSender));
        const int count = compere_mode_read(records.data(), capacity);
        EXPECT_GE(count, 0);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&records[static_cast<size_t>(capacity)])[107], 0x5a);
        std::vector<Listed> out;
        for (int i = 0; i < count; ++i) {
            const tagPresentationSender& r = records[static_cast<size_t>(i)];
            // Zero-padded texts.
            EXPECT_EQ(r.ip[15], 0);
            EXPECT_EQ(r.name[63], 0);
            out.push_back(Listed{r.ip, r.type, r.name, r.play_video, r.play_audio, r.window_count});
        }
        return out;
    }
    // Runs a command as the web side sends it and waits until the loop has run it.
    void command(const char* ip, tagPresentationCtrlCmd cmd)
    {
        ASSERT_EQ(compere_mode_ctrl(ip, cmd), 0);
        on_loop([] { return 0; });
    }
};

} // namespace

TEST_F(ModeratorTest, TheListNamesEverySourceWithItsTypeNameAndFlags)
{
    start_with_parts(4);
    auto phone = connect("android-Pixel", "127.0.0.2");
    auto desk = connect("MEETING-ROOM-PC-WIN", "127.0.0.3");
    auto dongle = connect("Dongle 7", "127.0.0.4");
    auto other_box = connect("Multicast Linux Server", "127.0.0.5");
    send(*phone, 0x13);
    send(*phone, 0x15);
    send(*desk, 0x13);

    _Player_s player;
    parts_.player_addresses[&player] = "192.168.1.50";
    auto airplay = std::make_shared<CConnInfo>();
    snprintf(airplay->info.name, sizeof airplay->info.name, "%s", "Ann's iPad");
    auto peer = std::make_shared<CP2pDevice>();
    parts_.peers[peer.get()] = MiracastPeerInfo{7, 55000, 1280, 720, true, false, "Galaxy", "192.168.49.20"};
    parts_.hdmi = std::make_shared<CConnInfo>();
    parts_.hdmi->kind = CONN_KIND_HDMI_IN;
    parts_.hdmi->video_on = 1;
    on_loop([&] {
        server_->AirplayStartMedia(&player, airplay);
        server_->MiracastStartMedia(peer);
        return 0;
    });

    std::vector<Listed> got = list();
    ASSERT_EQ(got.size(), 7u);
    // The TCP senders come in the order of the connection map.
    std::vector<Listed> tcp(got.begin(), got.begin() + 4);
    std::sort(tcp.begin(), tcp.end(), [](const Listed& a, const Listed& b) { return a.ip < b.ip; });
    EXPECT_EQ(tcp, (std::vector<Listed>{
                       {"127.0.0.2", "android", "android-Pixel", 1, 0, 4},
                       {"127.0.0.3", "win sender", "MEETING-ROOM-PC-WIN", 1, 0, 4},
                       {"127.0.0.4", "dongle", "Dongle 7", 0, 0, 4},
                       {"127.0.0.5", "unknow", "Multicast Linux Server", 0, 0, 4},
                   }));
    // The phone lost its audio to the AirPlay sender, which lost it to Miracast.
    EXPECT_EQ(got[4], (Listed{"192.168.1.50", "airplay", "Ann's iPad", 1, 0, 4}));
    EXPECT_EQ(got[5], (Listed{"192.168.49.20", "miracast", "Miracast-Galaxy", 1, 1, 4}));
    EXPECT_EQ(got[6], (Listed{"127.0.0.1", "hdmi in", "local hdmi in", 1, 0, 4}));

    // At most the capacity is copied.
    EXPECT_EQ(list(2).size(), 2u);
    // The HDMI input is listed only as a source of its own, while it may be shown.
    ctx_->hdmi_as_cast_src = 0;
    EXPECT_EQ(list().size(), 6u);
    ctx_->hdmi_as_cast_src = 1;
    parts_.capture_state = 1;
    EXPECT_EQ(list().size(), 6u);
}

TEST_F(ModeratorTest, CommandsToASenderOnATableOfStates)
{
    struct Case {
        const char* state; // "stopped", "shown", "owner"
        tagPresentationCtrlCmd cmd;
        std::string told; // what the sender receives
        uint32_t video_after, audio_after;
        int shown_after; // sources on the screen, the other sender included
    };
    const Case cases[] = {
        {"stopped", EN_CTRL_CMD_VIDEO_START, kVideoStart, 0, 0, 1},
        {"shown", EN_CTRL_CMD_VIDEO_START, kVideoStart, 1, 0, 2},
        {"stopped", EN_CTRL_CMD_VIDEO_STOP, kVideoStop, 0, 0, 1},
        {"shown", EN_CTRL_CMD_VIDEO_STOP, kVideoStop, 0, 0, 1},
        {"owner", EN_CTRL_CMD_VIDEO_STOP, kVideoStop + kAudioStop, 0, 0, 1},
        {"stopped", EN_CTRL_CMD_AUDIO_START, "", 0, 0, 1},
        {"shown", EN_CTRL_CMD_AUDIO_START, kAudioStart, 1, 0, 2},
        {"shown", EN_CTRL_CMD_AUDIO_STOP, kAudioStop, 1, 0, 2},
        {"owner", EN_CTRL_CMD_AUDIO_STOP, kAudioStop, 1, 0, 2},
        {"stopped", SINGLE_DISPLAY, kAudioStart, 1, 0, 1},
        {"shown", SINGLE_DISPLAY, kAudioStart, 1, 0, 1},
        {"owner", SINGLE_DISPLAY, "", 1, 1, 1},
        {"shown", static_cast<tagPresentationCtrlCmd>(9), "", 1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " cmd " << uint32_t(c.cmd));
        start(4);
        auto other = connect("dongle-other", "127.0.0.2");
        auto target = connect("dongle-target", "127.0.0.3");
        send(*other, 0x13);
        const std::string state = c.state;
        if (state != "stopped") send(*target, 0x13);
        if (state == "owner") send(*target, 0x15);
        other->sync();
        command("127.0.0.3", c.cmd);
        EXPECT_EQ(target->sync(), c.told);
        EXPECT_EQ(video_on(*target), c.video_after);
        EXPECT_EQ(audio_on(*target), c.audio_after);
        EXPECT_EQ(media_num(), c.shown_after);
        EXPECT_EQ(free_channels().size(), size_t(4 - c.shown_after));
        EXPECT_EQ(logged(" =====unknow cmd====== "), c.cmd > SINGLE_DISPLAY);
        TearDown();
        SetUp();
    }
}

TEST_F(ModeratorTest, StoppingTheAudioOfAWaitingSenderLeavesTheOwnerPlaying)
{
    start(4);
    auto a = connect("dongle-a", "127.0.0.2");
    auto b = connect("dongle-b", "127.0.0.3");
    send(*a, 0x13);
    send(*b, 0x13);
    EXPECT_EQ(send(*a, 0x15), kReset5);
    send(*b, 0x15);
    EXPECT_EQ(a->sync(), kAudioStop);
    // A waits under B. The moderator stops A's audio: B stays the owner and
    // its socket stays bound.
    command("127.0.0.2", EN_CTRL_CMD_AUDIO_STOP);
    EXPECT_EQ(a->sync(), kAudioStop);
    EXPECT_EQ(b->sync(), "");
    EXPECT_EQ(audio_on(*b), 1u);
    EXPECT_EQ(audio_stack().back(), record_of(*b).get());
    // The owner's own stop by the moderator hands the audio on as its own
    // stop message would: A is asked to resume.
    command("127.0.0.3", EN_CTRL_CMD_AUDIO_STOP);
    EXPECT_EQ(b->sync(), kAudioStop);
    EXPECT_EQ(a->sync(), kAudioStart);
    EXPECT_EQ(audio_stack(), (std::vector<CConnInfo*>{record_of(*a).get()}));
}

TEST_F(ModeratorTest, TheCommandsAddressTextIsCopiedWithTheCommand)
{
    start(4);
    auto a = connect("dongle-a", "127.0.0.2");
    auto* text = new char[16];
    snprintf(text, 16, "%s", "127.0.0.2");
    // The posted command runs after the caller's buffer is gone.
    on_loop([&] {
        compere_mode_ctrl(text, EN_CTRL_CMD_VIDEO_START);
        memset(text, 'x', 15);
        delete[] text;
        return 0;
    });
    EXPECT_EQ(a->sync(), kVideoStart);
    EXPECT_EQ(compere_mode_ctrl(nullptr, EN_CTRL_CMD_VIDEO_START), -1);
}

TEST_F(ModeratorTest, SingleDisplayEndsEverySourceButTheOneShownAlone)
{
    start_with_parts(9);
    std::vector<std::unique_ptr<Sender>> others;
    for (int k = 0; k < 4; ++k) {
        others.push_back(connect("dongle-" + std::to_string(k)));
        send(*others.back(), 0x13);
    }
    _Player_s player;
    parts_.player_addresses[&player] = "192.168.1.50";
    auto airplay = std::make_shared<CConnInfo>();
    auto peer = std::make_shared<CP2pDevice>();
    parts_.peers[peer.get()] = MiracastPeerInfo{7, 55000, 1280, 720, true, false, "Galaxy", "192.168.49.20"};
    parts_.hdmi = std::make_shared<CConnInfo>();
    parts_.hdmi->kind = CONN_KIND_HDMI_IN;
    sem_t done;
    sem_init(&done, 0, 0);
    on_loop([&] {
        server_->AirplayStartMedia(&player, airplay);
        server_->MiracastStartMedia(peer);
        server_->HdmiStartMedia(&done, parts_.hdmi);
        return 0;
    });
    sem_wait(&done);
    sem_destroy(&done);
    EXPECT_EQ(media_num(), 7);
    for (auto& s : others) s->sync();
    { std::lock_guard<std::mutex> guard(parts_.lock); parts_.volumes.clear(); }
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        ctx_->pcm_buf->assign(3840, 1);
    }

    int home_draws = 0;
    display_hooks().osd_draw_home = [&home_draws] { ++home_draws; };

    // A sender not yet shown asks to be shown alone.
    auto alone = connect("android-alone");
    EXPECT_EQ(send(*alone, 0x18), kAudioStart);
    // The AirPlay source ends first, then the senders in order: each is told
    // the size for the count left after every end before its own stop.
    using arbitration::kReset6;
    EXPECT_EQ(others[0]->sync(), kReset6 + kVideoStop);
    EXPECT_EQ(others[1]->sync(), kReset6 + kReset6 + kVideoStop);
    EXPECT_EQ(others[2]->sync(), kReset6 + kReset6 + kReset5 + kVideoStop);
    EXPECT_EQ(others[3]->sync(), kReset6 + kReset6 + kReset5 + kReset5 + kVideoStop);
    EXPECT_EQ(media_num(), 1);
    EXPECT_EQ(position_of(*alone), 0u);
    // The senders leave the screen to it, but the HDMI input and then the
    // Miracast peer, the last to leave, let the home picture back (had the
    // sender not started, the screen would not stay dark) and the displaced
    // input may come back.
    EXPECT_EQ(on_loop([&] { return home_draws; }), 1);
    std::lock_guard<std::mutex> guard(parts_.lock);
    EXPECT_EQ(parts_.kicked, (std::vector<std::string>{"192.168.1.50"}));
    EXPECT_EQ(parts_.capture_state, 2);
    EXPECT_EQ(parts_.peer_media, (std::vector<std::string>{"playing", "stopped"}));
    EXPECT_EQ(parts_.volumes.back(), -1);
    MutexLockGuard pcm(ctx_->pcm_lock);
    EXPECT_TRUE(ctx_->pcm_buf->empty());
}

TEST_F(ModeratorTest, InputPassbackReachesTheSenderOfTheWindowUnderThePointer)
{
    start(4);
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<int> listeners;
    for (const char* address : addresses) {
        senders.push_back(connect(std::string("dongle-") + address, address));
        send(*senders.back(), 0x13);
        // Each sender listens for input on its own address, port 59999.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(59999);
        inet_pton(AF_INET, address, &at.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        loopback::set_timeouts(fd, 5);
        listeners.push_back(fd);
    }
    // A touch packet: header, ten contacts, the contact count.
    unsigned char packet[69] = {0xAA, 0x07, 0x01, 0xF2, 0x00, 0x00, 0x00, 0x3D};
    for (int window = 0; window < 3; ++window) {
        packet[68] = static_cast<unsigned char>(window + 1);
        EXPECT_EQ(server_->send_input_passback(window, packet, sizeof packet), 69);
        unsigned char got[128];
        EXPECT_EQ(recv(listeners[static_cast<size_t>(window)], got, sizeof got, 0), 69);
        EXPECT_EQ(memcmp(got, packet, 69), 0);
    }
    // A window without a sender, and a negative one.
    arbitration::clear_log();
    EXPECT_EQ(server_->send_input_passback(5, packet, sizeof packet), -1);
    EXPECT_FALSE(logged(" error param,media_num "));
    EXPECT_EQ(server_->send_input_passback(-1, packet, sizeof packet), -1);
    EXPECT_TRUE(logged(" error param,media_num 3 ch -1"));
    // Nothing shown.
    for (auto& s : senders) send(*s, 0x14);
    arbitration::clear_log();
    EXPECT_EQ(server_->send_input_passback(5, packet, sizeof packet), -1);
    EXPECT_TRUE(logged(" error param,media_num 0 ch 5"));
    for (int fd : listeners) close(fd);
}
