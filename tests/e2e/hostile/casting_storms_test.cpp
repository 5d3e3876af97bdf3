// The boxes' own casting libraries under hostile peers. A receiving box of
// the multicast kind follows a sending box that names itself with control
// bytes and then sends the first slice of ever new frames of 2 MiB: the name
// reaches the log escaped, and the frames cost the receive thread little.
// A sending box of the unicast kind is invited by four boxes that take the
// connection and never answer: they are let go, and a real receiving box
// invited then is served.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Time on a processor, in ns, of the box's thread of that name; -1 when
// there is none.
long long thread_cpu_ns(const BoxProcess& box, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(box.host_pid()) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    long long ns = -1;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream(task + "/schedstat") >> ns;
        break;
    }
    closedir(dir);
    return ns;
}

bool has_thread(const BoxProcess& box, const std::string& name)
{
    for (const std::string& t : box.thread_names())
        if (t == name) return true;
    return false;
}

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// The multicast datagram's header: "VQMC", version 1, the type, two zero
// bytes, the sender's id.
std::string multicast_header(uint8_t type) { return std::string("VQMC\x01", 5) + static_cast<char>(type) + std::string(2, '\0') + be32(0x5eed5eed); }

class CastingStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("nsenter")) GTEST_SKIP() << "needs nsenter";
    }
};

// Suites of their own, so that each runs as a test of its own.
class MulticastStorms : public CastingStorms {};

TEST_F(MulticastStorms, ANewLargeFrameInEveryDatagramCostsLittleAndTheNameIsLoggedEscaped)
{
    TestRoot root;
    root.set_setting("multishow", "multishow_on", "1");
    root.set_setting("multishow", "multishow_type", "0");
    root.set_setting("multishow", "multishow_mode", "0");
    BoxProcess box(root); // its wired link is 192.168.1.100
    ASSERT_TRUE(wait_until([&] { return has_thread(box, "mcastrecv"); }, 60s)) << box.output();

    // The state of a busy sending box (1920 x 1080) with control bytes in its name.
    const std::string name = "Hall\x1b[2J\r\nforged line";
    const std::string state = multicast_header(1) + std::string("\x01\0\0\0", 4) + be32(1920) + be32(1080) +
                              std::string(4, '\0') + name + std::string(60 - name.size(), '\0');
    // Then each datagram the first slice (1400 bytes) of a new video frame of
    // 2097148 bytes, the largest (1498 slices): the frame number at byte 16.
    const std::string media = multicast_header(2) + std::string("\xfe\xc0\x02\x00", 4) + be32(0) + be16(0) +
                              be16(1498) + be16(1400) + be32(2097148) + std::string(1400, 'v');
    const long long cpu_before = thread_cpu_ns(box, "mcastrecv");
    ASSERT_GE(cpu_before, 0);
    // 3000 of them, a millisecond apart (the rate of a stream of 11 Mbit/s).
    const Clock::time_point started = Clock::now();
    ProgramRun flood = run_program(storm_command(box, {"udp", "--host", "224.0.8.8", "--port", "18000", "--bind",
                                                       "192.168.1.100", "--first", to_hex(state), "--rounds", "3000",
                                                       "--every", "1", "--count-at", "16", to_hex(media)}),
                                   120s);
    const Clock::duration flooded = Clock::now() - started;
    ASSERT_EQ(flood.status, 0) << flood.out << flood.err;
    EXPECT_EQ(report_number(storm_report(flood.out), "sent"), 3001) << flood.out;

    // Followed throughout: the box lets the sender go only once its last
    // datagram has been silent for 3 s, after everything was taken.
    const std::string out = box.output();
    EXPECT_NE(out.find("multicast: following 192.168.1.100:"), std::string::npos) << out;
    EXPECT_EQ(out.find(" silent"), std::string::npos) << out;
    ASSERT_TRUE(wait_until([&] { return box.output().find(" silent") != std::string::npos; }, 120s)) << box.output();
    const long long cpu = thread_cpu_ns(box, "mcastrecv") - cpu_before;
    const double share = static_cast<double>(cpu) / std::chrono::duration_cast<std::chrono::nanoseconds>(flooded).count();
    printf("receive thread: %.1f ms on a processor over %.1f s of datagrams (%.0f %%)\n", cpu / 1e6,
           std::chrono::duration<double>(flooded).count(), share * 100);
    // Zeroing 2 MiB for each took the whole of a processor, and more.
    EXPECT_LT(share, 0.5);

    // The name as the log shows outside text: control bytes as \xHH.
    const std::string logged = box.output();
    EXPECT_NE(logged.find("\"Hall\\x1b[2J\\x0d\\x0aforged line\""), std::string::npos) << logged;
    EXPECT_EQ(logged.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(logged.find("\nforged line"), std::string::npos);
}

class UnicastStorms : public CastingStorms {
protected:
    static void share_screen(TestRoot& root, bool sending)
    {
        root.set_setting("multishow", "multishow_on", "1");
        root.set_setting("multishow", "multishow_type", "1");
        root.set_setting("multishow", "multishow_mode", sending ? "1" : "0");
    }
};

TEST_F(UnicastStorms, BoxesThatNeverAnswerAreLetGoAndARealOneIsServed)
{
    // A on its own access point's address, B on that network, as they meet.
    BoxLink link("192.168.118.1/24", "192.168.118.20/24");
    std::string why;
    ASSERT_TRUE(link.ready(&why)) << why;
    TestRoot root_a, root_b;
    share_screen(root_a, true);
    share_screen(root_b, false);
    NamespaceOptions options_a;
    options_a.links = {};
    options_a.network_of = link.holder(0);
    BoxProcess a(root_a, options_a);
    ASSERT_TRUE(wait_until([&] { return has_thread(a, "ucastlisten"); }, 60s)) << a.output();

    // Four "boxes" on A's own loopback addresses invite A, take its
    // connection and say nothing, not even to the greeting.
    Program silent(storm_command(a, {"invite", "--host", "127.0.0.1", "--port", "18001", "--conns", "4", "--bind",
                                     "127.0.0.2", "--hold", "150"}));
    const auto connected_to_silent = [&] {
        const std::string out = a.output();
        return count_of(out, "unicast: connected to 127.0.0.");
    };
    ASSERT_TRUE(wait_until([&] { return connected_to_silent() == 4; }, 30s)) << a.output();

    // B invites A once a second from its start: it gets the first free place
    // (while the silent ones would hold theirs for minutes).
    NamespaceOptions options_b;
    options_b.links = {};
    options_b.network_of = link.holder(1);
    BoxProcess b(root_b, options_b);
    ASSERT_TRUE(wait_until([&] { return a.output().find("unicast: connected to 192.168.118.20:") != std::string::npos; },
                           75s))
        << a.output() << "\n--- B ---\n" << b.output();
    // B knows A as another box sending over TCP.
    EXPECT_TRUE(wait_until([&] { return b.output().find(" is multishow uni") != std::string::npos; }, 60s))
        << b.output();

    ASSERT_EQ(silent.wait(60s), 0) << silent.err();
    auto report = storm_report(silent.out());
    EXPECT_EQ(report_number(report, "connected"), 4) << silent.out();
    EXPECT_EQ(report_number(report, "closed"), 4) << silent.out();
    // Not before they had had their 10 s to answer the greeting.
    EXPECT_GE(report_number(report, "first_close_ms"), 10000) << silent.out();
    EXPECT_NE(a.output().find(" did not answer the greeting"), std::string::npos) << a.output();
}

} // namespace
