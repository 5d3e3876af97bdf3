// Admission of senders end to end: the station limit, media ports in
// connect order with a freed port reused last, many short sessions that
// leave nothing behind, and the blue LED following the connected count.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sender_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const char* kRedLed = "/sys/class/leds/red_led/brightness";
const char* kBlue = "/sys/class/leds/blue_led/brightness";

// A sender that greets, prints its port and stays (heartbeats every 2 s).
class StayingSender {
public:
    StayingSender(const BoxProcess& box)
        : program_(sender_command(box, {"--heartbeat", "2", "greet", "recv:1", "idle:120"}))
    {
    }
    // Its greeting reply, once it came.
    std::string greeting()
    {
        std::string frame;
        wait_until([&] {
            std::vector<std::string> frames = received(program_.out());
            if (!frames.empty()) frame = frames[0];
            return !frame.empty() || !program_.running();
        }, std::chrono::seconds(20));
        return frame;
    }
    // The media port from the greeting reply (bytes 4..7 of the body).
    int port()
    {
        std::string frame = greeting();
        return frame.size() >= 24 ? std::stoi(frame.substr(16, 8), nullptr, 16) : -1;
    }
    bool running() const { return program_.running(); }

private:
    Program program_;
};

TEST(MsgAdmission, StationLimitRefusesTheSecondUntilTheFirstLeaves)
{
    TestRoot root;
    root.set_setting("mpp", "max_num_sta", "1");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    auto first = std::make_unique<StayingSender>(box);
    EXPECT_EQ(first->port(), 40000);
    // Closed at once, nothing sent to it.
    ProgramRun second = run_sender(box, {"greet", "wait-close:10"});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(received(second.out).empty()) << second.out;
    EXPECT_TRUE(first->running());

    first.reset(); // the first leaves
    ProgramRun third;
    ASSERT_TRUE(wait_until([&] {
        third = run_sender(box, {"greet", "recv:1"});
        return third.status == 0;
    }, std::chrono::seconds(20))) << third.out << third.err;
    EXPECT_EQ(received(third.out), std::vector<std::string>{"0000000c9900000000009c400000000c"});
}

TEST(MsgAdmission, PortsInConnectOrderAFreedPortReusedLast)
{
    TestRoot root;
    root.set_setting("mpp", "max_num_sta", "4");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    StayingSender a(box);
    EXPECT_EQ(a.port(), 40000);
    auto b = std::make_unique<StayingSender>(box);
    EXPECT_EQ(b->port(), 40001);
    StayingSender c(box);
    EXPECT_EQ(c.port(), 40002);
    b.reset();
    // 40003 was never used: it comes before the freed 40001. The sender
    // after a FEC greeting hears its port in the 17-byte reply.
    ProgramRun d;
    ASSERT_TRUE(wait_until([&] {
        d = run_sender(box, {"--fec", "--heartbeat", "2", "greet", "recv:1", "idle:4"});
        return !received(d.out).empty();
    }, std::chrono::seconds(20)));
    EXPECT_EQ(received(d.out)[0], "0000000d9900000000009c430000000cfe");
    // d has left again: 40001 then 40003 follow in the order they came back.
    StayingSender e(box);
    EXPECT_EQ(e.port(), 40001);
}

TEST(MsgAdmission, FiveHundredSessionsLeaveNothingBehind)
{
    TestRoot root;
    root.set_setting("mpp", "max_num_sta", "8");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    // Start-up opens descriptors until it is over, and a first session makes
    // whatever the box makes once; then the count is taken.
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    ASSERT_EQ(run_sender(box, {"greet", "recv:1"}).status, 0);
    int baseline = -1;
    ASSERT_TRUE(wait_until([&] {
        int now = box.open_descriptors();
        bool steady = now == baseline;
        baseline = now;
        return steady;
    }, std::chrono::seconds(20)));

    // Four at a time: with the closes the box has not yet seen, never more
    // than the limit of eight.
    ProgramRun load = run_sender(box, {"--sessions", "500", "--at-once", "4"}, std::chrono::seconds(200));
    ASSERT_EQ(load.status, 0) << load.out << load.err;
    EXPECT_NE(load.out.find("sessions=500 ok=500 refused=0 failed=0"), std::string::npos) << load.out;

    EXPECT_TRUE(wait_until([&] { return box.open_descriptors() == baseline; }, std::chrono::seconds(20)))
        << box.open_descriptors() << " descriptors, " << baseline << " before";
    // Every place and every port is free again: eight senders at once get
    // the eight ports, and a ninth is refused.
    std::vector<std::unique_ptr<StayingSender>> senders;
    std::set<int> ports;
    for (int i = 0; i < 8; ++i) {
        senders.push_back(std::make_unique<StayingSender>(box));
        ports.insert(senders.back()->port());
    }
    EXPECT_EQ(ports, (std::set<int>{40000, 40001, 40002, 40003, 40004, 40005, 40006, 40007}));
    ProgramRun ninth = run_sender(box, {"greet", "wait-close:10"});
    EXPECT_EQ(ninth.status, 0) << ninth.out << ninth.err;
    EXPECT_TRUE(received(ninth.out).empty()) << ninth.out;
}

// Whether the blue LED changes level `changes` times within `timeout`.
bool blue_changes(const TestRoot& root, int changes, std::chrono::milliseconds timeout)
{
    int seen = 0;
    std::string last = root.read(kBlue);
    return wait_until([&] {
        std::string now = root.read(kBlue);
        if (!now.empty() && now != last) {
            ++seen;
            last = now;
        }
        return seen >= changes;
    }, timeout);
}

// Whether the blue LED holds "1" for `span` without a break, within `timeout`.
// A blinking one is off for half of every second.
bool blue_steady_on(const TestRoot& root, std::chrono::milliseconds span, std::chrono::milliseconds timeout)
{
    std::chrono::steady_clock::time_point on_since{};
    return wait_until([&] {
        const auto now = std::chrono::steady_clock::now();
        if (root.read(kBlue) != "1") {
            on_since = {};
            return false;
        }
        if (on_since == std::chrono::steady_clock::time_point{}) on_since = now;
        return now - on_since >= span;
    }, timeout);
}

TEST(MsgAdmission, BlueLightIsSteadyWhileASenderIsConnectedAndBlinksWithoutOne)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(blue_changes(root, 2, 20s)) << "no blinking before any sender";

    auto sender = std::make_unique<StayingSender>(box);
    ASSERT_EQ(sender->port(), 40000);
    EXPECT_TRUE(blue_steady_on(root, 3s, 20s)) << box.output();
    EXPECT_EQ(root.read(kRedLed), "0");

    sender.reset(); // the last sender leaves
    EXPECT_TRUE(blue_changes(root, 2, 20s)) << "blue still steady after the sender left";
    EXPECT_EQ(root.read(kRedLed), "0");
}

} // namespace
