#pragma once
// The RTCP side of one RTP media track (RFC 3550): its own member (SSRC,
// counts, SDES items), the members and senders heard of, the report
// interval, and the RTCP packets it builds and reads.
#include <cstddef>
#include <cstdint>

enum {
    RTCP_SR = 200,
    RTCP_RR = 201,
    RTCP_SDES = 202,
    RTCP_BYE = 203,
    RTCP_APP = 204,
    RTCP_RTPFB = 205,
    RTCP_PSFB = 206,
    RTCP_XR = 207,
};

enum {
    RTCP_SDES_END = 0,
    RTCP_SDES_CNAME = 1,
    RTCP_SDES_NAME = 2,
    RTCP_SDES_EMAIL = 3,
    RTCP_SDES_PHONE = 4,
    RTCP_SDES_LOC = 5,
    RTCP_SDES_TOOL = 6,
    RTCP_SDES_NOTE = 7,
    RTCP_SDES_PRIVATE = 8,
};

// Transport-layer feedback (205) formats.
enum {
    RTCP_RTPFB_NACK = 1,
    RTCP_RTPFB_TMMBR = 3,
    RTCP_RTPFB_TMMBN = 4,
    RTCP_RTPFB_TLLEI = 7,
    RTCP_RTPFB_ECN = 8,
    RTCP_RTPFB_PS = 9, // pause and resume
    RTCP_RTPFB_CCFB = 11,
    RTCP_RTPFB_TCC01 = 15, // transport-wide congestion control
};

// Payload-specific feedback (206) formats.
enum {
    RTCP_PSFB_PLI = 1,
    RTCP_PSFB_SLI = 2,
    RTCP_PSFB_RPSI = 3,
    RTCP_PSFB_FIR = 4,
    RTCP_PSFB_TSTR = 5,
    RTCP_PSFB_TSTN = 6,
    RTCP_PSFB_VBCM = 7,
    RTCP_PSFB_PSLEI = 8,
    RTCP_PSFB_LRR = 10,
    RTCP_PSFB_AFB = 15, // application layer ("REMB")
};

// Extended report (207) block types.
enum {
    RTCP_XR_LRLE = 1,  // loss run length
    RTCP_XR_DRLE = 2,  // duplicate run length
    RTCP_XR_PRT = 3,   // packet receipt times
    RTCP_XR_RRT = 4,   // receiver reference time
    RTCP_XR_DLRR = 5,
    RTCP_XR_ECN = 13,  // ECN summary
};

struct rtcp_rb_t {
    uint32_t ssrc;
    uint32_t fraction; // 8 bits
    int32_t cumulative; // 24 bits
    uint32_t exthsn;    // extended highest sequence number
    uint32_t jitter;
    uint32_t lsr;
    uint32_t dlsr;
};

struct rtcp_sdes_item_t {
    uint8_t pt; // RTCP_SDES_*
    uint8_t len;
    const uint8_t* data;
};

struct rtcp_bye_t {
    const void* reason;
    int bytes;
};

struct rtcp_app_t {
    uint8_t subtype;
    char name[4];
    const void* data;
    int bytes;
};

// A feedback message: the media SSRC, its format and its feedback control
// information (FCI) as sent; the packers write `fci` as given, the readers
// hand it on.
struct rtcp_fb_t {
    uint32_t media; // SSRC of the media source
    int fmt;
    const uint8_t* fci;
    int bytes;
};

// One extended-report block: its type, type-specific byte and contents.
struct rtcp_xr_t {
    int type;
    uint8_t specific;
    const uint8_t* data;
    int bytes;
};

struct rtcp_msg_t {
    int type;      // RTCP_SR ... RTCP_XR
    uint32_t ssrc; // of the sender of the packet
    union {
        rtcp_rb_t rb;           // SR and RR: one report block each
        rtcp_sdes_item_t sdes;  // SDES: one item each
        rtcp_bye_t bye;         // BYE: one each per SSRC listed (ssrc above)
        rtcp_app_t app;
        rtcp_fb_t fb;           // RTPFB and PSFB
        rtcp_xr_t xr;
    } u;
};

struct rtp_session_handler_t {
    void (*on_rtcp)(void* param, const rtcp_msg_t* msg);
};

// Microseconds of the wall clock, and NTP timestamps of them.
uint64_t rtpclock();
uint64_t clock2ntp(uint64_t us);
uint64_t ntp2clock(uint64_t ntp);

// A session with its own member; bandwidth is in the unit of the average
// RTCP size per second (bytes/s here), of which 5% goes to RTCP. Null when
// memory runs out.
void* rtp_create(const rtp_session_handler_t* handler, void* param, uint32_t ssrc, uint32_t timestamp, int frequency,
                 int bandwidth, int sender);
int rtp_destroy(void* rtp);

// Every RTP packet sent; -1 when it does not parse.
int rtp_onsend(void* rtp, const void* data, int bytes);
// RTP and RTCP received.
int rtp_onreceived(void* rtp, const void* data, int bytes);
int rtp_onreceived_rtcp(void* rtp, const void* data, int bytes);

// A compound report (SR or RR, then SDES): the bytes written, or the bytes
// the first packet needs when it alone does not fit.
int rtp_rtcp_report(void* rtp, void* data, int bytes);
// BYE with the own SSRC: 8, nothing written when bytes is below 8.
int rtp_rtcp_bye(void* rtp, void* data, int bytes);
// APP (subtype 0), transport-layer and payload-specific feedback and
// extended reports: bytes written, bytes needed when it does not fit, -1 for
// a type not known.
int rtp_rtcp_app(void* rtp, void* data, int bytes, const char name[4], const void* app, int len);
int rtp_rtcp_rtpfb(void* rtp, void* data, int bytes, int fmt, const rtcp_fb_t* msg);
int rtp_rtcp_psfb(void* rtp, void* data, int bytes, int fmt, const rtcp_fb_t* msg);
int rtp_rtcp_xr(void* rtp, void* data, int bytes, int type, const rtcp_xr_t* block);

// Milliseconds until the next report.
int rtp_rtcp_interval(void* rtp);

// The own CNAME and NAME; 0, -1 when too long.
int rtp_set_info(void* rtp, const char* cname, const char* name);
const char* rtp_get_cname(void* rtp, uint32_t ssrc);
const char* rtp_get_name(void* rtp, uint32_t ssrc);

// A random SSRC.
uint32_t rtp_ssrc();

// Counts of the session, for tests and statistics.
int rtp_member_count(void* rtp);
int rtp_sender_count(void* rtp);
