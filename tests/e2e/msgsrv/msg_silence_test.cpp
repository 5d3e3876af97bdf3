// The silence rule end to end: a sender that stops sending is closed
// after more than nine seconds (the check runs every six); one that never
// sends is closed by the first check a second or more after it connected;
// one that sends a heartbeat every five seconds stays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sender_peer.h"

using namespace e2e;

namespace {

// Seconds from "closed after S s".
double closed_after(const std::string& out)
{
    size_t at = out.find("closed after ");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 13);
}

TEST(MsgSilence, QuietSenderIsClosedMuteOneSoonerHeartbeatsKeepOneOpen)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    Program keeping(sender_command(box, {"--heartbeat", "5", "greet", "recv:1", "idle:25"}));
    // Connects and says nothing: closed by the first check a second or more
    // later, so within seven seconds (a loaded machine may add a little).
    Program mute(sender_command(box, {"wait-close:60"}));
    // Its greeting is its last frame: no close before nine seconds have
    // passed, and one by the second check after that at the latest
    // (16 s; more allowed for a loaded machine).
    ProgramRun quiet = run_sender(box, {"greet", "recv:1", "wait-close:60"}, std::chrono::seconds(90));
    ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    // The figure is rounded to a tenth: just over nine reads as 9.0.
    const double seconds = closed_after(quiet.out);
    EXPECT_GE(seconds, 9.0) << quiet.out;
    EXPECT_LT(seconds, 30.0) << quiet.out;

    ASSERT_EQ(mute.wait(std::chrono::seconds(90)), 0) << mute.out() << mute.err();
    const double mute_seconds = closed_after(mute.out());
    EXPECT_GE(mute_seconds, 1.0) << mute.out();
    EXPECT_LT(mute_seconds, 9.0) << mute.out();

    ASSERT_EQ(keeping.wait(std::chrono::seconds(90)), 0) << keeping.out() << keeping.err();
    EXPECT_NE(keeping.out().find("open after 25 s"), std::string::npos) << keeping.out();
    // Five heartbeats echoed besides the greeting reply.
    EXPECT_GE(received(keeping.out()).size(), 5u) << keeping.out();
}

} // namespace
