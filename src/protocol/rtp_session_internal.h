#pragma once
// The session's records, shared by its members, report and input code.
#include "protocol/rtp_session.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr int RTP_SDES_ITEMS = 9;
constexpr uint64_t RTP_SEND_RECENT_US = 10000000; // "we sent" within 10 s

struct rtp_member_t {
    uint32_t ref;
    uint32_t ssrc;

    // From the member's last SR.
    uint32_t sr_ntp_msw, sr_ntp_lsw;
    uint32_t sr_rtp;
    uint32_t sr_packets;
    uint32_t sr_octets;
    uint64_t sr_clock; // when it came, 0 = none

    struct {
        uint8_t pt, len;
        uint8_t* data;
    } sdes[RTP_SDES_ITEMS];

    uint64_t rtcp_clock; // last RTCP from it

    // Reception (or, for the own member, sending).
    int rtp_seen;     // an RTP packet came from it
    uint16_t rtp_seq; // highest
    uint32_t rtp_timestamp;
    uint64_t rtp_clock;
    uint32_t rtp_packets;
    uint64_t rtp_bytes;
    double jitter;
    uint32_t rtp_packets0; // received at the last report
    uint32_t rtp_expected0;
    int rtp_probation;
    uint16_t rtp_seq_base;
    uint32_t rtp_seq_bad;
    uint32_t rtp_seq_cycles;
};

struct rtp_member_list_t {
    int count;
    int capacity;
    rtp_member_t* inline_members[2];
    rtp_member_t** members; // inline_members until more are needed
};

struct rtp_session_t {
    rtp_session_handler_t handler;
    void* param;
    rtp_member_list_t members; // the own member first
    rtp_member_list_t senders;
    rtp_member_t* self;
    int avg_rtcp_size;
    int rtcp_bw;
    uint32_t rtcp_cycle; // SDES rotation, 0..23
    int frequency;
    int init;
    int role; // 1 sender, 2 receiver
};

constexpr int RTP_SENDER = 1;
constexpr int RTP_RECEIVER = 2;

rtp_member_t* rtp_member_create(uint32_t ssrc);
void rtp_member_addref(rtp_member_t* member);
void rtp_member_release(rtp_member_t* member);
// Item type 1..8; a value above 255 bytes or a type above 8: -1.
int rtp_member_setvalue(rtp_member_t* member, int item, const uint8_t* data, int bytes);

void rtp_member_list_init(rtp_member_list_t* list);
void rtp_member_list_free(rtp_member_list_t* list);
rtp_member_t* rtp_member_list_find(rtp_member_list_t* list, uint32_t ssrc);
rtp_member_t* rtp_member_list_get(rtp_member_list_t* list, int index);
int rtp_member_list_add(rtp_member_list_t* list, rtp_member_t* member);
int rtp_member_list_delete(rtp_member_list_t* list, uint32_t ssrc);

// The member of that SSRC, made and listed when new; null when out of memory.
rtp_member_t* rtp_session_member(rtp_session_t* session, uint32_t ssrc);
rtp_member_t* rtp_session_sender(rtp_session_t* session, uint32_t ssrc);

inline bool rtcp_known(int value, std::initializer_list<int> list)
{
    for (int v : list)
        if (v == value) return true;
    return false;
}

// Whether a feedback format (RTCP_RTPFB or RTCP_PSFB) is one known here.
bool rtcp_feedback_known(int type, int fmt);

// One report block on the member, saving its counts for the next interval.
void rtcp_rb_make(rtp_session_t* session, rtp_member_t* sender, uint8_t* p, uint64_t now);
