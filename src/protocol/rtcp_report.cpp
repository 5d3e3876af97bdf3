// The RTCP packets the session builds: SR or RR with report blocks, SDES,
// BYE, APP, feedback and extended reports. Nothing is written past the
// buffer: a packer that does not fit returns the size it needs.
#include "protocol/rtp_packet.h"
#include "protocol/rtp_session_internal.h"

#include <cstring>

namespace {

// The report count field has five bits, so at most 31 blocks fit.
constexpr int kMaxReportBlocks = 31;
constexpr int kReportBlockSize = 24;

void header(uint8_t* p, int count, int type, int bytes)
{
    p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
    p[1] = static_cast<uint8_t>(type);
    // The length field is the size in 32-bit words minus one: 28 bytes gives 6.
    rtp_write_uint16(p + 2, static_cast<uint16_t>(bytes / 4 - 1));
}

// The senders that get a report block: those heard from, other than us.
int reported_senders(rtp_session_t* s, rtp_member_t** list)
{
    int n = 0;
    for (int i = 0; i < s->senders.count && n < kMaxReportBlocks; ++i) {
        rtp_member_t* m = s->senders.members[i];
        // Members that never sent RTP, and our own SSRC, get no block.
        if (m->rtp_packets == 0 || m->ssrc == s->self->ssrc) continue;
        list[n++] = m;
    }
    return n;
}

// SR (sender) or RR: the fixed part, then one block per reported sender;
// the report count is the number of blocks written.
int report(rtp_session_t* s, uint8_t* p, int bytes, uint64_t now)
{
    const bool sender = s->role == RTP_SENDER;
    rtp_member_t* senders[kMaxReportBlocks];
    int count = reported_senders(s, senders);
    // SR: header, SSRC, 8-byte NTP time, RTP timestamp, packet and octet counts; RR: header and
    // SSRC only.
    const int fixed = sender ? 28 : 8;
    int size = fixed + kReportBlockSize * count;
    // A buffer too small gets the needed size back and is left untouched.
    if (bytes < size) return size;
    header(p, count, sender ? RTCP_SR : RTCP_RR, size);
    rtp_member_t* self = s->self;
    rtp_write_uint32(p + 4, self->ssrc);
    if (sender) {
        // Before any RTP was sent the reference clock is moved to now, so the extrapolation below
        // adds nothing.
        if (self->rtp_packets == 0) self->rtp_clock = now;
        uint64_t ntp = clock2ntp(now);
        // 64 bits: 90000 Hz over ten seconds of microseconds overflows 32.
        uint64_t elapsed = static_cast<uint64_t>(s->frequency) * (now - self->rtp_clock) / 1000000;
        rtp_write_uint32(p + 8, static_cast<uint32_t>(ntp >> 32));
        rtp_write_uint32(p + 12, static_cast<uint32_t>(ntp));
        // The RTP timestamp is extrapolated from the last sent one: at 90000 Hz, 20000 us later
        // adds 1800.
        rtp_write_uint32(p + 16, static_cast<uint32_t>(self->rtp_timestamp + elapsed));
        rtp_write_uint32(p + 20, self->rtp_packets);
        rtp_write_uint32(p + 24, static_cast<uint32_t>(self->rtp_bytes));
    }
    // Each block also restarts that member's loss interval inside rtcp_rb_make.
    for (int i = 0; i < count; ++i) rtcp_rb_make(s, senders[i], p + fixed + kReportBlockSize * i, now);
    return size;
}

// SDES of the own member: CNAME, and one other item every 24 reports.
int sdes(rtp_session_t* s, uint8_t* p, int bytes)
{
    rtp_member_t* self = s->self;
    const auto& cname = self->sdes[RTCP_SDES_CNAME];
    // Without a CNAME no SDES is written and 0 is returned.
    if (!cname.data) return 0;
    int items = 2 + cname.len;
    int extra = 0;
    if (s->rtcp_cycle % 3 == 0 && s->rtcp_cycle != 0) {
        // rtp_rtcp_report keeps rtcp_cycle below 24, so cycles 3, 6 ... 21 pick items 2 to 8: an
        // extra item every third report.
        extra = s->rtcp_cycle / 3 + 1;
        if (!self->sdes[extra].data || self->sdes[extra].len == 0) extra = 0;
    }
    if (extra) items += 2 + self->sdes[extra].len;
    // Example: a 10-byte CNAME makes 12 item bytes, 4 words, so 4 zero octets end the list and
    // size is 24.
    int size = 8 + (items / 4 + 1) * 4; // one to four zero octets end the list
    if (bytes < size) return size;
    memset(p, 0, size);
    header(p, 1, RTCP_SDES, size);
    rtp_write_uint32(p + 4, self->ssrc);
    int at = 8;
    for (int item : {static_cast<int>(RTCP_SDES_CNAME), extra}) {
        if (item == 0) continue;
        p[at] = static_cast<uint8_t>(item);
        p[at + 1] = self->sdes[item].len;
        memcpy(p + at + 2, self->sdes[item].data, self->sdes[item].len);
        at += 2 + self->sdes[item].len;
    }
    return size;
}

// A packet of one header, the own SSRC, an optional second word and a body
// padded to 32 bits.
int framed(rtp_session_t* s, uint8_t* p, int bytes, int count, int type, const uint32_t* second, const uint8_t* body,
           int body_bytes)
{
    // Example: a 5-byte body with a second word gives 8 + 4 + 8 = 20, the last 3 octets zeroed.
    int size = 8 + (second ? 4 : 0) + (body_bytes + 3) / 4 * 4;
    if (bytes < size) return size;
    memset(p, 0, size);
    header(p, count, type, size);
    rtp_write_uint32(p + 4, s->self->ssrc);
    int at = 8;
    if (second) {
        rtp_write_uint32(p + at, *second);
        at += 4;
    }
    if (body_bytes) memcpy(p + at, body, body_bytes);
    return size;
}

} // namespace

bool rtcp_feedback_known(int type, int fmt)
{
    if (type == RTCP_RTPFB)
        return rtcp_known(fmt, {RTCP_RTPFB_NACK, RTCP_RTPFB_TMMBR, RTCP_RTPFB_TMMBN, RTCP_RTPFB_TLLEI, RTCP_RTPFB_ECN,
                           RTCP_RTPFB_PS, RTCP_RTPFB_CCFB, RTCP_RTPFB_TCC01});
    // Any type other than RTCP_RTPFB is checked against the PSFB formats.
    return rtcp_known(fmt, {RTCP_PSFB_PLI, RTCP_PSFB_SLI, RTCP_PSFB_RPSI, RTCP_PSFB_FIR, RTCP_PSFB_TSTR, RTCP_PSFB_TSTN,
                       RTCP_PSFB_VBCM, RTCP_PSFB_PSLEI, RTCP_PSFB_LRR, RTCP_PSFB_AFB});
}

void rtcp_rb_make(rtp_session_t* s, rtp_member_t* m, uint8_t* p, uint64_t now)
{
    uint32_t extended = m->rtp_seq_cycles + m->rtp_seq;
    // Example: base 100 and extended 199 give 100 expected packets.
    uint32_t expected = extended - m->rtp_seq_base + 1;
    int64_t lost = static_cast<int64_t>(expected) - m->rtp_packets;
    // The cumulative loss is clamped to its 24-bit field, and to zero when more arrived than
    // expected.
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < 0) lost = 0;
    uint32_t expected_interval = expected - m->rtp_expected0;
    uint32_t received_interval = m->rtp_packets - m->rtp_packets0;
    int64_t lost_interval = static_cast<int64_t>(expected_interval) - received_interval;
    // Loss fraction since the previous block, in 1/256: 5 lost of 100 expected gives 1280 / 100 =
    // 12.
    uint32_t fraction = expected_interval == 0 || lost_interval <= 0 ? 0 : (lost_interval << 8) / expected_interval;
    // Storing the totals starts the next interval here, so each call consumes the interval.
    m->rtp_expected0 = expected;
    m->rtp_packets0 = m->rtp_packets;

    rtp_write_uint32(p, m->ssrc);
    p[4] = static_cast<uint8_t>(fraction);
    p[5] = static_cast<uint8_t>(lost >> 16);
    p[6] = static_cast<uint8_t>(lost >> 8);
    p[7] = static_cast<uint8_t>(lost);
    rtp_write_uint32(p + 8, extended);
    rtp_write_uint32(p + 12, static_cast<uint32_t>(m->jitter));
    // LSR: the middle 32 bits of the last received SR's NTP time, 0 while no SR was seen.
    rtp_write_uint32(p + 16, m->sr_clock ? ((m->sr_ntp_msw & 0xFFFF) << 16) | (m->sr_ntp_lsw >> 16) : 0);
    // DLSR in 1/65536 s from the microsecond clock: 500000 us since the SR gives 32768.
    rtp_write_uint32(p + 20, m->sr_clock ? static_cast<uint32_t>((now - m->sr_clock) * 65536 / 1000000) : 0);
}

int rtp_rtcp_report(void* rtp, void* data, int bytes)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    auto* p = static_cast<uint8_t*>(data);
    uint64_t now = rtpclock();
    int n = report(s, p, bytes, now);
    s->init = 0;
    // When the report fills or overflows the buffer its size is returned without SDES and the
    // cycle stays.
    if (n >= bytes) return n;
    int m = sdes(s, p + n, bytes - n);
    s->rtcp_cycle = (s->rtcp_cycle + 1) % 24;
    return n + m;
}

int rtp_rtcp_bye(void* rtp, void* data, int bytes)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    // Only the own SSRC says goodbye, with no reason; 8 bytes in all.
    if (bytes < 8) return 8;
    auto* p = static_cast<uint8_t*>(data);
    header(p, 1, RTCP_BYE, 8);
    rtp_write_uint32(p + 4, s->self->ssrc);
    return 8;
}

int rtp_rtcp_app(void* rtp, void* data, int bytes, const char name[4], const void* app, int len)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    if (len < 0) return -1;
    // Reading the name big-endian and writing it back the same way keeps its four characters in
    // order.
    uint32_t word = rtp_read_uint32(reinterpret_cast<const uint8_t*>(name));
    return framed(s, static_cast<uint8_t*>(data), bytes, 0, RTCP_APP, &word, static_cast<const uint8_t*>(app), len);
}

int rtp_rtcp_rtpfb(void* rtp, void* data, int bytes, int fmt, const rtcp_fb_t* msg)
{
    // The format goes in the count field and the media SSRC in the second word.
    if (!rtcp_feedback_known(RTCP_RTPFB, fmt) || msg->bytes < 0) return -1;
    return framed(static_cast<rtp_session_t*>(rtp), static_cast<uint8_t*>(data), bytes, fmt, RTCP_RTPFB, &msg->media,
                  msg->fci, msg->bytes);
}

int rtp_rtcp_psfb(void* rtp, void* data, int bytes, int fmt, const rtcp_fb_t* msg)
{
    if (!rtcp_feedback_known(RTCP_PSFB, fmt) || msg->bytes < 0) return -1;
    return framed(static_cast<rtp_session_t*>(rtp), static_cast<uint8_t*>(data), bytes, fmt, RTCP_PSFB, &msg->media,
                  msg->fci, msg->bytes);
}

int rtp_rtcp_xr(void* rtp, void* data, int bytes, int type, const rtcp_xr_t* block)
{
    // Only RRT, DLRR and ECN blocks are built; the block must be whole words with a word count
    // that fits 16 bits.
    if (!rtcp_known(type, {RTCP_XR_RRT, RTCP_XR_DLRR, RTCP_XR_ECN}) || block->bytes < 0 || block->bytes % 4 != 0 ||
        block->bytes > 4 * 0xFFFF)
        return -1;
    auto* s = static_cast<rtp_session_t*>(rtp);
    int size = 8 + 4 + block->bytes;
    if (bytes < size) return size;
    auto* p = static_cast<uint8_t*>(data);
    header(p, 0, RTCP_XR, size);
    rtp_write_uint32(p + 4, s->self->ssrc);
    p[8] = static_cast<uint8_t>(type);
    p[9] = block->specific;
    // Block length in words after the block header: 12 bytes gives 3.
    rtp_write_uint16(p + 10, static_cast<uint16_t>(block->bytes / 4));
    if (block->bytes) memcpy(p + 12, block->data, block->bytes);
    return size;
}
