/*
 * Checks the Transport, Range and Session header parsers against values recorded from real clients
 * and against table-driven strings. Each table row pairs an input with only the fields it cares
 * about. expect_transport and expect_range run the parser and require its return code. They
 * compare every field only when that code is 0, so a row that leaves a field out asserts that the
 * field keeps the default given in its expectation struct. The session cases compare the
 * identifier and the timeout even when the parse fails, which pins what the output holds then.
 */
#include "protocol/rtsp_header_range.h"
#include "protocol/rtsp_header_session.h"
#include "protocol/rtsp_header_transport.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// The fields a case checks; the rest must keep their defaults.
struct TransportExpect {
    // The defaults are what the parser must report for a bare "RTP/AVP" value: UDP, unicast, no
    // ports, no mode and no channels. The row with a short ssrc expects exactly these.
    int result = 0;
    int transport = RTSP_TRANSPORT_RTP_UDP;
    int multicast = RTSP_TRANSPORT_UNICAST;
    std::string destination{}, source{};
    int layer = 0, mode = 0, append = 0;
    int interleaved1 = 0, interleaved2 = 0;
    // Compared with t.rtp.u, the unicast view of the transport's port storage.
    unsigned short client1 = 0, client2 = 0, server1 = 0, server2 = 0;
    unsigned int ssrc = 0;
};

void expect_transport(const std::string& value, const TransportExpect& e)
{
    // Tags every failure below with the input string, so a wrong field points back to its row.
    SCOPED_TRACE(value);
    rtsp_header_transport_t t;
    // ASSERT so that the rest is skipped on a wrong return code. When a failure is expected, the
    // contents of t are left unchecked.
    ASSERT_EQ(e.result, rtsp_header_transport(value.c_str(), &t));
    if (e.result != 0) return;
    EXPECT_EQ(e.transport, t.transport);
    EXPECT_EQ(e.multicast, t.multicast);
    EXPECT_EQ(e.destination, t.destination);
    EXPECT_EQ(e.source, t.source);
    EXPECT_EQ(e.layer, t.layer);
    EXPECT_EQ(e.mode, t.mode);
    EXPECT_EQ(e.append, t.append);
    EXPECT_EQ(e.interleaved1, t.interleaved1);
    EXPECT_EQ(e.interleaved2, t.interleaved2);
    EXPECT_EQ(e.client1, t.rtp.u.client_port1);
    EXPECT_EQ(e.client2, t.rtp.u.client_port2);
    EXPECT_EQ(e.server1, t.rtp.u.server_port1);
    EXPECT_EQ(e.server2, t.rtp.u.server_port2);
    EXPECT_EQ(e.ssrc, t.rtp.u.ssrc);
}

TEST(RtspHeaderTransport, WhatRealClientsSend)
{
    // Captured from ffmpeg 5.1, GStreamer 1.22 rtspsrc and libcurl 7.88.
    struct {
        const char* file;
        TransportExpect e;
    } cases[] = {
        {"ffmpeg_udp_03_SETUP.txt", {.client1 = 14764, .client2 = 14765}},
        {"ffmpeg_udp_04_SETUP.txt", {.client1 = 14766, .client2 = 14767}},
        {"ffmpeg_tcp_03_SETUP.txt", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 0, .interleaved2 = 1}},
        {"ffmpeg_tcp_04_SETUP.txt", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 2, .interleaved2 = 3}},
        {"ffmpeg_mcast_03_SETUP.txt", {.multicast = RTSP_TRANSPORT_MULTICAST}},
        {"ffmpeg_record_03_SETUP.txt",
         {.transport = RTSP_TRANSPORT_RTP_TCP, .mode = RTSP_TRANSPORT_RECORD, .interleaved1 = 0, .interleaved2 = 1}},
        {"gst_default_03_SETUP.txt", {.client1 = 50846, .client2 = 50847}},
        {"gst_default_04_SETUP.txt", {.client1 = 56128, .client2 = 56129}},
        {"gst_tcp_04_SETUP.txt", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 2, .interleaved2 = 3}},
        {"gst_mcast_03_SETUP.txt", {.multicast = RTSP_TRANSPORT_MULTICAST}},
        {"curl_udp_03_SETUP.txt", {.client1 = 5000, .client2 = 5001}},
        {"curl_tcp_03_SETUP.txt", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 0, .interleaved2 = 1}},
    };
    // Each row names a recorded request; captured_header supplies the value of its Transport
    // header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        expect_transport(captured_header(c.file, "Transport"), c.e);
    }
}

TEST(RtspHeaderTransport, Parameters)
{
    // Destination and source take 64 characters; a 65th makes the whole parse return -1.
    const std::string d64(64, 'd'), d65(65, 'd');
    struct {
        std::string value;
        TransportExpect e;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5001", {.client1 = 5000, .client2 = 5001}},
        {"RTP/AVP;unicast;client_port=5000", {.client1 = 5000, .client2 = 5001}},
        {"RTP/AVP;unicast;client_port=5001-5000", {.client1 = 5001, .client2 = 5000}},
        {"RTP/AVP;server_port=6001", {.server1 = 6000, .server2 = 6001}},
        {"RTP/AVP/TCP;interleaved=4", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 4, .interleaved2 = 5}},
        {"RAW/RAW/UDP;append;layers=3", {.transport = RTSP_TRANSPORT_RAW, .layer = 3, .append = 1}},
        {"RTP/AVP/UDP;mode=\"PLAY\"", {.mode = RTSP_TRANSPORT_PLAY}},
        {"RTP/AVP;mode=Record", {.mode = RTSP_TRANSPORT_RECORD}},
        {"RTP/AVP;mode=\"RECORD\";mode=other", {.mode = RTSP_TRANSPORT_RECORD}},
        {"RTP/AVP;ssrc=0A0B0C0D", {.ssrc = 0x0A0B0C0D}},
        {"RTP/AVP;ssrc=ABC", {}},             // not 8 characters: ignored
        {"RTP/AVP/TCPX;x-unknown=1;unicast", {}}, // unknown names are ignored
        {"rtp/avp/tcp;UNICAST;Interleaved=2-3", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 2, .interleaved2 = 3}},
        {" RTP/AVP/TCP ; interleaved=0-1 ", {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 0, .interleaved2 = 1}},
        // Only the first alternative, up to the comma or the line end.
        {"RTP/AVP/TCP;interleaved=0-1,RTP/AVP;client_port=8000-8001",
         {.transport = RTSP_TRANSPORT_RTP_TCP, .interleaved1 = 0, .interleaved2 = 1}},
        {"RTP/AVP;client_port=8000-8001\r\nTransport: RTP/AVP/TCP", {.client1 = 8000, .client2 = 8001}},
        {"RTP/AVP;unicast;destination=" + d64 + ";source=10.0.0.1",
         {.destination = d64, .source = "10.0.0.1"}},
        {"RTP/AVP;unicast;destination=" + d65, {.result = -1}},
        {"RTP/AVP;unicast;source=" + d65, {.result = -1}},
    };
    // A lone client_port p yields the even port at or below p and the next one, so 5001 and 5000
    // both give 5000-5001, while an explicit range is kept even when reversed. interleaved=4
    // likewise gives 4-5. Profile and names match without regard to case, spaces around items are
    // skipped, quotes around a mode are dropped and the first mode wins. An ssrc is read as hex
    // only when it has 8 characters.
    for (const auto& c : cases) expect_transport(c.value, c.e);
}

TEST(RtspHeaderTransport, MulticastViewSharesStorage)
{
    rtsp_header_transport_t t;
    // port=3457 yields the pair 3456-3457 by the same rule as client_port.
    ASSERT_EQ(0, rtsp_header_transport("RTP/AVP;multicast;destination=224.2.0.1;port=3457;ttl=16", &t));
    EXPECT_EQ(RTSP_TRANSPORT_MULTICAST, t.multicast);
    EXPECT_STREQ("224.2.0.1", t.destination);
    EXPECT_EQ(16, t.rtp.m.ttl);
    // The multicast ports are read through t.rtp.m, and the lines below read the same values
    // through t.rtp.u.
    EXPECT_EQ(3456, t.rtp.m.port1);
    EXPECT_EQ(3457, t.rtp.m.port2);
    // The multicast ports are the unicast server ports.
    EXPECT_EQ(3456, t.rtp.u.server_port1);
    EXPECT_EQ(3457, t.rtp.u.server_port2);
}

// All times are in milliseconds. from_value and to_value say whether each end holds a time, is
// "now" or is open.
struct RangeExpect {
    int result = 0;
    int type = 0;
    int from_value = RTSP_RANGE_TIME_NOVALUE, to_value = RTSP_RANGE_TIME_NOVALUE;
    uint64_t from = 0, to = 0, time = 0;
};

void expect_range(const std::string& value, const RangeExpect& e)
{
    SCOPED_TRACE(value);
    rtsp_header_range_t r;
    ASSERT_EQ(e.result, rtsp_header_range(value.c_str(), &r));
    if (e.result != 0) return;
    EXPECT_EQ(e.type, r.type);
    EXPECT_EQ(e.from_value, r.from_value);
    EXPECT_EQ(e.to_value, r.to_value);
    EXPECT_EQ(e.from, r.from);
    EXPECT_EQ(e.to, r.to);
    EXPECT_EQ(e.time, r.time);
}

// Short names keep the table rows on one line each.
constexpr int NPT = RTSP_RANGE_NPT, NORMAL = RTSP_RANGE_TIME_NORMAL, NOW = RTSP_RANGE_TIME_NOW,
              OPEN = RTSP_RANGE_TIME_NOVALUE;

TEST(RtspHeaderRange, WhatRealClientsSend)
{
    const char* files[] = {"ffmpeg_udp_05_PLAY.txt", "ffmpeg_record_04_RECORD.txt", "gst_default_05_PLAY.txt"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // Every recorded PLAY or RECORD range starts at a normal value of 0 and has no end.
        expect_range(captured_header(file, "Range"), {.type = NPT, .from_value = NORMAL, .to_value = OPEN});
    }
}

TEST(RtspHeaderRange, Specifiers)
{
    // Clock values from Python's datetime (UTC).
    struct {
        // NPT seconds become milliseconds with the rest cut off, so 10.5 gives 10500, 0.0005 gives
        // 0 and 1.2345 gives 1234. 1:02:03.25 is 3600+120+3 s plus 250 ms, which is 3723250.
        // smpte-25 counts 40 ms a frame, so 00:00:01:05 is 1000+5·40 = 1200. Plain smpte gives
        // frame 5 as 165 ms (33 ms a frame), and the .01 adds nothing.
        std::string value;
        RangeExpect e;
    } cases[] = {
        {"npt=10.5-", {.type = NPT, .from_value = NORMAL, .from = 10500}},
        {"npt=now-", {.type = NPT, .from_value = NOW}},
        {"npt=-20", {.type = NPT, .to_value = NORMAL, .to = 20000}},
        {"npt=0.0005-1.2345", {.type = NPT, .from_value = NORMAL, .to_value = NORMAL, .from = 0, .to = 1234}},
        {"npt=1:02:03.25-1:02:04", {.type = NPT, .from_value = NORMAL, .to_value = NORMAL, .from = 3723250, .to = 3724000}},
        {"npt=0:75:75-", {.type = NPT, .from_value = NORMAL, .from = 915000}},
        {"smpte-25=00:00:01:05-", {.type = RTSP_RANGE_SMPTE_25, .from_value = NORMAL, .from = 1200}},
        {"smpte=10:07:00-10:07:33:05.01",
         {.type = RTSP_RANGE_SMPTE, .from_value = NORMAL, .to_value = NORMAL, .from = 36420000, .to = 36453165}},
        {"smpte-30-drop=25:61:00-", {.type = RTSP_RANGE_SMPTE, .from_value = NORMAL, .from = 3660000}},
        {"clock=19700101T000001.5Z-", {.type = RTSP_RANGE_CLOCK, .from_value = NORMAL, .from = 1500}},
        {"clock=19961108T143720.25Z-19961108T143800Z",
         {.type = RTSP_RANGE_CLOCK, .from_value = NORMAL, .to_value = NORMAL, .from = 847463840250, .to = 847463880000}},
        {"clock=20240229T235959.999Z-", {.type = RTSP_RANGE_CLOCK, .from_value = NORMAL, .from = 1709251199999}},
        {"npt=5-;time=19700102T000000Z", {.type = NPT, .from_value = NORMAL, .from = 5000, .time = 86400000}},
        {"x-unknown=1; npt=1-", {.type = NPT, .from_value = NORMAL, .from = 1000}},
        {"npt=5", {.result = -1}},
        {"npt=abc-", {.result = -1}},
        {"npt=1:2-", {.result = -1}},
        {"smpte=10:07-", {.result = -1}},
        {"clock=1970-", {.result = -1}},
        {"clock=19701301T000000Z-", {.result = -1}},
        {"clock=20230230T000000Z-", {.result = -1}}, // no 30 February
        {"clock=20230229T000000Z-", {.result = -1}}, // 2023 is no leap year
        {"clock=21000229T000000Z-", {.result = -1}}, // nor is 2100 (but 2000 is, below)
        {"clock=20240431T000000Z-", {.result = -1}},
        {"clock=20240101T000000Z-20241131T000000Z", {.result = -1}},
        {"npt=0-;time=20230931T000000Z", {.result = -1}},
        {"clock=20000229T000000Z-", {.type = RTSP_RANGE_CLOCK, .from_value = NORMAL, .from = 951782400000}},
        {"clock=20231231T235959Z-", {.type = RTSP_RANGE_CLOCK, .from_value = NORMAL, .from = 1704067199000}},
        {"npt=1-;time=x", {.result = -1}},
        {"npt=99999999999999999999-", {.result = -1}},
    };
    // Clock values are milliseconds since 1970 in UTC, and ;time= fills r.time the same way. An
    // unknown specifier before a known one is skipped. The parse returns -1 for a range with no
    // dash, a non-number, too few time fields, a short clock value, an impossible month or day
    // (leap years included), a bad time= and a number too large to hold.
    for (const auto& c : cases) expect_range(c.value, c.e);
}

TEST(RtspHeaderSession, WhatRealClientsSend)
{
    const char* files[] = {"ffmpeg_tcp_04_SETUP.txt", "gst_default_05_PLAY.txt", "curl_udp_06_TEARDOWN.txt"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        rtsp_header_session_t s;
        // Each recorded Session header parses to id 12345678 and 60000 ms, which is also the
        // timeout when none is given.
        ASSERT_EQ(0, rtsp_header_session(captured_header(file, "Session").c_str(), &s));
        EXPECT_STREQ("12345678", s.session);
        EXPECT_EQ(60000, s.timeout);
    }
}

TEST(RtspHeaderSession, IdentifierAndTimeout)
{
    // An identifier of 127 characters is accepted; 128 make the parse fail.
    const std::string id127(127, 's'), id128(128, 's');
    struct {
        std::string value;
        int result;
        std::string session;
        int timeout;
    } cases[] = {
        {"abc;timeout=30", 0, "abc", 30000},
        {"abc", 0, "abc", 60000},
        {"abc; timeout=2.5", 0, "abc", 2500},
        {"abc;TIMEOUT=0.0019", 0, "abc", 1},
        {"abc;other=5", 0, "abc", 60000},
        {"abc;timeout=x", 0, "abc", 60000},
        {"abc;timeout=nan", 0, "abc", 60000},
        {"abc;timeout=1e20", 0, "abc", INT_MAX},
        {"abc;timeout=-5", 0, "abc", 0},
        {id127 + ";timeout=5", 0, id127, 5000},
        {id128, -1, "", 60000},
        {id128 + ";timeout=5", -1, "", 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        rtsp_header_session_t s;
        // EXPECT rather than ASSERT, so session and timeout are still compared on the rows that
        // expect -1. There the session is empty and the timeout is 60000.
        EXPECT_EQ(c.result, rtsp_header_session(c.value.c_str(), &s));
        EXPECT_EQ(c.session, s.session);
        // The timeout is given in seconds and reported in milliseconds: 30 gives 30000, 2.5 gives
        // 2500 and 0.0019 gives 1. It stays 60000 when missing, unreadable or nan, is held at
        // INT_MAX when huge and at 0 when negative. The name matches without regard to case.
        EXPECT_EQ(c.timeout, s.timeout);
    }
}

} // namespace
