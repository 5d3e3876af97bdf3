// RTCP received: a compound packet is walked packet by packet; each known
// type updates the members and is handed to the session's callback.
#include "protocol/rtp_packet.h"
#include "protocol/rtp_session_internal.h"

#include <cstring>

namespace {

void notify(rtp_session_t* s, rtcp_msg_t* msg)
{
    if (s->handler.on_rtcp) s->handler.on_rtcp(s->param, msg);
}

// Each 24-byte block becomes its own RTCP_RR message: ssrc is the reporter, rb.ssrc the source
// reported on, for SR and RR alike.
void report_blocks(rtp_session_t* s, uint32_t ssrc, const uint8_t* p, int count, int bytes)
{
    // Stops at the report count or at the first block that would pass the body, so a truncated
    // block is never read.
    for (int i = 0; i < count && (i + 1) * 24 <= bytes; ++i) {
        const uint8_t* b = p + 24 * i;
        rtcp_msg_t msg{};
        msg.type = RTCP_RR;
        msg.ssrc = ssrc;
        msg.u.rb.ssrc = rtp_read_uint32(b);
        msg.u.rb.fraction = b[4];
        msg.u.rb.cumulative = (b[5] << 16) | (b[6] << 8) | b[7];
        msg.u.rb.exthsn = rtp_read_uint32(b + 8);
        msg.u.rb.jitter = rtp_read_uint32(b + 12);
        msg.u.rb.lsr = rtp_read_uint32(b + 16);
        msg.u.rb.dlsr = rtp_read_uint32(b + 20);
        notify(s, &msg);
    }
}

void sender_report(rtp_session_t* s, int count, const uint8_t* p, int bytes, uint64_t now)
{
    // 24 bytes: sender SSRC, 64-bit NTP time, RTP timestamp, packet count and octet count.
    if (bytes < 24) return;
    uint32_t ssrc = rtp_read_uint32(p);
    rtp_member_t* m = rtp_session_member(s, ssrc);
    // With no member for the SSRC the sender info is not kept, but its report blocks still go out.
    if (m) {
        m->rtcp_clock = now;
        m->sr_ntp_msw = rtp_read_uint32(p + 4);
        m->sr_ntp_lsw = rtp_read_uint32(p + 8);
        m->sr_rtp = rtp_read_uint32(p + 12);
        m->sr_packets = rtp_read_uint32(p + 16);
        m->sr_octets = rtp_read_uint32(p + 20);
        // sr_clock and the NTP words feed the LSR and DLSR fields rtcp_rb_make writes back.
        m->sr_clock = now;
    }
    report_blocks(s, ssrc, p + 24, count, bytes - 24);
}

void receiver_report(rtp_session_t* s, int count, const uint8_t* p, int bytes, uint64_t now)
{
    if (bytes < 4) return;
    uint32_t ssrc = rtp_read_uint32(p);
    if (rtp_member_t* m = rtp_session_member(s, ssrc)) m->rtcp_clock = now;
    report_blocks(s, ssrc, p + 4, count, bytes - 4);
}

void source_description(rtp_session_t* s, int count, const uint8_t* p, int bytes, uint64_t now)
{
    int at = 0;
    for (int chunk = 0; chunk < count && at + 4 <= bytes; ++chunk) {
        uint32_t ssrc = rtp_read_uint32(p + at);
        at += 4;
        rtp_member_t* m = rtp_session_member(s, ssrc);
        if (m) m->rtcp_clock = now;
        while (at < bytes && p[at] != RTCP_SDES_END) {
            // An item whose header or payload would pass the body ends the whole SDES parse.
            if (at + 2 > bytes || at + 2 + p[at + 1] > bytes) return;
            rtcp_msg_t msg{};
            msg.type = RTCP_SDES;
            msg.ssrc = ssrc;
            msg.u.sdes.pt = p[at];
            msg.u.sdes.len = p[at + 1];
            msg.u.sdes.data = p + at + 2;
            // Only types below RTP_SDES_ITEMS are stored on the member, but every item is
            // notified.
            if (m && p[at] < RTP_SDES_ITEMS) rtp_member_setvalue(m, p[at], p + at + 2, p[at + 1]);
            notify(s, &msg);
            at += 2 + p[at + 1];
        }
        // Example: an end octet at offset 13 gives 17 / 4 * 4 = 16, where the next chunk's SSRC
        // begins.
        at = (at + 4) / 4 * 4; // past the end octet and the padding to the next word
    }
}

void goodbye(rtp_session_t* s, int count, const uint8_t* p, int bytes)
{
    rtcp_msg_t msg{};
    msg.type = RTCP_BYE;
    // The optional reason follows the SSRC list as a length octet and text, taken only when it
    // fits.
    if (count * 4 < bytes) {
        int length = p[count * 4];
        if (count * 4 + 1 + length <= bytes) {
            msg.u.bye.reason = p + count * 4 + 1;
            msg.u.bye.bytes = length;
        }
    }
    // Each listed SSRC leaves both lists before its message, all carrying the same reason.
    for (int i = 0; i < count && (i + 1) * 4 <= bytes; ++i) {
        msg.ssrc = rtp_read_uint32(p + 4 * i);
        rtp_member_list_delete(&s->senders, msg.ssrc);
        rtp_member_list_delete(&s->members, msg.ssrc);
        notify(s, &msg);
    }
}

void application(rtp_session_t* s, int subtype, const uint8_t* p, int bytes)
{
    // 8 bytes: SSRC and four-octet name; the rest is data, and the count field is the subtype.
    if (bytes < 8) return;
    rtcp_msg_t msg{};
    msg.type = RTCP_APP;
    msg.ssrc = rtp_read_uint32(p);
    msg.u.app.subtype = static_cast<uint8_t>(subtype);
    memcpy(msg.u.app.name, p + 4, 4);
    msg.u.app.data = p + 8;
    msg.u.app.bytes = bytes - 8;
    notify(s, &msg);
}

void feedback(rtp_session_t* s, int type, int fmt, const uint8_t* p, int bytes)
{
    // Needs sender and media SSRC; formats rejected by rtcp_feedback_known are dropped silently.
    if (bytes < 8 || !rtcp_feedback_known(type, fmt)) return;
    rtcp_msg_t msg{};
    msg.type = type;
    msg.ssrc = rtp_read_uint32(p);
    msg.u.fb.media = rtp_read_uint32(p + 4);
    msg.u.fb.fmt = fmt;
    msg.u.fb.fci = p + 8;
    msg.u.fb.bytes = bytes - 8;
    notify(s, &msg);
}

void extended_report(rtp_session_t* s, const uint8_t* p, int bytes)
{
    if (bytes < 4) return;
    rtcp_msg_t msg{};
    msg.type = RTCP_XR;
    msg.ssrc = rtp_read_uint32(p);
    for (int at = 4; at + 4 <= bytes;) {
        // The block length counts 32-bit words after the 4-byte block header: a field of 2 gives 8
        // data bytes.
        int length = 4 * rtp_read_uint16(p + at + 2);
        if (at + 4 + length > bytes) return;
        int type = p[at];
        if (!rtcp_known(type, {RTCP_XR_LRLE, RTCP_XR_DRLE, RTCP_XR_PRT, RTCP_XR_RRT, RTCP_XR_DLRR, RTCP_XR_ECN})) {
            at += 4 + length; // a block type not known here
            continue;
        }
        msg.u.xr.type = type;
        msg.u.xr.specific = p[at + 1];
        msg.u.xr.data = p + at + 4;
        msg.u.xr.bytes = length;
        notify(s, &msg);
        at += 4 + length;
    }
}

} // namespace

int rtp_onreceived_rtcp(void* rtp, const void* data, int bytes)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t now = rtpclock();
    int at = 0;
    while (bytes - at > 4) {
        const uint8_t* h = p + at;
        int version = h[0] >> 6, padding = (h[0] >> 5) & 1, count = h[0] & 0x1F, type = h[1];
        // The length field is the size in words minus one, header included: 6 gives 28 bytes, an
        // SR without blocks.
        int size = (rtp_read_uint16(h + 2) + 1) * 4;
        // Returns -1 on a bad version or overrun, though earlier packets were already handled and
        // notified.
        if (version != 2 || size > bytes - at) return -1;
        int body = size - 4;
        if (padding) {
            // The last octet counts the padding, itself included; padding on a header-only packet
            // or longer than the body is rejected.
            int pad = h[size - 1];
            if (rtp_read_uint16(h + 2) == 0 || pad > body) return -1;
            body -= pad;
        }
        const uint8_t* b = h + 4;
        // The five-bit count is the report or chunk count for SR, RR, SDES and BYE, the subtype
        // for APP, the format for feedback.
        switch (type) {
        case RTCP_SR:
            sender_report(s, count, b, body, now);
            break;
        case RTCP_RR:
            receiver_report(s, count, b, body, now);
            break;
        case RTCP_SDES:
            source_description(s, count, b, body, now);
            break;
        case RTCP_BYE:
            goodbye(s, count, b, body);
            break;
        case RTCP_APP:
            application(s, count, b, body);
            break;
        case RTCP_RTPFB:
        case RTCP_PSFB:
            feedback(s, type, count, b, body);
            break;
        case RTCP_XR:
            extended_report(s, b, body);
            break;
        default:
            break;
        }
        // Running average giving each packet weight 1/16 in integer steps: average 100 and a
        // 28-byte packet give 1 + 93 = 94.
        s->avg_rtcp_size = size / 16 + s->avg_rtcp_size * 15 / 16;
        at += size;
    }
    return 0;
}
