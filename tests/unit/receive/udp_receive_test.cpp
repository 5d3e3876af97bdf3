// The datagram handler of the receive server on datagrams made byte by byte
// in the test, each in a buffer of exactly its size (so that a read past it
// is caught under AddressSanitizer): plain RTP single units and fragments in
// both layouts, FEC, audio from owners and others, and malformed input.

#include <random>

#include "fec/fec_encoder.h"
#include "unit/receive/receive_fixture.h"

using receive_test::ipv4;
using receive_test::log_count;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rtp(uint8_t payload_type, bool marker, const Bytes& payload)
{
    Bytes d = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type), 0x12, 0x34, 0, 0, 0x0b, 0xb8,
               0xde, 0xad, 0xbe, 0xef};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A fragment as the box's senders send it: indicator (type 28), fragment
// header, then the piece.
Bytes fragment(uint8_t header, bool marker, const Bytes& piece, uint8_t payload_type = 96)
{
    Bytes payload = {0x7C, header};
    payload.insert(payload.end(), piece.begin(), piece.end());
    return rtp(payload_type, marker, payload);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string annexb(const std::string& rest) { return std::string("\0\0\0\1", 4) + rest; }

} // namespace

class UdpReceive : public ReceiveFixture {
protected:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        sender_ = sender(1);
        ctx_any_ = context(sender_);
    }
    // Hands a copy of the datagram, in a buffer of its exact size, to the
    // handler as channel ch from the sender's address.
    void deliver(const Bytes& datagram, int ch = 1, const char* from = "127.0.0.1")
    {
        deliver_to(datagram, ch, ctx_any_, from);
    }
    void deliver_to(const Bytes& datagram, int ch, const std::shared_ptr<evpp::Any>& ctx, const char* from)
    {
        auto exact = std::make_unique<uint8_t[]>(datagram.size() + (datagram.empty() ? 1 : 0));
        std::copy(datagram.begin(), datagram.end(), exact.get());
        receive_datagram(ch, exact.get(), static_cast<long>(datagram.size()), ctx, ipv4(from));
    }

    std::shared_ptr<CConnInfo> sender_;
    std::shared_ptr<evpp::Any> ctx_any_;
};

TEST_F(UdpReceive, SingleUnitOfPayloadType96IsQueuedAtOnceEvenWithoutMarker)
{
    deliver(rtp(96, false, text("\x65single unit")));
    std::vector<std::string> frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    // len - 8 bytes: the start code laid over the SSRC, then the payload.
    EXPECT_EQ(frames[0], annexb("\x65single unit"));
    EXPECT_EQ(sem_count(ctx_->ch_sem[1]), 1);
    EXPECT_EQ(counts().frames, 1u);
}

TEST_F(UdpReceive, FragmentsOfAnyPayloadTypeMakeOneFrameAtTheMarker)
{
    // The end bit alone does not finish a frame; the marker does.
    deliver(fragment(0x85, false, text("\x65" "AAAA"), 100));
    deliver(fragment(0x05, false, text("BBBB"), 100));
    deliver(fragment(0x45, false, text("CCCC"), 100));
    EXPECT_EQ(queue_size(1), 0u);
    deliver(fragment(0x05, true, text("DD"), 100));
    std::vector<std::string> frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], annexb("\x65" "AAAABBBBCCCCDD"));
    // The next frame starts afresh.
    deliver(fragment(0xC1, true, text("\x41" "p")));
    frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], annexb("\x41p"));
}

TEST_F(UdpReceive, StartFragmentLayouts)
{
    struct Case {
        const char* name;
        int multishow_on, multishow_type, multishow_mode;
        Bytes start; // fragment payload after the indicator 0x7C and header 0x85
        std::string frame;
    } cases[] = {
        // The senders' layout: the NAL header as sent, after the fragment headers.
        {"sender layout", 0, 0, 0, text("\x25xyz"), annexb("\x25xyz")},
        {"sender layout, multishow type 0", 1, 0, 0, text("\x25xyz"), annexb("\x25xyz")},
        {"sender layout, multishow sender", 1, 1, 1, text("\x25xyz"), annexb("\x25xyz")},
        // A unicast multishow receiver: the header is F/NRI of the indicator
        // (0x7C & 0xE0 = 0x60) with the type of the fragment header (5).
        {"standard layout", 1, 1, 0, text("xyz"), annexb("\x65xyz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->multishow_on = c.multishow_on;
        ctx_->multishow_type = c.multishow_type;
        ctx_->multishow_mode = c.multishow_mode;
        deliver(fragment(0x85, true, c.start));
        std::vector<std::string> frames = take_queue(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], c.frame);
    }
}

TEST_F(UdpReceive, FrameWhoseMarkerIsLostIsDroppedByTheNextStart)
{
    deliver(fragment(0x85, false, text("\x65lost")));
    deliver(fragment(0x05, false, text("-more")));
    deliver(fragment(0x81, true, text("\x41next")));
    std::vector<std::string> frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], annexb("\x41next"));
}

TEST_F(UdpReceive, ContinuationWithoutAStartIsNeverQueued)
{
    deliver(fragment(0x05, false, text("orphan")));
    deliver(fragment(0x45, true, text("orphan end")));
    EXPECT_EQ(queue_size(1), 0u);
    // Nor after a frame was finished, nor on another channel than its start.
    deliver(fragment(0xC5, true, text("\x65whole")));
    deliver(fragment(0x45, true, text("late")));
    deliver(fragment(0x85, false, text("\x65on one")));
    auto other = context(sender_);
    deliver_to(fragment(0x45, true, text("on two")), 2, other, "127.0.0.1");
    EXPECT_EQ(queue_size(2), 0u);
    std::vector<std::string> frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], annexb("\x65whole"));
    EXPECT_EQ(counts().orphans, 4u);
}

TEST_F(UdpReceive, FrameLargerThanTheReassemblyBufferIsDroppedWhole)
{
    const Bytes piece(1386, 0x5A);
    deliver(fragment(0x85, false, text("\x65")));
    size_t assembled = 5; // start code and NAL header
    while (assembled + piece.size() <= kFrameBufSize) {
        deliver(fragment(0x05, false, piece));
        assembled += piece.size();
    }
    // This piece would pass the end of the buffer: the frame goes, and so do
    // the fragments still coming for it.
    deliver(fragment(0x05, false, piece));
    deliver(fragment(0x45, true, piece));
    EXPECT_EQ(queue_size(1), 0u);
    EXPECT_EQ(counts().oversized, 1u);
    EXPECT_EQ(counts().orphans, 1u);

    // A frame that just fits is queued whole, byte for byte.
    deliver(fragment(0x85, false, text("\x65")));
    size_t filled = 5;
    while (filled + piece.size() <= kFrameBufSize) {
        deliver(fragment(0x05, filled + 2 * piece.size() > kFrameBufSize, piece));
        filled += piece.size();
    }
    std::vector<std::string> frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), filled);
    EXPECT_EQ(frames[0].substr(0, 5), annexb("\x65"));
    EXPECT_EQ(frames[0].find_first_not_of('\x5A', 5), std::string::npos);
}

TEST_F(UdpReceive, MalformedDatagramsAreDroppedWithoutReadingPastThem)
{
    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x80}},
        {"header cut short", Bytes(11, 0x80)},
        {"header only, type 96", rtp(96, true, {})},
        {"fragment indicator only", rtp(96, true, {0x7C})},
        {"fragment indicator only, no marker", rtp(96, false, {0x1C})},
        {"unknown payload type", rtp(33, true, text("\x65unit"))},
        {"audio payload type on video", rtp(97, true, text("\x65unit"))},
        {"orphan continuation", fragment(0x45, true, text("tail"))},
        {"orphan continuation, headers only", fragment(0x00, true, {})},
        {"start fragment larger than the reassembly buffer", fragment(0x85, true, Bytes(kFrameBufSize + 64, 0x65))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(c.datagram);
        EXPECT_EQ(queue_size(1), 0u);
    }
    ReceiveCounts seen = counts();
    EXPECT_EQ(seen.malformed, 7u);
    EXPECT_EQ(seen.unknown, 2u);
    EXPECT_EQ(seen.orphans, 2u);
    EXPECT_EQ(seen.frames, 0u);
}

TEST_F(UdpReceive, GarbageNeverBecomesAFrameWithoutItsStart)
{
    // Random bytes on the video channel, plain and FEC, and on the audio
    // channel, a third of them looking like fragments: whatever is queued
    // begins with a start code and fits the reassembly buffer, and the audio
    // buffer stays within its bound.
    std::mt19937 random(2024);
    sender_->audio_on = 1;
    size_t largest_audio = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes d(random() % 64 + (round % 10 == 0 ? 1500 : 0));
        for (uint8_t& b : d) b = static_cast<uint8_t>(random());
        if (d.size() > 13 && round % 3 == 0) d[12] = static_cast<uint8_t>((d[12] & 0xE0) | 28);
        sender_->fec_video = round % 7 == 0;
        sender_->fec_audio = round % 2 == 0;
        const bool audio = round % 5 == 0;
        if (audio && d.size() > 12) largest_audio = std::max(largest_audio, d.size() - 12);
        deliver(d, audio ? kChannels : 1);
        for (const std::string& frame : take_queue(1)) {
            ASSERT_GE(frame.size(), 4u);
            ASSERT_EQ(frame.substr(0, 4), annexb("")) << "round " << round;
        }
        ASSERT_LE(pcm().size(), kPcmHold + largest_audio);
    }
    ReceiveCounts seen = counts();
    EXPECT_GT(seen.frames, 0u);
    EXPECT_GT(seen.malformed, 0u);
    EXPECT_GT(seen.unknown, 0u);
    EXPECT_GT(seen.orphans, 0u);
}

TEST_F(UdpReceive, MediaFromAnotherAddressThanTheSendersIsDroppedAndCounted)
{
    sender_->audio_on = 1;
    deliver(rtp(96, true, text("\x65intruder")), 1, "127.0.0.2");
    deliver(rtp(97, false, Bytes(1920, 7)), kChannels, "10.0.0.1");
    EXPECT_EQ(queue_size(1), 0u);
    EXPECT_TRUE(pcm().empty());
    // A record without a connection address takes nothing.
    auto unknown = sender(1);
    unknown->peer_ip = 0;
    deliver_to(rtp(96, true, text("\x65no peer")), 1, context(unknown), "0.0.0.0");
    EXPECT_EQ(queue_size(1), 0u);
    EXPECT_EQ(counts().foreign, 3u);
    // The sender itself still gets through.
    deliver(rtp(96, true, text("\x65own")));
    EXPECT_EQ(take_queue(1).size(), 1u);
}

TEST_F(UdpReceive, DatagramWithoutASourceRebindsTheAudioChannel)
{
    int rebinds = 0;
    receive_hooks().rebind_audio = [&] { ++rebinds; };
    deliver_to(rtp(96, true, text("\x65x")), 2, std::make_shared<evpp::Any>(std::shared_ptr<CConnInfo>()),
               "127.0.0.1");
    deliver_to(rtp(96, true, text("\x65x")), 3, std::make_shared<evpp::Any>(std::string("not a source")),
               "127.0.0.1");
    EXPECT_EQ(rebinds, 2);
    EXPECT_EQ(log_count("2:======>pconn is null "), 1);
    EXPECT_EQ(log_count("3:======>pconn is null "), 1);
    // No context at all: dropped without a word.
    deliver_to(rtp(96, true, text("\x65x")), 2, nullptr, "127.0.0.1");
    deliver_to(rtp(96, true, text("\x65x")), 2, std::make_shared<evpp::Any>(), "127.0.0.1");
    EXPECT_EQ(rebinds, 2);
    EXPECT_EQ(queue_size(2) + queue_size(3), 0u);
}

TEST_F(UdpReceive, AudioReachesThePcmBufferOnlyFromItsOwner)
{
    std::vector<CConnInfo*> told_to_stop;
    bool owner = true;
    receive_hooks().notify_audio_stop = [&](const std::shared_ptr<CConnInfo>& s) { told_to_stop.push_back(s.get()); };
    receive_hooks().is_not_last_audio = [&](const std::shared_ptr<CConnInfo>&) { return !owner; };
    Bytes block(1920);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3);

    // Audio not started: refused, and the sender is told.
    deliver(rtp(97, false, block), kChannels);
    EXPECT_EQ(log_count(":======>audio err,stop!!! "), 1);
    ASSERT_EQ(told_to_stop.size(), 1u);
    EXPECT_EQ(told_to_stop[0], sender_.get());
    EXPECT_TRUE(pcm().empty());

    // Started, but another source owns the audio now.
    sender_->audio_on = 1;
    owner = false;
    deliver(rtp(97, false, block), kChannels);
    EXPECT_EQ(log_count(":======>audio is not the last one,stop!!! "), 1);
    EXPECT_EQ(told_to_stop.size(), 2u);
    EXPECT_TRUE(pcm().empty());
    EXPECT_EQ(counts().audio_refused, 2u);

    // The owner: the payload as it stands, once per datagram.
    owner = true;
    deliver(rtp(97, false, block), kChannels);
    deliver(rtp(98, false, block), kChannels); // other payload types: nothing
    deliver(rtp(97, false, {}), kChannels); // header only: nothing
    deliver(Bytes(11, 0x80), kChannels); // too short: nothing
    EXPECT_EQ(pcm(), std::string(block.begin(), block.end()));
    EXPECT_EQ(sem_count(ctx_->pcm_sem), 1);
    EXPECT_EQ(told_to_stop.size(), 2u);
}

TEST_F(UdpReceive, FecAudioFramesBecomeStereo)
{
    sender_->audio_on = 1;
    sender_->fec_audio = 1;
    FecEncoder encoder(kFecKindAudio);
    Bytes mono(960);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<uint8_t>(i % 251);
    encoder.encode(mono.data(), mono.size(), [&](const uint8_t* d, size_t n) { deliver(Bytes(d, d + n), kChannels); });
    std::string stereo = pcm();
    ASSERT_EQ(stereo.size(), 1920u);
    for (size_t s = 0; s < 480; ++s) {
        // Each 16-bit sample twice: left, then right.
        for (size_t side = 0; side < 2; ++side) {
            EXPECT_EQ(uint8_t(stereo[4 * s + 2 * side]), mono[2 * s]) << s;
            EXPECT_EQ(uint8_t(stereo[4 * s + 2 * side + 1]), mono[2 * s + 1]) << s;
        }
    }
    // A frame of another length is refused.
    Bytes odd(500, 1);
    encoder.encode(odd.data(), odd.size(), [&](const uint8_t* d, size_t n) { deliver(Bytes(d, d + n), kChannels); });
    EXPECT_EQ(log_count(" err len 500"), 1);
    EXPECT_EQ(pcm().size(), 1920u);
}

TEST_F(UdpReceive, FecVideoFramesReachTheQueueAndAreCheckedFirst)
{
    sender_->fec_video = 1;
    FecEncoder encoder(kFecKindVideo, 200);
    std::string frame = annexb("\x65" + std::string(1000, 'f'));
    int slices = 0;
    encoder.encode(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), [&](const uint8_t* d, size_t n) {
        if (slices++ != 2) deliver(Bytes(d, d + n)); // one slice lost, rebuilt from the parity
    });
    std::vector<std::string> frames = take_queue(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);

    // The frame callback refuses channels outside the video channels and
    // lengths outside the reassembly buffer's.
    uint8_t byte = 0x65;
    std::vector<uint8_t> big(kFrameBufSize + 1, 0);
    OnSampleFrameCallback(kChannels, &byte, 1);
    OnSampleFrameCallback(kMaxChannels, &byte, 1);
    OnSampleFrameCallback(-1, &byte, 1);
    OnSampleFrameCallback(0, &byte, 0);
    OnSampleFrameCallback(0, big.data(), static_cast<int>(big.size()));
    for (int ch = 0; ch < kMaxChannels; ++ch) EXPECT_EQ(queue_size(ch), 0u) << ch;
    OnSampleFrameCallback(3, &byte, 1);
    EXPECT_EQ(take_queue(3), std::vector<std::string>{"\x65"});
}

TEST_F(UdpReceive, NewSourceOnAChannelGetsAFreshFecReceiver)
{
    // Each sender numbers its frames from its own start; the second on the
    // channel is not taken for late copies of the first one's frames.
    std::vector<std::string> got;
    for (const char* name : {"first", "second"}) {
        auto s = sender(1);
        s->fec_video = 1;
        auto any = context(s);
        FecEncoder encoder(kFecKindVideo);
        for (int f = 0; f < 3; ++f) {
            std::string frame = annexb(std::string("\x65") + name + std::to_string(f));
            encoder.encode(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                           [&](const uint8_t* d, size_t n) { deliver_to(Bytes(d, d + n), 1, any, "127.0.0.1"); });
        }
        for (const std::string& frame : take_queue(1)) got.push_back(frame.substr(5));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first0", "first1", "first2", "second0", "second1", "second2"}));
}
