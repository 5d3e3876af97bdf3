// The multicast casting library in a network of the test's own, on
// loopback: the datagrams as its format lays them out, units and PCM from a
// sending side to a receiving side whole, loss, the one sending box followed
// at a time, and the limits on what is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "fec/fec_encoder.h"
#include "multicast/multicast.h"
#include "multicast/multicast_receiver.h"
#include "multicast/multicast_sender.h"
#include "multicast/multicast_stats.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kGroup = "224.0.8.8";
constexpr uint16_t kPort = 18000;

// What the receive role's callbacks were given, in order.
struct Heard {
    std::mutex lock;
    std::vector<std::string> events; // "start", "stop", "info"
    std::vector<Bytes> video, audio, info;
};
Heard g_heard;

int on_video(unsigned char* data, int len)
{
    std::lock_guard<std::mutex> guard(g_heard.lock);
    g_heard.video.emplace_back(data, data + len);
    return 0;
}
int on_audio(unsigned char* data, int len)
{
    std::lock_guard<std::mutex> guard(g_heard.lock);
    g_heard.audio.emplace_back(data, data + len);
    return 0;
}
int on_start()
{
    std::lock_guard<std::mutex> guard(g_heard.lock);
    g_heard.events.push_back("start");
    return 0;
}
int on_stop()
{
    std::lock_guard<std::mutex> guard(g_heard.lock);
    g_heard.events.push_back("stop");
    return 0;
}
int on_info(void* record)
{
    std::lock_guard<std::mutex> guard(g_heard.lock);
    g_heard.events.push_back("info");
    auto* p = static_cast<uint8_t*>(record);
    g_heard.info.emplace_back(p, p + 72);
    return 0;
}

const MulticastCallbacks kCallbacks{on_video, on_audio, on_start, on_stop, on_info};

// A unit whose bytes tell their places apart.
Bytes pattern(size_t length, uint8_t seed)
{
    Bytes unit(length);
    for (size_t i = 0; i < length; ++i) unit[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return unit;
}

Bytes with_start_code(const Bytes& unit)
{
    Bytes out = {0, 0, 0, 1};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// A plain member of the group on loopback, as another box would be.
class GroupListener {
public:
    GroupListener()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kPort);
        inet_pton(AF_INET, kGroup, &local.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ip_mreqn join{};
        join.imr_multiaddr = local.sin_addr;
        join.imr_ifindex = 1; // loopback
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
        timeval tv = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~GroupListener() { close(fd_); }
    // The next datagram, empty after 10 s without one.
    Bytes next()
    {
        Bytes d(4096);
        ssize_t n = recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
    // The next datagram of the type (byte 5), skipping others.
    Bytes next_of_type(uint8_t type)
    {
        for (int i = 0; i < 100; ++i) {
            Bytes d = next();
            if (d.empty() || d[5] == type) return d;
        }
        return {};
    }

private:
    int fd_ = -1;
};

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A state datagram written by hand from the format's table.
Bytes state_datagram(uint32_t sender, bool busy, uint32_t width, uint32_t height, const std::string& name)
{
    Bytes d = {'V', 'Q', 'M', 'C', 1, 1, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(sender >> shift));
    Bytes state(76, 0);
    state[0] = busy ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
        state[4 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
        state[8 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    memcpy(state.data() + 16, name.data(), name.size());
    d.insert(d.end(), state.begin(), state.end());
    return d;
}

// The media datagrams of one unit: the 12-byte header by hand, then the
// forward-error-correction datagrams of the unit.
std::vector<Bytes> media_datagrams(uint32_t sender, FecEncoder& encoder, const Bytes& unit)
{
    Bytes header = {'V', 'Q', 'M', 'C', 1, 2, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(sender >> shift));
    std::vector<Bytes> out;
    encoder.encode(unit.data(), unit.size(), [&](const uint8_t* d, size_t n) {
        Bytes datagram = header;
        datagram.insert(datagram.end(), d, d + n);
        out.push_back(std::move(datagram));
    });
    return out;
}

class Multicast : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        g_heard.events.clear();
        g_heard.video.clear();
        g_heard.audio.clear();
        g_heard.info.clear();
    }
    static std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        return g_heard.events;
    }
    static size_t units(bool video)
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        return video ? g_heard.video.size() : g_heard.audio.size();
    }
    using State = multicast_wire::State;
    static State own_state(bool busy)
    {
        State s;
        s.busy = busy;
        s.width = 1920;
        s.height = 1080;
        snprintf(s.name, sizeof s.name, "%s", "Room 4");
        return s;
    }
};

TEST_F(Multicast, DatagramsAreLaidOutAsTheFormatSays)
{
    GroupListener group;
    int error = 0;
    std::unique_ptr<MulticastSender> sender = MulticastSender::open("lo", kGroup, kPort, own_state(false), &error);
    ASSERT_TRUE(sender) << error;

    // The state at once: not busy, 1920 x 1080, the name.
    Bytes state = group.next();
    ASSERT_EQ(state.size(), 88u);
    EXPECT_EQ(Bytes(state.begin(), state.begin() + 8), (Bytes{'V', 'Q', 'M', 'C', 1, 1, 0, 0}));
    const uint32_t id = be32(&state[8]);
    EXPECT_EQ(id, sender->sender_id());
    EXPECT_EQ(state[12], 0);
    EXPECT_EQ(be32(&state[16]), 1920u);
    EXPECT_EQ(be32(&state[20]), 1080u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&state[28])), "Room 4");

    // Busy from now on (a state sent just before may come first).
    sender->set_busy(true);
    for (int i = 0; i < 3 && !state.empty() && state[12] != 1; ++i) state = group.next_of_type(1);
    ASSERT_EQ(state.size(), 88u);
    EXPECT_EQ(state[12], 1);

    // 3000 bytes: three slices of at most 1400 and the parity slice, each
    // behind the header and the 18 bytes of the slice's own header.
    const Bytes unit = pattern(3000, 1);
    ASSERT_EQ(sender->send_video(unit.data(), unit.size()), 0);
    const size_t payloads[] = {1400, 1400, 200, 1400};
    for (int i = 0; i < 4; ++i) {
        Bytes d = group.next_of_type(2);
        ASSERT_EQ(d.size(), 12 + 18 + payloads[i]) << i;
        EXPECT_EQ(be32(&d[8]), id);
        EXPECT_EQ(d[12], 0xFE);
        EXPECT_EQ(d[13], 0xC0);
        EXPECT_EQ(d[14], 2) << "video";
        EXPECT_EQ(d[15], i == 3 ? 1 : 0) << "parity flag";
        EXPECT_EQ(d[20] << 8 | d[21], i) << "slice index";
        EXPECT_EQ(d[22] << 8 | d[23], 3) << "data slices";
        EXPECT_EQ(be32(&d[26]), 3000u) << "unit length";
        if (i < 3) {
            EXPECT_EQ(Bytes(d.begin() + 30, d.end()), Bytes(unit.begin() + i * 1400, unit.begin() + i * 1400 + payloads[i]));
        }
    }
    const Bytes pcm = pattern(1920, 9);
    ASSERT_EQ(sender->send_audio(pcm.data(), pcm.size()), 0);
    Bytes d = group.next_of_type(2);
    ASSERT_GE(d.size(), 30u);
    EXPECT_EQ(d[14], 1) << "audio";
}

TEST_F(Multicast, UnitsAndPcmReachTheReceivingSideWhole)
{
    int error = 0;
    std::unique_ptr<MulticastReceiver> receiver =
        MulticastReceiver::open("lo", kGroup, kPort, kCallbacks, nullptr, &error);
    ASSERT_TRUE(receiver) << error;
    std::unique_ptr<MulticastSender> sender = MulticastSender::open("lo", kGroup, kPort, own_state(false), &error);
    ASSERT_TRUE(sender) << error;

    // Not busy: not followed, and what it sends is not taken.
    const Bytes early = pattern(100, 3);
    sender->send_video(early.data(), early.size());
    sender->set_busy(true);
    ASSERT_TRUE(wait_until([] { return events().size() >= 2; }, 10s));
    // Then the state again every second: the host record each time.
    EXPECT_EQ(events()[0], "start");
    EXPECT_EQ(events()[1], "info");
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        EXPECT_TRUE(g_heard.video.empty());
        // The host record: width and height as this machine keeps numbers, then the name at 12.
        const Bytes& info = g_heard.info.at(0);
        int32_t w = 0, h = 0;
        memcpy(&w, info.data(), 4);
        memcpy(&h, info.data() + 4, 4);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 12)), "Room 4");
    }

    const std::vector<size_t> sizes = {1, 1399, 1400, 1401, 2800, 65536};
    std::vector<Bytes> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(pattern(sizes[i], static_cast<uint8_t>(i)));
        ASSERT_EQ(sender->send_video(sent.back().data(), sent.back().size()), 0);
    }
    const Bytes pcm1 = pattern(1920, 40), pcm2 = pattern(8192, 41);
    ASSERT_EQ(sender->send_audio(pcm1.data(), pcm1.size()), 0);
    ASSERT_EQ(sender->send_audio(pcm2.data(), pcm2.size()), 0);
    ASSERT_TRUE(wait_until([&] { return units(true) == sizes.size() && units(false) == 2; }, 10s))
        << units(true) << " video, " << units(false) << " audio";
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(g_heard.video[i], with_start_code(sent[i])) << sizes[i];
        EXPECT_EQ(g_heard.audio[0], pcm1);
        EXPECT_EQ(g_heard.audio[1], pcm2);
    }
    // Over the limits: refused by the sending side.
    const Bytes too_long_video(2 * 1024 * 1024 - 3), too_long_audio(8193);
    EXPECT_EQ(sender->send_video(too_long_video.data(), too_long_video.size()), -1);
    EXPECT_EQ(sender->send_audio(too_long_audio.data(), too_long_audio.size()), -1);
    EXPECT_EQ(sender->send_video(nullptr, 0), -1);

    sender->set_busy(false);
    ASSERT_TRUE(wait_until([] { return events().back() == "stop"; }, 10s));
    EXPECT_EQ(receiver->stats().starts, 1u);
    EXPECT_EQ(receiver->stats().stops, 1u);
}

// Datagrams handed to the receiving side by hand, with a clock of the test's.
class Follower : public Multicast {
protected:
    void give(const Bytes& d, uint32_t ip, int64_t now) { follower_.datagram(d.data(), d.size(), ip, htons(18000), now); }
    MulticastFollower follower_{kCallbacks, nullptr};
    const uint32_t box_a_ = inet_addr("192.168.1.10"), box_b_ = inet_addr("192.168.1.11");
};

TEST_F(Follower, ALostDatagramIsRebuiltAndMoreLostDropOnlyTheirUnit)
{
    FecEncoder encoder(2, 1400);
    give(state_datagram(7, true, 1280, 720, "A"), box_a_, 0);
    const Bytes one = pattern(5000, 1), two = pattern(5000, 2), three = pattern(5000, 3);
    std::vector<Bytes> d1 = media_datagrams(7, encoder, one), d2 = media_datagrams(7, encoder, two),
                       d3 = media_datagrams(7, encoder, three);
    ASSERT_EQ(d1.size(), 5u); // four slices and the parity
    for (size_t i = 0; i < d1.size(); ++i)
        if (i != 1) give(d1[i], box_a_, 10); // one lost
    for (size_t i = 0; i < d2.size(); ++i)
        if (i != 0 && i != 2) give(d2[i], box_a_, 20); // two lost
    for (const Bytes& d : d3) give(d, box_a_, 30);
    std::lock_guard<std::mutex> guard(g_heard.lock);
    ASSERT_EQ(g_heard.video.size(), 2u);
    EXPECT_EQ(g_heard.video[0], with_start_code(one));
    EXPECT_EQ(g_heard.video[1], with_start_code(three));
    EXPECT_EQ(follower_.stats().units_rebuilt, 1u);
    EXPECT_EQ(follower_.stats().units_dropped, 1u);
}

TEST_F(Follower, OneSendingBoxIsFollowedUntilItStopsOrFallsSilent)
{
    FecEncoder from_a(2, 1400), from_b(2, 1400);
    const Bytes unit_a = pattern(2000, 5), unit_b = pattern(2000, 6);

    // Nothing but a busy state starts a box.
    for (const Bytes& d : media_datagrams(1, from_a, unit_a)) give(d, box_a_, 0);
    give(state_datagram(1, false, 1920, 1080, "A"), box_a_, 0);
    EXPECT_TRUE(events().empty());

    give(state_datagram(1, true, 1920, 1080, "A"), box_a_, 100);
    // B, busy at the same time, is not heard while A is followed.
    give(state_datagram(2, true, 1280, 720, "B"), box_b_, 200);
    for (const Bytes& d : media_datagrams(2, from_b, unit_b)) give(d, box_b_, 300);
    for (const Bytes& d : media_datagrams(1, from_a, unit_a)) give(d, box_a_, 400);
    // Nor is A again under another sender id (a restarted library).
    give(state_datagram(9, true, 1920, 1080, "A"), box_a_, 450);
    EXPECT_EQ(events(), (std::vector<std::string>{"start", "info"}));
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        ASSERT_EQ(g_heard.video.size(), 1u);
        EXPECT_EQ(g_heard.video[0], with_start_code(unit_a));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_heard.info[0].data() + 12)), "A");
    }
    EXPECT_GE(follower_.stats().foreign, 4u);

    // A says it stops: B is followed from its next state.
    give(state_datagram(1, false, 1920, 1080, "A"), box_a_, 500);
    give(state_datagram(2, true, 1280, 720, "B"), box_b_, 600);
    EXPECT_EQ(events(), (std::vector<std::string>{"start", "info", "stop", "start", "info"}));

    // B falls silent: let go once 3 s have passed without a word from it.
    follower_.tick(3600);
    EXPECT_TRUE(follower_.following());
    follower_.tick(3601);
    EXPECT_FALSE(follower_.following());
    EXPECT_EQ(events().back(), "stop");
}

TEST_F(Follower, UnitsOverTheirLimitAreRefusedAndTheLargestTakenIsWhole)
{
    give(state_datagram(3, true, 1920, 1080, "A"), box_a_, 0);
    // The largest video unit: 2 MiB with the start code.
    FecEncoder video(2, 1400), audio(1, 1400);
    const Bytes largest = pattern(2 * 1024 * 1024 - 4, 7);
    for (const Bytes& d : media_datagrams(3, video, largest)) give(d, box_a_, 10);
    const Bytes too_long = pattern(2 * 1024 * 1024 - 3, 8);
    for (const Bytes& d : media_datagrams(3, video, too_long)) give(d, box_a_, 20);
    const Bytes pcm_largest = pattern(8192, 9), pcm_too_long = pattern(8193, 10);
    for (const Bytes& d : media_datagrams(3, audio, pcm_largest)) give(d, box_a_, 30);
    for (const Bytes& d : media_datagrams(3, audio, pcm_too_long)) give(d, box_a_, 40);
    // Datagrams of no known form.
    give(Bytes{'V', 'Q', 'M', 'C', 2, 1}, box_a_, 50);
    give(Bytes(), box_a_, 50);

    std::lock_guard<std::mutex> guard(g_heard.lock);
    ASSERT_EQ(g_heard.video.size(), 1u);
    EXPECT_EQ(g_heard.video[0].size(), 2u * 1024 * 1024);
    EXPECT_EQ(g_heard.video[0], with_start_code(largest));
    ASSERT_EQ(g_heard.audio.size(), 1u);
    EXPECT_EQ(g_heard.audio[0], pcm_largest);
    EXPECT_GE(follower_.stats().malformed, 2u + 1499u + 7u);
}

TEST_F(Multicast, TheLibraryChecksItsRecordAndCountsEveryCall)
{
    multicast_reset_stats();
    char lo[] = "lo", nowhere[] = "nowhere0", group[] = "224.0.8.8", unicast_address[] = "10.0.0.1", junk[] = "x";
    VqMulticastParam param = {};
    param.role = MULTICAST_ROLE_RECEIVE;
    param.netif = lo;
    EXPECT_EQ(MulticastInterface_StartMedia(), -1); // not initialised yet
    for (char* bad : {unicast_address, junk, static_cast<char*>(nullptr)}) {
        param.group_ip = bad;
        EXPECT_EQ(VqMulticastLibInit(&param), -1) << (bad ? bad : "null");
    }
    param.group_ip = group;
    param.netif = nowhere;
    EXPECT_EQ(VqMulticastLibInit(&param), -1);
    param.netif = lo;
    EXPECT_EQ(VqMulticastLibInit(&param), 0);
    EXPECT_EQ(VqMulticastLibInit(&param), -2);
    EXPECT_EQ(MulticastInterface_StartMedia(), 0);
    MulticastStats stats = multicast_stats();
    EXPECT_EQ(stats.group_ip, "224.0.8.8");
    EXPECT_EQ(stats.netif, "lo");
    EXPECT_EQ(stats.role, 2u);
    EXPECT_EQ(stats.start_media, 2u);
    EXPECT_EQ(VqMulticastLibDestroy(), 0);
    VqMulticastParam bad = {};
    EXPECT_EQ(VqMulticastLibInit(&bad), -1);
    EXPECT_EQ(VqMulticastLibInit(nullptr), -1);
    EXPECT_FALSE(multicast_stats().initialised);
}

} // namespace
