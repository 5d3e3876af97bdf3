// The libraries that write log lines of their own write them through the
// box's logger once start-up has routed them: as log lines, their control
// bytes escaped, each message at its own pace.
#include "startup/library_log_routes.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <string>

#include "common/log_capture.h"

namespace {

constexpr size_t kBurst = 40; // lines a place writes before it keeps to one a second

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(LibraryLogRoutes, FfmpegsMessagesAreLogLinesEachAtItsOwnPace)
{
    route_library_logs();
    LogCapture log;
    av_log_set_level(AV_LOG_INFO);
    const auto start = std::chrono::steady_clock::now();
    // A stream's bytes quoted in a message: a terminal's escape among them.
    for (int i = 0; i < 500; ++i) av_log(nullptr, AV_LOG_ERROR, "bad unit %d: %s\n", i, "\x1b[2Jname");
    av_log(nullptr, AV_LOG_WARNING, "another message\n");
    av_log(nullptr, AV_LOG_DEBUG, "below the level set\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = log.str();
    EXPECT_NE(text.find(" ERROR bad unit 0: \\x1b[2Jname - ffmpeg:"), std::string::npos) << text.substr(0, 2048);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const size_t written = count_of(text, "bad unit");
    EXPECT_GE(written, kBurst) << text.substr(0, 2048);
    EXPECT_LE(written, kBurst + 1 + static_cast<size_t>(seconds)) << text.substr(0, 2048);
    EXPECT_EQ(count_of(text, " WARN  another message - ffmpeg:"), 1u) << text.substr(0, 2048);
    EXPECT_EQ(text.find("below the level set"), std::string::npos);
}

TEST(LibraryLogRoutes, AlsasErrorsAreLogLines)
{
    route_library_logs();
    LogCapture log;
    snd_pcm_t* pcm = nullptr;
    ASSERT_LT(snd_pcm_open(&pcm, "no_such_pcm_here", SND_PCM_STREAM_PLAYBACK, 0), 0);
    const std::string text = log.str();
    EXPECT_NE(text.find(" ERROR ALSA lib "), std::string::npos) << text;
    EXPECT_NE(text.find("no_such_pcm_here"), std::string::npos) << text;
    EXPECT_NE(text.find(" - alsa:"), std::string::npos) << text;
}

} // namespace
