// Sound on the box's one window: three senders start their video and sound
// at once, each from an address of its own, and the one left on screen owns
// the audio without ever being told to stop it.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/text_match.h"
#include "e2e/msgsrv/sender_peer.h"
#include "e2e/web/web_page.h"

using namespace e2e;

namespace {

const std::string kVideoStop = "recv 0000000114";
const std::string kAudioStop = "recv 0000000116";

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The moderator list's flags of the sender named `name`: "video audio" as
// "true"/"false" each, empty when it is not listed.
std::string moderator_flags(const std::string& list, const std::string& name)
{
    const std::vector<std::string> m = text_match::search(
        list, "\"conn_name\":\\s*\"" + name + "\",\\s*\"play_video\":\\s*\"(\\w+)\",\\s*\"play_audio\":\\s*\"(\\w+)\"");
    return m.empty() ? "" : m[1] + " " + m[2];
}

} // namespace

// While the box ends the two it displaced, the winner's sound waits on the
// audio port, and its first second comes at once (as a sender's sound does
// that waited for the box to take it).
TEST(CastAudio, TheSenderLeftOnTheOneWindowOwnsTheSoundItSentWithItsStart)
{
    std::string why;
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    if (!have_ffmpeg() || !installed("curl")) GTEST_SKIP() << "ffmpeg or curl is not installed";
    TempDir dir;
    const std::string clip = dir.path() + "/clip.h264", tone = dir.path() + "/tone.pcm";
    ASSERT_TRUE(make_stream(clip, "h264", "testsrc2=s=320x180:r=10", 40, 10));
    ProgramRun made = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100", "-t", "4", "-ac", "2", "-f", "s16le",
                                   "-acodec", "pcm_s16le", tone});
    ASSERT_EQ(made.status, 0) << made.err;

    TestRoot root;
    root.set_setting("multiscreen", "screen_mode", "0");
    root.set_setting("multiscreen", "screen_lock", "0");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    const std::array<std::string, 3> names = {"race-a", "race-b", "race-c"};
    std::vector<std::unique_ptr<Program>> senders;
    for (size_t i = 0; i < names.size(); ++i) {
        senders.push_back(std::make_unique<Program>(sender_command(
            box, {"--bind", "127.0.0." + std::to_string(i + 2), "--name", names[i], "--cap", "3,1,7", "--heartbeat",
                  "2", "--fps", "10", "--video", clip, "--audio", tone, "--audio-lead", "1", "hello", "vstart",
                  "astart", "media", "elapsed", "idle:300"})));
        ASSERT_TRUE(senders.back()->started());
    }
    auto outputs = [&] {
        std::string all;
        for (size_t i = 0; i < names.size(); ++i) all += names[i] + ":\n" + senders[i]->out() + senders[i]->err();
        return all;
    };

    // Each start ends the one shown before it: two are told to stop their
    // video, the third is the winner.
    ASSERT_TRUE(wait_until(
        [&] {
            size_t ended = 0;
            for (const auto& s : senders) ended += s->out().find(kVideoStop) != std::string::npos;
            return ended == 2;
        },
        std::chrono::seconds(60)))
        << outputs() << box.output();
    size_t winner = 0;
    while (winner < senders.size() && senders[winner]->out().find(kVideoStop) != std::string::npos) ++winner;
    ASSERT_LT(winner, senders.size());
    Program& w = *senders[winner];

    // All of its sound has gone out, and the moderator list shows it as the
    // one sender playing video and audio.
    ASSERT_TRUE(wait_until([&] { return w.out().find("elapsed_ms=") != std::string::npos || !w.running(); },
                           std::chrono::seconds(60)))
        << outputs() << box.output();
    ASSERT_TRUE(wait_until([&] { return page_served(box); }, std::chrono::seconds(60))) << box.output();
    const std::string cookie = page_login(box, "admin", "admin");
    ASSERT_FALSE(cookie.empty()) << box.output();
    std::string list;
    EXPECT_TRUE(wait_until(
        [&] {
            list = page_curl(box, {"-b", cookie, page_url("/do?section=compere_mode&action=read")});
            return moderator_flags(list, names[winner]) == "true true";
        },
        std::chrono::seconds(30)))
        << list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i == winner) continue;
        EXPECT_EQ(moderator_flags(list, names[i]), "false false") << list;
    }

    const std::string got = w.out();
    EXPECT_EQ(count_of(got, kAudioStop), 0u) << names[winner] << ", left on screen, was told to stop its audio "
                                             << count_of(got, kAudioStop) << " times\n"
                                             << got << box.output();
    EXPECT_TRUE(w.running()) << outputs();
}
