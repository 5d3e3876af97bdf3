// Stream headers found in Annex-B buffers: the SPS and PPS bytes exactly,
// whatever the start codes, and nothing copied past a capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sharing/h264_headers.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Ten bytes that the tests expect to be copied whole into the SPS store.
const Bytes kSps = {0x67, 0x64, 0x00, 0x29, 0xac, 0x2b, 0x40, 0x3c, 0x01, 0x13};
// Four bytes expected in the PPS store.
const Bytes kPps = {0x68, 0xee, 0x3c, 0xb0};
// Units that must never be taken for either header.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x03};
// The two start-code lengths the search must accept.
const Bytes kCode4 = {0, 0, 0, 1};
const Bytes kCode3 = {0, 0, 1};

// Concatenates the parts in order, so a test reads as a list of start codes and units.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Case {
    const char* name;
    Bytes buffer;
    bool found;
    // The store contents expected after the call, checked even when the call returns false.
    Bytes sps, pps; // what the store holds afterwards
};

TEST(ExtractSpsPps, FindsTheHeadersWhateverTheStartCodes)
{
    // A PPS alone is stored but the call still returns false, so true means both headers are held.
    // A start code with nothing after it stores nothing for that header.
    const std::vector<Case> cases = {
        {"four-byte codes before an IDR", join({kCode4, kSps, kCode4, kPps, kCode4, kIdr}), true, kSps, kPps},
        {"three-byte codes", join({kCode3, kSps, kCode3, kPps, kCode3, kIdr}), true, kSps, kPps},
        {"mixed, headers only", join({kCode4, kSps, kCode3, kPps}), true, kSps, kPps},
        {"PPS first", join({kCode3, kPps, kCode4, kSps}), true, kSps, kPps},
        {"no SPS", join({kCode4, kPps, kCode4, kSlice}), false, {}, kPps},
        {"a slice only", join({kCode4, kSlice}), false, {}, {}},
        {"start code at the very end", join({kCode4, kSps, kCode4}), false, kSps, {}},
        {"nothing but zeros", Bytes(16, 0), false, {}, {}},
        {"shorter than four bytes", {0, 0, 1}, false, {}, {}},
    };
    for (const Case& c : cases) {
        // Fresh stores and lengths for each case, so nothing carries over from the case before.
        unsigned char sps[256] = {}, pps[128] = {};
        int sps_len = 0, pps_len = 0;
        EXPECT_EQ(ExtractSpsPps(c.buffer.data(), static_cast<int>(c.buffer.size()), sps, 256, sps_len, pps, 128,
                                pps_len),
                  c.found)
            << c.name;
        EXPECT_EQ(Bytes(sps, sps + sps_len), c.sps) << c.name;
        EXPECT_EQ(Bytes(pps, pps + pps_len), c.pps) << c.name;
    }
}

// The stores keep their contents across calls. The SPS from the first buffer and the PPS from the
// second add up, and true comes only on the call that completes the pair.
TEST(ExtractSpsPps, HeadersOfTwoBuffersAddUpAndANullBufferFindsNothing)
{
    unsigned char sps[256] = {}, pps[128] = {};
    int sps_len = 0, pps_len = 0;
    // A null buffer with a nonzero length returns false and leaves both lengths at 0.
    EXPECT_FALSE(ExtractSpsPps(nullptr, 100, sps, 256, sps_len, pps, 128, pps_len));
    const Bytes first = join({kCode4, kSps, kCode4, kSlice});
    const Bytes second = join({kCode4, kPps, kCode4, kSlice});
    EXPECT_FALSE(ExtractSpsPps(first.data(), static_cast<int>(first.size()), sps, 256, sps_len, pps, 128, pps_len));
    EXPECT_TRUE(ExtractSpsPps(second.data(), static_cast<int>(second.size()), sps, 256, sps_len, pps, 128, pps_len));
    EXPECT_EQ(Bytes(sps, sps + sps_len), kSps);
    EXPECT_EQ(Bytes(pps, pps + pps_len), kPps);
}

TEST(ExtractSpsPps, AHeaderLongerThanItsCapacityIsRefusedAndNothingIsWrittenPastIt)
{
    // Guard bytes after each capacity: a copy past it would change them.
    unsigned char sps[10 + 4], pps[3 + 4];
    // 0xAA marks every byte, including the four past each capacity, so any write beyond it shows
    // up.
    memset(sps, 0xAA, sizeof(sps));
    memset(pps, 0xAA, sizeof(pps));
    int sps_len = 0, pps_len = 0;
    const Bytes long_sps = join({kCode4, kSps, {0x11}, kCode4, kPps}); // 11-byte SPS
    // The 11-byte SPS exceeds capacity 10: it is refused, sps_len stays 0 and all 14 bytes keep
    // 0xAA.
    EXPECT_FALSE(ExtractSpsPps(long_sps.data(), static_cast<int>(long_sps.size()), sps, 10, sps_len, pps, 4, pps_len));
    EXPECT_EQ(sps_len, 0);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(sps[i], 0xAA) << i;

    const Bytes fits_sps = join({kCode4, kSps, kCode4, kPps}); // 4-byte PPS into 3
    // The SPS fits and is stored, but the 4-byte PPS exceeds capacity 3, so the call returns false
    // with pps_len 0 and all 7 bytes unchanged.
    EXPECT_FALSE(ExtractSpsPps(fits_sps.data(), static_cast<int>(fits_sps.size()), sps, 10, sps_len, pps, 3, pps_len));
    EXPECT_EQ(Bytes(sps, sps + sps_len), kSps);
    EXPECT_EQ(pps_len, 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(pps[i], 0xAA) << i;
}

} // namespace
