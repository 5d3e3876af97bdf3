#include <gtest/gtest.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fec/fec_encoder.h"
#include "fec/fec_receiver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the frame callbacks and the log hook were given.
std::mutex g_lock;
std::map<int, std::vector<Bytes>> g_frames; // by receiver index
std::vector<std::string> g_log;

void on_frame(int index, unsigned char* data, int len)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_frames[index].emplace_back(data, data + len);
}

void on_log(int level, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.push_back(std::to_string(level) + " " + line);
}

Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

class FecTest : public ::testing::Test {
protected:
    static constexpr int kIndex = 3;
    void SetUp() override
    {
        g_frames.clear();
        g_log.clear();
        FecReceiverSetLogCallback(on_log);
        ASSERT_EQ(FecSetOnFrameCallback(kIndex, on_frame), 0);
        ASSERT_EQ(FecReceiverInit(kIndex, kFecKindVideo), 0);
    }
    void TearDown() override
    {
        FecReceiverUninit(kIndex);
        FecReceiverSetLogCallback(nullptr);
    }
    // The datagrams of one frame.
    std::vector<Bytes> slices(FecEncoder& enc, const Bytes& frame)
    {
        std::vector<Bytes> out;
        enc.encode(frame.data(), frame.size(), [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
        return out;
    }
    int write(Bytes datagram, int index = kIndex)
    {
        return FecReceiverWriteSlice(index, datagram.data(), static_cast<int>(datagram.size()));
    }
    std::vector<Bytes> delivered(int index = kIndex)
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_frames[index];
    }
    FecReceiverStats stats()
    {
        FecReceiverStats s{};
        EXPECT_EQ(FecReceiverGetStats(kIndex, &s), 0);
        return s;
    }
};

// Frames of every size come back whole, with the receiver's index: one
// byte, exactly one slice, one byte more, many slices, the largest frame.
TEST_F(FecTest, FramesOfEverySizeComeBackWhole)
{
    FecEncoder enc(kFecKindVideo, 1000);
    std::vector<Bytes> sent;
    for (size_t size : {size_t{1}, size_t{1000}, size_t{1001}, size_t{123457}, size_t{kFecMaxFrame}}) {
        sent.push_back(random_bytes(size, static_cast<uint32_t>(size)));
        std::vector<Bytes> datagrams = slices(enc, sent.back());
        EXPECT_EQ(datagrams.size(), (size + 999) / 1000 + 1);
        for (const Bytes& d : datagrams) ASSERT_EQ(write(d), 0);
    }
    EXPECT_EQ(delivered(), sent);
    EXPECT_EQ(stats().frames, sent.size());
    EXPECT_EQ(stats().rebuilt, 0u);
}

// Any one slice lost (first, middle, last data slice or the parity slice) is
// rebuilt; two lost drop the frame once the next one is whole, and the
// stream goes on. Slices may come in any order.
TEST_F(FecTest, OneLostSliceIsRebuiltTwoDropTheFrame)
{
    struct Case {
        const char* name;
        std::vector<int> lost; // slice indexes; -1 the parity slice
        bool rebuilt;
    };
    const Case cases[] = {
        {"nothing lost", {}, false},       {"first lost", {0}, true},   {"middle lost", {2}, true},
        {"last lost", {4}, true},          {"parity lost", {-1}, false}, {"two lost", {1, 3}, false},
        {"one and parity lost", {0, -1}, false},
    };
    FecEncoder enc(kFecKindVideo, 500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_frames.clear();
        FecReceiverStats before = stats();
        Bytes frame = random_bytes(2300, 7), next = random_bytes(900, 8); // five slices, then two
        std::vector<Bytes> datagrams = slices(enc, frame);
        ASSERT_EQ(datagrams.size(), 6u);
        for (int lost : c.lost) datagrams[lost < 0 ? 5 : lost].clear();
        std::reverse(datagrams.begin(), datagrams.end() - 1); // data slices backwards, parity last
        for (const Bytes& d : datagrams) {
            if (!d.empty()) {
                EXPECT_EQ(write(d), 0);
            }
        }
        for (const Bytes& d : slices(enc, next)) EXPECT_EQ(write(d), 0);

        bool whole = c.lost.size() <= 1;
        std::vector<Bytes> want = whole ? std::vector<Bytes>{frame, next} : std::vector<Bytes>{next};
        EXPECT_EQ(delivered(), want);
        FecReceiverStats after = stats();
        EXPECT_EQ(after.rebuilt - before.rebuilt, c.rebuilt ? 1u : 0u);
        EXPECT_EQ(after.dropped - before.dropped, whole ? 0u : 1u);
    }
    // The first drop was logged through the hook.
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("dropped, 2 of 5 slices missing"), std::string::npos) << g_log[0];
}

// A frame is built in the bytes a frame given up held: a short last slice
// there is padded with zeros again, so that a slice lost before it is
// rebuilt right (the parity is over slices padded with zeros).
TEST_F(FecTest, ALostSliceIsRebuiltRightInTheBytesOfAFrameGivenUp)
{
    FecEncoder enc(kFecKindVideo, 500);
    const Bytes large = random_bytes(5000, 21), small = random_bytes(900, 22), frame = random_bytes(2300, 23);
    std::vector<Bytes> dl = slices(enc, large), ds = slices(enc, small), df = slices(enc, frame);
    ASSERT_EQ(dl.size(), 11u);
    ASSERT_EQ(df.size(), 6u);
    // The large frame lacks two slices; the small one after it is whole and
    // gives it up.
    for (size_t i = 2; i < dl.size(); ++i) ASSERT_EQ(write(dl[i]), 0);
    for (const Bytes& d : ds) ASSERT_EQ(write(d), 0);
    // Then the frame of five slices, the last of 300 bytes, without its
    // second slice.
    for (size_t i = 0; i < df.size(); ++i) {
        if (i != 1) {
            ASSERT_EQ(write(df[i]), 0);
        }
    }
    EXPECT_EQ(delivered(), (std::vector<Bytes>{small, frame}));
    EXPECT_EQ(stats().rebuilt, 1u);
    EXPECT_EQ(stats().dropped, 1u);
}

// Frames are handed on in order, each once: a later frame finished first
// gives up the earlier one, late and repeated slices change nothing, and a
// sender that starts its numbering over is followed.
TEST_F(FecTest, OrderDuplicatesAndRestart)
{
    FecEncoder enc(kFecKindVideo, 100, 5000);
    Bytes a = random_bytes(250, 1), b = random_bytes(250, 2), c = random_bytes(250, 3);
    std::vector<Bytes> da = slices(enc, a), db = slices(enc, b), dc = slices(enc, c);
    ASSERT_EQ(write(da[0]), 0); // a stays incomplete
    for (const Bytes& d : db) ASSERT_EQ(write(d), 0);
    for (const Bytes& d : db) ASSERT_EQ(write(d), 0); // repeated
    for (const Bytes& d : da) ASSERT_EQ(write(d), 0); // late: a is given up already
    for (const Bytes& d : dc) ASSERT_EQ(write(d), 0);
    EXPECT_EQ(delivered(), (std::vector<Bytes>{b, c}));
    EXPECT_EQ(stats().dropped, 1u);

    FecEncoder restarted(kFecKindVideo, 100, 0);
    Bytes d = random_bytes(10, 4);
    for (const Bytes& s : slices(restarted, d)) ASSERT_EQ(write(s), 0);
    EXPECT_EQ(delivered(), (std::vector<Bytes>{b, c, d}));
}

// The encoder's numbers wrap; the receiver follows them across the wrap.
TEST_F(FecTest, FrameNumbersWrap)
{
    FecEncoder enc(kFecKindVideo, 64, 0xFFFFFFFE);
    std::vector<Bytes> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(random_bytes(100, static_cast<uint32_t>(i)));
        for (const Bytes& d : slices(enc, sent.back())) ASSERT_EQ(write(d), 0);
    }
    EXPECT_EQ(delivered(), sent);
}

// Malformed datagrams are refused whole: nothing is delivered, nothing read
// past the datagram (AddressSanitizer), and the stream goes on.
TEST_F(FecTest, MalformedDatagramsAreRefused)
{
    FecEncoder enc(kFecKindVideo, 100);
    Bytes frame = random_bytes(250, 9);
    std::vector<Bytes> good = slices(enc, frame); // data 0, 1, 2, parity
    auto with = [&](size_t offset, std::vector<uint8_t> bytes, const Bytes& base) {
        Bytes d = base;
        std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<long>(offset));
        return d;
    };
    FecEncoder audio_enc(kFecKindAudio, 100);
    Bytes audio = random_bytes(50, 1);
    std::vector<Bytes> audio_slices = slices(audio_enc, audio);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"header cut short", Bytes(good[0].begin(), good[0].begin() + 17)},
        {"payload cut short", Bytes(good[0].begin(), good[0].end() - 1)},
        {"payload too long", [&] {
             Bytes d = good[0];
             d.push_back(0);
             return d;
         }()},
        {"bad magic", with(0, {0xFE, 0xC1}, good[0])},
        {"no slices", with(10, {0, 0}, good[0])},
        {"slice size 0", with(12, {0, 0}, good[0])},
        {"length 0", with(14, {0, 0, 0, 0}, good[0])},
        {"length beyond the slices", with(14, {0, 0, 1, 45}, good[0])},
        {"length short of the slices", with(14, {0, 0, 0, 200}, good[0])},
        {"length beyond the largest frame", with(14, {0, 0x20, 0, 1}, good[0])},
        {"index past the count", with(8, {0, 3}, good[0])},
        {"parity at a data index", with(3, {1}, good[0])},
        {"audio datagram on a video receiver", audio_slices[0]},
    };
    for (const auto& [name, datagram] : cases) {
        SCOPED_TRACE(name);
        // Each in a buffer of its own size, so that any read past it is caught.
        auto* copy = new unsigned char[datagram.size() + (datagram.empty() ? 1 : 0)];
        std::copy(datagram.begin(), datagram.end(), copy);
        EXPECT_EQ(FecReceiverWriteSlice(kIndex, copy, static_cast<int>(datagram.size())), -1);
        delete[] copy;
    }
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(stats().malformed, std::size(cases) - 1); // the empty one is refused before counting
    for (const Bytes& d : good) EXPECT_EQ(write(d), 0);
    EXPECT_EQ(delivered(), std::vector<Bytes>{frame});
}

// The calls refuse indexes out of range and receivers not set up; once
// released, a receiver delivers nothing.
TEST_F(FecTest, SetUpAndRelease)
{
    FecEncoder enc(kFecKindAudio, 480);
    Bytes pcm = random_bytes(960, 5); // one block of mono audio
    std::vector<Bytes> datagrams = slices(enc, pcm);
    EXPECT_EQ(FecReceiverInit(kFecMaxReceivers, kFecKindAudio), -1);
    EXPECT_EQ(FecReceiverInit(-1, kFecKindAudio), -1);
    EXPECT_EQ(FecReceiverInit(9, 3), -1);
    EXPECT_EQ(write(datagrams[0], kFecMaxReceivers), -1);
    EXPECT_EQ(write(datagrams[0], 9), -1); // not set up

    ASSERT_EQ(FecSetOnFrameCallback(9, on_frame), 0);
    ASSERT_EQ(FecReceiverInit(9, kFecKindAudio), 0);
    for (const Bytes& d : datagrams) EXPECT_EQ(write(d, 9), 0);
    EXPECT_EQ(delivered(9), std::vector<Bytes>{pcm});
    ASSERT_EQ(FecReceiverUninit(9), 0);
    for (const Bytes& d : slices(enc, pcm)) EXPECT_EQ(write(d, 9), -1);
    EXPECT_EQ(delivered(9).size(), 1u);
}

// Receivers of different channels are written from their own threads at
// once (the program has one writer a receiver, but receivers are shared
// globals).
TEST_F(FecTest, ReceiversOfTwoChannelsAtOnce)
{
    ASSERT_EQ(FecSetOnFrameCallback(4, on_frame), 0);
    ASSERT_EQ(FecReceiverInit(4, kFecKindVideo), 0);
    auto sender = [&](int index, uint32_t seed) {
        FecEncoder enc(kFecKindVideo, 200);
        for (int i = 0; i < 50; ++i) {
            Bytes f = random_bytes(1000 + static_cast<size_t>(i), seed + static_cast<uint32_t>(i));
            enc.encode(f.data(), f.size(), [&](const uint8_t* d, size_t n) {
                Bytes copy(d, d + n);
                FecReceiverWriteSlice(index, copy.data(), static_cast<int>(copy.size()));
            });
        }
    };
    std::thread one(sender, kIndex, 100), two(sender, 4, 200);
    one.join();
    two.join();
    EXPECT_EQ(delivered(kIndex).size(), 50u);
    EXPECT_EQ(delivered(4).size(), 50u);
    EXPECT_EQ(delivered(4)[7], random_bytes(1007, 207));
    FecReceiverUninit(4);
}

} // namespace
