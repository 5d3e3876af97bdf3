#include "protocol/crc32.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const std::string kCheck = "123456789";

TEST(Crc32, CheckValues)
{
    crc32_lsb_init();
    crc32_msb_init();
    EXPECT_EQ(0xCBF43926u, crc32_lsb(0xFFFFFFFFu, kCheck.data(), kCheck.size()));
    EXPECT_EQ(0xCBF43926u, crc32(0xFFFFFFFFu, kCheck.data(), kCheck.size()) ^ 0xFFFFFFFFu);
    EXPECT_EQ(0x0376E6E7u, crc32_msb(0xFFFFFFFFu, kCheck.data(), kCheck.size())); // CRC-32/MPEG-2
    EXPECT_EQ(0xFFFFFFFFu, crc32_msb(0xFFFFFFFFu, "", 0));
}

TEST(Crc32, RunsOverPieces)
{
    const char* a = kCheck.data();
    const char* b = a + 4;
    EXPECT_EQ(crc32(0xFFFFFFFFu, a, 9), crc32(crc32(0xFFFFFFFFu, a, 4), b, 5));
    EXPECT_EQ(crc32_msb(0xFFFFFFFFu, a, 9), crc32_msb(crc32_msb(0xFFFFFFFFu, a, 4), b, 5));
    // crc32_lsb inverts its result, so a running value is inverted back.
    EXPECT_EQ(crc32_lsb(0xFFFFFFFFu, a, 9), crc32_lsb(~crc32_lsb(0xFFFFFFFFu, a, 4), b, 5));
}

// The PAT, PMT and SDT of an MPEG-TS file made by ffmpeg carry the MPEG-2 CRC
// of their section as its last four bytes.
TEST(Crc32, MatchesTheSectionsOfAnFfmpegTransportStream)
{
    const std::string ts = read_fixture("ffmpeg_h264_aac.ts");
    ASSERT_EQ(0u, ts.size() % 188);
    ASSERT_FALSE(ts.empty());
    int pmt_pid = -1;
    std::set<int> checked;
    for (size_t at = 0; at < ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
        ASSERT_EQ(0x47, p[0]);
        int pid = ((p[1] & 0x1F) << 8) | p[2];
        bool unit_start = p[1] & 0x40;
        if (!unit_start || (pid != 0 && pid != pmt_pid && pid != 0x11)) continue;
        size_t offset = 4;
        if (p[3] & 0x20) offset += 1 + p[4]; // adaptation field
        offset += 1 + p[offset];             // pointer field
        const uint8_t* section = p + offset;
        size_t length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
        ASSERT_LE(offset + length, 188u);
        uint32_t stored = (uint32_t(section[length - 4]) << 24) | (section[length - 3] << 16) |
                          (section[length - 2] << 8) | section[length - 1];
        EXPECT_EQ(stored, crc32_msb(0xFFFFFFFFu, section, length - 4)) << "pid " << pid;
        EXPECT_EQ(0u, crc32_msb(0xFFFFFFFFu, section, length)) << "pid " << pid;
        if (pid == 0) pmt_pid = ((section[10] & 0x1F) << 8) | section[11]; // first program's PMT
        checked.insert(section[0]);
    }
    EXPECT_EQ((std::set<int>{0x00, 0x02, 0x42}), checked); // PAT, PMT, SDT
}

} // namespace
