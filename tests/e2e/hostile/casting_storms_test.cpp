// The boxes' own casting libraries under hostile peers. A sending box of the
// unicast kind is invited by four boxes that take the connection and never
// answer: they are let go, and a real receiving box invited then is served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

bool has_thread(const BoxProcess& box, const std::string& name)
{
    for (const std::string& t : box.thread_names())
        if (t == name) return true;
    return false;
}

class CastingStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("nsenter")) GTEST_SKIP() << "needs nsenter";
    }
};

// A suite of its own, so that it runs as a test of its own.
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
