// The HDMI input's sample-rate converter: 48 and 32 kHz sound becomes
// 44.1 kHz at the same pitch and length, 480 sample frames at a time, and a
// call never writes past the room it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture/resampler.h"

namespace {

// Upward zero crossings of the left channel a second at `rate`.
double frequency(const std::vector<int16_t>& stereo, double rate)
{
    int rises = 0;
    for (size_t i = 2; i < stereo.size(); i += 2) rises += stereo[i - 2] < 0 && stereo[i] >= 0;
    return rises * rate / double(stereo.size() / 2);
}

class Resampler : public ::testing::TestWithParam<int> {};

TEST_P(Resampler, ASecondOfToneKeepsItsLengthAndPitch)
{
    const int rate = GetParam();
    Qd_Resampler* r = Qd_Resampler_Create(rate, 44100, 2);
    ASSERT_NE(r, nullptr);
    std::vector<int16_t> out;
    std::vector<int16_t> block(960);
    for (int b = 0; b < rate / 480; ++b) {
        for (int i = 0; i < 480; ++i) {
            const double t = double(b * 480 + i) / rate;
            block[2 * i] = block[2 * i + 1] = int16_t(std::lround(10000 * std::sin(2 * M_PI * 1000 * t)));
        }
        const int room = Qd_Resampler_GetMaxOutputNum(r, 480);
        ASSERT_GT(room, 0);
        std::vector<int16_t> converted(size_t(room) * 2);
        int64_t pts = -1;
        const int bytes = Qd_Resampler_Process(r, reinterpret_cast<const uint8_t*>(block.data()),
                                               int64_t(b) * 480 * 1000000 / rate, 480,
                                               reinterpret_cast<uint8_t*>(converted.data()), room, &pts);
        ASSERT_GT(bytes, 0);
        ASSERT_EQ(bytes % 4, 0);
        ASSERT_GE(pts, 0);
        out.insert(out.end(), converted.begin(), converted.begin() + bytes / 2);
    }
    // As long out as in (less what the filter still holds).
    const double fed = double(rate / 480 * 480);
    EXPECT_NEAR(double(out.size() / 2), fed * 44100.0 / rate, 100.0);
    EXPECT_NEAR(frequency(out, 44100), 1000.0, 3.0);
    Qd_Resampler_Destroy(r);
}

INSTANTIATE_TEST_SUITE_P(Rates, Resampler, ::testing::Values(48000, 32000));

TEST(ResamplerLimits, NeverWritesPastItsRoomAndRefusesWhatItCannotConvert)
{
    Qd_Resampler* r = Qd_Resampler_Create(32000, 44100, 2);
    ASSERT_NE(r, nullptr);
    std::vector<int16_t> in(960, 1000);
    std::vector<uint8_t> out(4 * 16 + 8, 0xAB);
    int64_t pts = 0;
    // Room for 10 sample frames: 40 bytes and not one more.
    EXPECT_EQ(Qd_Resampler_Process(r, reinterpret_cast<const uint8_t*>(in.data()), 0, 480, out.data(), 10, &pts), 40);
    for (size_t i = 40; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAB) << i;
    EXPECT_EQ(Qd_Resampler_Process(r, reinterpret_cast<const uint8_t*>(in.data()), 0, 480, out.data(), 0, &pts), -1);
    Qd_Resampler_Destroy(r);

    EXPECT_EQ(Qd_Resampler_Create(0, 44100, 2), nullptr); // a code the chip should not give
    EXPECT_EQ(Qd_Resampler_Create(48000, 44100, 0), nullptr);
    EXPECT_EQ(Qd_Resampler_GetMaxOutputNum(nullptr, 480), -1);
    Qd_Resampler_Destroy(nullptr);
}

} // namespace
