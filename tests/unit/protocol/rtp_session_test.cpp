/*
 * Tests the RTCP side of the RTP session: compound reports from rtp_rtcp_report, BYE, APP,
 * feedback and extended reports, the report interval, sequence accounting in receiver reports, and
 * NTP conversion. Sessions see traffic only through rtp_onsend, rtp_onreceived and
 * rtp_onreceived_rtcp, so tests feed them hand-made RTP packets and pass one session's output to
 * another. A session built with record as its handler turns the RTCP it receives into rtcp_msg_t
 * values, with data copied for checking. The last test writes the datagrams to a pcap file and has
 * tshark dissect it when tshark is installed.
 */
#include "protocol/rtp_packet.h"
#include "protocol/rtp_session.h"

#include "common/pcap.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "byte_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t word(const std::string& s, size_t at)
{
    return rtp_read_uint32(reinterpret_cast<const uint8_t*>(s.data() + at));
}

// The buffer is filled with 0xEE first so unwritten bytes stay visible. A result of 0 or less, or
// larger than size, gives an empty string after a failed expectation.
std::string report(void* rtp, int size = 1500)
{
    std::string buffer(size, '\xEE');
    int n = rtp_rtcp_report(rtp, buffer.data(), size);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, size);
    buffer.resize(n > 0 && n <= size ? n : 0);
    return buffer;
}

// A version 2 header with no padding, extension or CSRC, payload type 96 and no marker, with all
// fields big-endian, followed by payload bytes of 'p'.
std::string rtp_packet(uint32_t ssrc, uint16_t seq, uint32_t timestamp, size_t payload)
{
    std::string p = bytes({0x80, 96, seq >> 8, seq & 0xFF, static_cast<int>(timestamp >> 24),
                           static_cast<int>((timestamp >> 16) & 0xFF), static_cast<int>((timestamp >> 8) & 0xFF),
                           static_cast<int>(timestamp & 0xFF), static_cast<int>(ssrc >> 24),
                           static_cast<int>((ssrc >> 16) & 0xFF), static_cast<int>((ssrc >> 8) & 0xFF),
                           static_cast<int>(ssrc & 0xFF)});
    return p + std::string(payload, 'p');
}

// The packets in a compound report: (type, size).
std::vector<std::pair<int, size_t>> packets(const std::string& compound)
{
    // The RTCP length field counts 32-bit words minus one, so a length of 6 is a 28-byte SR. The
    // walk stops when fewer than 4 bytes remain.
    std::vector<std::pair<int, size_t>> out;
    for (size_t at = 0; at + 4 <= compound.size();) {
        size_t size = (((static_cast<uint8_t>(compound[at + 2]) << 8) | static_cast<uint8_t>(compound[at + 3])) + 1) * 4;
        out.emplace_back(static_cast<uint8_t>(compound[at + 1]), size);
        at += size;
    }
    return out;
}

TEST(RtpSession, FirstSenderReportAndSdes)
{
    // As used in these tests, the arguments are handler, its parameter, SSRC, starting RTP
    // timestamp, clock rate, bandwidth, and a last flag that makes even a fresh session send an
    // SR.
    void* rtp = rtp_create(nullptr, nullptr, 0x11223344, 1234, 90000, 6291456, 1);
    ASSERT_EQ(0, rtp_set_info(rtp, "RTSPServer", nullptr));
    // The top 32 bits of the NTP time are whole seconds, and the SR's seconds must fall between
    // the two readings.
    uint64_t before = clock2ntp(rtpclock()) >> 32;
    std::string r = report(rtp);
    uint64_t after = clock2ntp(rtpclock()) >> 32;
    // SR of 28 bytes with no blocks, then SDES: "RTSPServer" ends its item on a
    // 32-bit boundary, so four zero octets close the list.
    ASSERT_EQ(28u + 24u, r.size());
    EXPECT_EQ(bytes({0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44}), r.substr(0, 8));
    EXPECT_GE(word(r, 8), before);
    EXPECT_LE(word(r, 8), after);
    EXPECT_EQ(1234u, word(r, 16)); // nothing sent yet: the creation timestamp
    EXPECT_EQ(0u, word(r, 20));
    EXPECT_EQ(0u, word(r, 24));
    // One chunk (0x81) of length 5 words. The CNAME item (type 1, length 10) ends at 4 + 4 + 2 +
    // 10 = 20 bytes, already aligned, so the closing zero takes a whole extra word.
    EXPECT_EQ(bytes({0x81, 202, 0, 5, 0x11, 0x22, 0x33, 0x44, 1, 10}) + "RTSPServer" + std::string(4, '\0'),
              r.substr(28));
    rtp_destroy(rtp);
}

TEST(RtpSession, SenderCountsAndTimestamp)
{
    void* rtp = rtp_create(nullptr, nullptr, 7, 0, 90000, 6291456, 0);
    // Five bytes are shorter than the 12-byte RTP header.
    EXPECT_EQ(-1, rtp_onsend(rtp, "short", 5));
    for (uint16_t seq = 0; seq < 3; ++seq) {
        // Timestamps 4000000000, then +3000 and +6000, each with a 100-byte payload.
        std::string p = rtp_packet(7, seq, 4000000000u + seq * 3000, 100);
        ASSERT_EQ(0, rtp_onsend(rtp, p.data(), static_cast<int>(p.size())));
    }
    uint64_t sent = rtpclock();
    std::string r = report(rtp);
    // The microseconds spent around the report bound the extrapolated timestamp.
    uint64_t elapsed = rtpclock() - sent;
    ASSERT_EQ(RTCP_SR, static_cast<uint8_t>(r[1])); // sending made it a sender
    uint32_t ts = word(r, 16);
    uint32_t last = 4000000000u + 6000;
    // The SR's RTP timestamp is the last one sent, advanced by the elapsed time at 90 kHz; the
    // bound allows 1 ms plus one tick.
    EXPECT_LE(ts - last, 90000 * (elapsed + 1000) / 1000000 + 1) << ts; // wraps past 2^32 correctly
    EXPECT_EQ(3u, word(r, 20));
    // The octet count covers payload only: 3 × 100, headers excluded.
    EXPECT_EQ(300u, word(r, 24));
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{RTCP_SR, 28}}), packets(r)); // no CNAME: no SDES

    // Too small for the SR: its size, nothing written.
    std::string small(10, '\xEE');
    // A short buffer gets back the needed size, 28.
    EXPECT_EQ(28, rtp_rtcp_report(rtp, small.data(), 10));
    EXPECT_EQ(std::string(10, '\xEE'), small);
    rtp_destroy(rtp);
}

TEST(RtpSession, Bye)
{
    void* rtp = rtp_create(nullptr, nullptr, 0xA1B2C3D4, 0, 90000, 1000, 1);
    std::string small(4, '\xEE');
    // BYE is 8 bytes: a header with one source and length 1, then the SSRC. A 4-byte buffer gets
    // the size back and is left untouched.
    EXPECT_EQ(8, rtp_rtcp_bye(rtp, small.data(), 4));
    EXPECT_EQ(std::string(4, '\xEE'), small);
    std::string bye(8, '\0');
    EXPECT_EQ(8, rtp_rtcp_bye(rtp, bye.data(), 8));
    EXPECT_EQ(bytes({0x81, 0xCB, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4}), bye);
    rtp_destroy(rtp);
}

TEST(RtpSession, IntervalBounds)
{
    // Seeding drand48 makes any values drawn from it repeat from run to run.
    srand48(1);
    // Bandwidth 0 cannot be divided by: the minimum holds there too.
    for (int bandwidth : {131072, 0}) {
        void* rtp = rtp_create(nullptr, nullptr, 1, 0, 44100, bandwidth, 1);
        for (int i = 0; i < 200; ++i) {
            int t = rtp_rtcp_interval(rtp);
            // Before the first report, the 2.5 s minimum is scaled by a random factor from 0.5 to
            // 1.5 and divided by e − 3/2 ≈ 1.21828, in milliseconds; the ±1 allows for truncation.
            EXPECT_GE(t, static_cast<int>(2500 * 0.5 / 1.21828) - 1);
            EXPECT_LE(t, static_cast<int>(2500 * 1.5 / 1.21828) + 1);
        }
        report(rtp);
        for (int i = 0; i < 200; ++i) {
            int t = rtp_rtcp_interval(rtp);
            // After a report the minimum is 5 s, so the bounds double.
            EXPECT_GE(t, static_cast<int>(5000 * 0.5 / 1.21828) - 1);
            EXPECT_LE(t, static_cast<int>(5000 * 1.5 / 1.21828) + 1);
        }
        rtp_destroy(rtp);
    }
}

TEST(RtpSession, SdesNameEveryTwentyFourReports)
{
    void* rtp = rtp_create(nullptr, nullptr, 1, 0, 90000, 1000, 1);
    ASSERT_EQ(0, rtp_set_info(rtp, "cname1", "box"));
    std::vector<int> with_name;
    for (int i = 0; i < 50; ++i) {
        std::string r = report(rtp);
        // NAME is SDES item 2 with length 3. It appears in reports 3 and 27 of 50: every 24th,
        // starting with the fourth.
        if (r.find(bytes({2, 3}) + "box") != std::string::npos) with_name.push_back(i);
        ASSERT_EQ(0u, r.size() % 4);
    }
    EXPECT_EQ((std::vector<int>{3, 27}), with_name);
    // The session's own SSRC 1 returns its items; an unknown SSRC returns null.
    EXPECT_STREQ("cname1", rtp_get_cname(rtp, 1));
    EXPECT_STREQ("box", rtp_get_name(rtp, 1));
    EXPECT_EQ(nullptr, rtp_get_cname(rtp, 2));
    std::string long_name(256, 'n');
    // An SDES item's one-byte length holds at most 255.
    EXPECT_EQ(-1, rtp_set_info(rtp, long_name.c_str(), nullptr));
    rtp_destroy(rtp);
}

// texts[i] holds the data of msgs[i], and is empty for types that carry none.
struct Events {
    std::vector<rtcp_msg_t> msgs;
    std::vector<std::string> texts; // SDES values, BYE reasons, APP and feedback data
};

void record(void* param, const rtcp_msg_t* msg)
{
    auto* e = static_cast<Events*>(param);
    // The message is copied by value, but what its data pointers point to is copied into texts
    // here, while the callback runs.
    e->msgs.push_back(*msg);
    std::string text;
    if (msg->type == RTCP_SDES) text.assign(reinterpret_cast<const char*>(msg->u.sdes.data), msg->u.sdes.len);
    if (msg->type == RTCP_APP) text.assign(static_cast<const char*>(msg->u.app.data), msg->u.app.bytes);
    if (msg->type == RTCP_RTPFB || msg->type == RTCP_PSFB)
        text.assign(reinterpret_cast<const char*>(msg->u.fb.fci), msg->u.fb.bytes);
    if (msg->type == RTCP_XR) text.assign(reinterpret_cast<const char*>(msg->u.xr.data), msg->u.xr.bytes);
    e->texts.push_back(text);
}

// RTP with the given sequence numbers from SSRC 0x5EED to a receiving
// session; its receiver report, read by a third session, gives the block.
rtcp_rb_t block_after(const std::vector<uint16_t>& seqs)
{
    // With flag 0 and nothing sent, this session's report is an RR with one block per source it
    // has heard.
    void* receiver = rtp_create(nullptr, nullptr, 0xBEEF, 0, 90000, 100000, 0);
    for (uint16_t seq : seqs) {
        std::string p = rtp_packet(0x5EED, seq, 1000, 20);
        rtp_onreceived(receiver, p.data(), static_cast<int>(p.size()));
    }
    std::string rr = report(receiver);
    rtp_destroy(receiver);
    Events events;
    rtp_session_handler_t handler = {record};
    void* reader = rtp_create(&handler, &events, 0xCAFE, 0, 90000, 100000, 0);
    // A separate session parses the RR, so the block comes back decoded through the handler.
    EXPECT_EQ(0, rtp_onreceived_rtcp(reader, rr.data(), static_cast<int>(rr.size())));
    rtp_destroy(reader);
    for (const rtcp_msg_t& m : events.msgs)
        if (m.type == RTCP_RR && m.u.rb.ssrc == 0x5EED) return m.u.rb;
    // A zeroed block when none names 0x5EED, as when that source is still on probation.
    return rtcp_rb_t{};
}

TEST(RtpSession, SequenceNumbersInReceiverReports)
{
    // Expected values by the rules of RFC 3550 appendix A.1 and A.3.
    struct {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t exthsn;
        int32_t lost;
        uint32_t fraction;
    } cases[] = {
        {"probation: counting starts at the second", {1, 2, 3}, 3, 0, 0},
        {"wrap", {65534, 65535, 0, 1}, 65536 + 1, 0, 0},
        {"one lost", {1, 2, 3, 5, 6}, 6, 1, 256 / 5},
        {"jump followed: restart", {1, 2, 3, 1000, 1001}, 1001, 0, 0},
        {"jump not followed: ignored", {1, 2, 3, 1000, 4}, 4, 0, 0},
        {"duplicate", {1, 2, 3, 3, 4}, 4, 0, 0},
        {"late", {1, 2, 3, 5, 4}, 5, 0, 0},
        {"out of order during probation", {1, 5, 6, 7}, 7, 0, 0},
    };
    // In "one lost", counting starts at 2, so 2..6 expect 5 packets and 4 arrive, giving fraction
    // lost × 256 / expected = 51. In "wrap", one wrap adds 65536, so the last 1 becomes 65537.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtcp_rb_t rb = block_after(c.seqs);
        EXPECT_EQ(0x5EEDu, rb.ssrc);
        EXPECT_EQ(c.exthsn, rb.exthsn);
        EXPECT_EQ(c.lost, rb.cumulative);
        EXPECT_EQ(c.fraction, rb.fraction);
    }
    // Before probation ends nothing is reported on that sender.
    EXPECT_EQ(0u, block_after({9}).ssrc);
}

TEST(RtpSession, ReportReadBySecondSession)
{
    void* a = rtp_create(nullptr, nullptr, 0xAAAA, 0, 90000, 100000, 1);
    rtp_set_info(a, "sender-a", "Alice");
    void* b = rtp_create(nullptr, nullptr, 0xBBBB, 0, 90000, 100000, 0);
    // Both sessions see the same ten packets, 10 to 19: A as sender, B as receiver.
    for (uint16_t seq = 10; seq < 20; ++seq) {
        std::string p = rtp_packet(0xAAAA, seq, seq * 3000, 50);
        rtp_onsend(a, p.data(), static_cast<int>(p.size()));
        rtp_onreceived(b, p.data(), static_cast<int>(p.size()));
    }
    std::string sr = report(a);
    ASSERT_EQ(0, rtp_onreceived_rtcp(b, sr.data(), static_cast<int>(sr.size())));
    EXPECT_STREQ("sender-a", rtp_get_cname(b, 0xAAAA));
    // B counts itself and A; only A has sent.
    EXPECT_EQ(2, rtp_member_count(b));
    EXPECT_EQ(1, rtp_sender_count(b));

    // B's report carries the middle of A's NTP time as its LSR.
    Events events;
    rtp_session_handler_t handler = {record};
    void* c = rtp_create(&handler, &events, 0xCCCC, 0, 90000, 100000, 0);
    std::string rr = report(b);
    // 32 bytes: 8 for header and SSRC plus one 24-byte block. B has no CNAME, so no SDES follows.
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{RTCP_RR, 32}}), packets(rr));
    ASSERT_EQ(0, rtp_onreceived_rtcp(c, rr.data(), static_cast<int>(rr.size())));
    ASSERT_EQ(1u, events.msgs.size());
    const rtcp_rb_t& rb = events.msgs[0].u.rb;
    EXPECT_EQ(0xBBBBu, events.msgs[0].ssrc);
    EXPECT_EQ(0xAAAAu, rb.ssrc);
    EXPECT_EQ(19u, rb.exthsn);
    // LSR takes the low 16 bits of the SR's NTP seconds and the high 16 bits of its fraction, from
    // bytes 8 to 15 of the SR.
    EXPECT_EQ(((word(sr, 8) & 0xFFFF) << 16) | (word(sr, 12) >> 16), rb.lsr);
    EXPECT_LT(rb.dlsr, 65536u * 5); // seconds since A's SR, in 1/65536 s

    // BYE from A removes it from B.
    std::string bye(8, '\0');
    rtp_rtcp_bye(a, bye.data(), 8);
    ASSERT_EQ(0, rtp_onreceived_rtcp(b, bye.data(), 8));
    EXPECT_EQ(1, rtp_member_count(b));
    EXPECT_EQ(0, rtp_sender_count(b));
    EXPECT_EQ(nullptr, rtp_get_cname(b, 0xAAAA));
    for (void* s : {a, b, c}) rtp_destroy(s);
}

TEST(RtpSession, AppFeedbackAndExtendedReportsRoundTrip)
{
    void* a = rtp_create(nullptr, nullptr, 0x01020304, 0, 90000, 100000, 1);
    Events events;
    rtp_session_handler_t handler = {record};
    void* b = rtp_create(&handler, &events, 9, 0, 90000, 100000, 0);
    char buffer[256];
    std::string compound;
    int n = rtp_rtcp_app(a, buffer, sizeof(buffer), "TEST", "hello", 5);
    EXPECT_EQ(20, n); // header, SSRC, name, 5 bytes padded to 8
    compound.append(buffer, n);
    // Generic NACK FCI: packet ID 0x1234 and a bitmask of 5.
    const uint8_t nack[4] = {0x12, 0x34, 0x00, 0x05};
    // The feedback names media SSRC 0xDEAD and carries the 4-byte FCI.
    rtcp_fb_t fb = {0xDEAD, 0, nack, 4};
    n = rtp_rtcp_rtpfb(a, buffer, sizeof(buffer), RTCP_RTPFB_NACK, &fb);
    // 12 bytes for header, sender SSRC and media SSRC, plus 4 of FCI.
    EXPECT_EQ(16, n);
    compound.append(buffer, n);
    fb.fci = nullptr;
    fb.bytes = 0;
    n = rtp_rtcp_psfb(a, buffer, sizeof(buffer), RTCP_PSFB_PLI, &fb);
    // PLI carries no FCI, so only the 12 fixed bytes.
    EXPECT_EQ(12, n);
    compound.append(buffer, n);
    const uint8_t ntp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    rtcp_xr_t rrt = {RTCP_XR_RRT, 0, ntp, 8};
    n = rtp_rtcp_xr(a, buffer, sizeof(buffer), RTCP_XR_RRT, &rrt);
    // Header and SSRC, a 4-byte block header, and 8 bytes of NTP time.
    EXPECT_EQ(20, n);
    compound.append(buffer, n);
    // Formats and block types these builders do not know give -1.
    EXPECT_EQ(-1, rtp_rtcp_rtpfb(a, buffer, sizeof(buffer), 2, &fb));
    EXPECT_EQ(-1, rtp_rtcp_psfb(a, buffer, sizeof(buffer), 12, &fb));
    EXPECT_EQ(-1, rtp_rtcp_xr(a, buffer, sizeof(buffer), 9, &rrt));
    EXPECT_EQ(20, rtp_rtcp_app(a, buffer, 8, "TEST", "hello", 5)); // needed, nothing written

    // Formats and block types not known here are passed over: a transport-layer
    // feedback of format 2 and an extended report of block type 9.
    compound += bytes({0x82, 205, 0, 2, 1, 2, 3, 4, 0, 0, 0xDE, 0xAD});
    // The feedback above has length 2 (12 bytes) from 0x01020304 to media 0xDEAD. This XR has
    // length 3 and one block of type 9 with block length 1, so 4 bytes of block data.
    compound += bytes({0x80, 207, 0, 3, 1, 2, 3, 4, 9, 0, 0, 1, 1, 2, 3, 4});
    ASSERT_EQ(0, rtp_onreceived_rtcp(b, compound.data(), static_cast<int>(compound.size())));
    // Four messages: APP, NACK, PLI and RRT.
    ASSERT_EQ(4u, events.msgs.size());
    EXPECT_EQ(RTCP_APP, events.msgs[0].type);
    EXPECT_EQ(0, memcmp("TEST", events.msgs[0].u.app.name, 4));
    // APP data comes back with its padding to a multiple of 4 bytes.
    EXPECT_EQ(std::string("hello\0\0\0", 8), events.texts[0]);
    EXPECT_EQ(RTCP_RTPFB, events.msgs[1].type);
    EXPECT_EQ(RTCP_RTPFB_NACK, events.msgs[1].u.fb.fmt);
    EXPECT_EQ(0xDEADu, events.msgs[1].u.fb.media);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(nack), 4), events.texts[1]);
    EXPECT_EQ(RTCP_PSFB, events.msgs[2].type);
    EXPECT_EQ(RTCP_PSFB_PLI, events.msgs[2].u.fb.fmt);
    EXPECT_EQ(RTCP_XR, events.msgs[3].type);
    EXPECT_EQ(RTCP_XR_RRT, events.msgs[3].u.xr.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ntp), 8), events.texts[3]);
    for (const rtcp_msg_t& m : events.msgs) EXPECT_EQ(0x01020304u, m.ssrc);

    // Malformed compounds are refused: wrong version, a length past the end.
    EXPECT_EQ(-1, rtp_onreceived_rtcp(b, "\x40\xC8\x00\x01\0\0\0\0", 8));
    // Length 9 claims 40 bytes from an 8-byte buffer.
    EXPECT_EQ(-1, rtp_onreceived_rtcp(b, "\x80\xC8\x00\x09\0\0\0\0", 8));
    rtp_destroy(a);
    rtp_destroy(b);
}

TEST(RtpSession, NtpConversion)
{
    // 1970-01-01 00:00:00.5 is NTP 2208988800 seconds and half of 2^32.
    EXPECT_EQ((2208988800ull << 32) | 0x80000000ull, clock2ntp(500000));
    EXPECT_EQ(500000u, ntp2clock(clock2ntp(500000)));
    // The fraction is cut to whole microseconds on the way back.
    uint64_t us = 1700000000123456ull;
    // Truncating the fraction loses at most one microsecond.
    EXPECT_LE(us - ntp2clock(clock2ntp(us)), 1u);
    EXPECT_NE(rtp_ssrc(), rtp_ssrc()); // 32 random bits twice alike: once in 4 billion
}

// ---- tshark reads what the session writes ---------------------------------

TEST(RtpSession, TsharkDecodesTheReportsWithoutExpertErrors)
{
    if (!installed("tshark")) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    void* a = rtp_create(nullptr, nullptr, 0x01020304, 0, 90000, 6291456, 1);
    rtp_set_info(a, "RTSPServer", "box");
    void* b = rtp_create(nullptr, nullptr, 0x0A0B0C0D, 0, 90000, 6291456, 0);
    for (uint16_t seq = 0; seq < 20; ++seq) {
        if (seq == 12) continue; // one lost
        std::string p = rtp_packet(0x01020304, seq, seq * 3000, 100);
        rtp_onsend(a, p.data(), static_cast<int>(p.size()));
        rtp_onreceived(b, p.data(), static_cast<int>(p.size()));
    }
    std::vector<std::string> datagrams;
    for (int i = 0; i < 4; ++i) datagrams.push_back(report(a)); // the fourth carries NAME
    // B's report carries a block that counts the skipped packet as lost.
    datagrams.push_back(report(b));
    char app[64];
    // The size the APP call returns sets the length of the datagram.
    datagrams.emplace_back(app, rtp_rtcp_app(a, app, sizeof(app), "TEST", "abcd", 4));
    std::string bye(8, '\0');
    rtp_rtcp_bye(a, bye.data(), 8);
    datagrams.push_back(bye);
    std::string file = dir.write("rtcp.pcap", pcap_file::udp(datagrams));
    // -d reads UDP port 5005 as RTCP, -V prints every field, and -z expert adds the summary
    // searched below.
    ProgramRun run = run_program({"tshark", "-r", file, "-d", "udp.port==5005,rtcp", "-V", "-z", "expert"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("Sender Report")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Receiver Report"));
    EXPECT_NE(std::string::npos, run.out.find("Source description"));
    EXPECT_NE(std::string::npos, run.out.find("Goodbye"));
    EXPECT_NE(std::string::npos, run.out.find("RTSPServer"));
    EXPECT_EQ(std::string::npos, run.out.find("Malformed"));
    // The expert summary lists no errors or warnings.
    EXPECT_EQ(std::string::npos, run.out.find("Errors ("));
    EXPECT_EQ(std::string::npos, run.out.find("Warnings ("));
    rtp_destroy(a);
    rtp_destroy(b);
}

} // namespace
