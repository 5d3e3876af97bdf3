// The program as this build made it (under ThreadSanitizer in the threaded
// build, AddressSanitizer and UndefinedBehaviorSanitizer in the other) starts,
// idles and stops on SIGTERM at different moments, and no sanitizer reports
// anything on the way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "box_harness.h"

using namespace e2e;

namespace {

// Only a box that never starts or never stops meets these: the waits end
// when it gets there or ends. A busy machine holds the ThreadSanitizer
// build back for tens of seconds on the way (the web server's threads
// alone take it seconds to start and as many to join at the stop).
constexpr auto kNeverStarts = 120s;
constexpr auto kNeverStops = 60s;

void expect_clean_stop(BoxProcess& box)
{
    int status = box.wait_exit(kNeverStops);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << box.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << box.output();
    EXPECT_EQ(sanitizer_report(box.output()), "") << box.output();
}

// SIGTERM during start-up: as soon as the box has blocked its signals (its
// first step, the signal thread not yet started) and a little later, while
// it starts its threads.
TEST(SanitizedProgram, StopsCleanlyOnSigtermEarlyInStartUp)
{
    for (auto delay : {0ms, 10ms, 25ms, 50ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms after the signals are blocked");
        TestRoot root;
        auto launched = std::chrono::steady_clock::now();
        BoxProcess box(root);
        ASSERT_TRUE(wait_until([&] { return box.blocks(SIGTERM); }, kNeverStarts)) << box.output();
        std::this_thread::sleep_for(delay);
        ASSERT_TRUE(box.signal(SIGTERM));
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
        std::cout << "SIGTERM " << after.count() << " ms after launch\n";
        expect_clean_stop(box);
    }
}

TEST(SanitizedProgram, StopsCleanlyOnSigtermAfterIdling)
{
    TestRoot root;
    BoxProcess box(root);
    // Start-up's last step restarts the publisher helper; the box then idles a while.
    ASSERT_TRUE(wait_until([&] { return root.ran("killall vq_publisher") || !box.running(); }, kNeverStarts))
        << box.output();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(box.running()) << box.output();
    ASSERT_TRUE(box.signal(SIGTERM));
    expect_clean_stop(box);
}

} // namespace
