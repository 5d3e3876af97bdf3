// The RTP session: creation, the own member's sending counts, reception
// statistics of RTP received (RFC 3550 A.1, A.8) and the report interval
// (A.7).
#include "protocol/rtp_session.h"

#include "protocol/rtp_packet.h"
#include "protocol/rtp_session_internal.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kNtpOffset = 2208988800ull; // 1900 to 1970 in seconds
// A forward step of fewer than kMaxDropout numbers is normal, and a step back of up to
// kMaxMisorder (delta above 65436) is a late or duplicate packet. Anything between is a jump.
constexpr int kMaxDropout = 500;
constexpr int kMaxMisorder = 100;
constexpr uint32_t kSeqMod = 1u << 16;
// e - 1.5 is about 1.218, the divisor applied after the random factor in rtp_rtcp_interval.
constexpr double kCompensation = 2.71828 - 1.5; // e - 3/2

// Makes seq the new base and highest number and zeroes all counts, so loss and expected figures
// start afresh. rtp_seq_bad becomes 65537, which no 16-bit sequence number can equal.
void restart_statistics(rtp_member_t* m, uint16_t seq)
{
    m->rtp_seq_base = seq;
    m->rtp_seq = seq;
    m->rtp_seq_bad = kSeqMod + 1;
    m->rtp_seq_cycles = 0;
    m->rtp_packets = 0;
    m->rtp_bytes = 0;
    m->rtp_packets0 = 0;
    m->rtp_expected0 = 0;
}

// RFC 3550 A.1: whether the packet counts.
bool update_sequence(rtp_member_t* m, uint16_t seq)
{
    // Forward distance from the highest number, modulo 2^16: from 65530, packet 5 gives delta 11,
    // a normal step, and a cycle is added because 5 < 65530.
    uint16_t delta = static_cast<uint16_t>(seq - m->rtp_seq);
    // In probation only consecutive numbers count down. With probation at 2, the first in-order
    // packet is dropped, and the second restarts the statistics on itself and is counted. Any gap
    // puts probation back to 2 and follows the new number.
    if (m->rtp_probation) {
        if (seq == static_cast<uint16_t>(m->rtp_seq + 1)) {
            m->rtp_seq = seq;
            if (--m->rtp_probation == 0) {
                restart_statistics(m, seq);
                return true;
            }
        } else {
            m->rtp_probation = 2;
            m->rtp_seq = seq;
        }
        return false;
    }
    if (delta < kMaxDropout) {
        if (seq < m->rtp_seq) m->rtp_seq_cycles += kSeqMod; // wrapped
        m->rtp_seq = seq;
    } else if (delta <= kSeqMod - kMaxMisorder) {
        // A large jump: taken only when the next packet follows it.
        if (seq == m->rtp_seq_bad) {
            // The packet after the jump arrived, so statistics restart from it. With the highest
            // at 100, packet 5000 is dropped and remembers 5001, and a following 5001 restarts the
            // statistics and counts.
            restart_statistics(m, seq);
        } else {
            // Remembers the number that would confirm the jump, masked back into 0..65535 (65535
            // gives 0); this packet itself is not counted.
            m->rtp_seq_bad = (seq + 1) & (kSeqMod - 1);
            return false;
        }
    }
    // else a duplicate or late packet: counted, the highest stays
    return true;
}

} // namespace

// Wall-clock microseconds since 1970 from gettimeofday, used for send and arrival times and the
// "we sent" test; it moves when the system clock is set.
uint64_t rtpclock()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

uint64_t clock2ntp(uint64_t us)
{
    uint64_t seconds = us / 1000000 + kNtpOffset;
    // Since 10^6 = 2^6 * 15625, multiplying by 2^26/15625 equals us * 2^32/10^6: 500000 us becomes
    // 2^31, half a second. The product stays below 2^47.
    uint64_t fraction = (us % 1000000) * (1ull << 26) / 15625; // us * 2^32 / 10^6
    return (seconds << 32) | (fraction & 0xFFFFFFFF);
}

uint64_t ntp2clock(uint64_t ntp)
{
    uint64_t seconds = ((ntp >> 32) - kNtpOffset) & 0xFFFFFFFF;
    // The inverse scaling: 2^31 * 15625 >> 26 gives back 500000. Both directions truncate, so a
    // round trip can lose a microsecond.
    uint64_t us = (ntp & 0xFFFFFFFF) * 15625 >> 26;
    return seconds * 1000000 + us;
}

void* rtp_create(const rtp_session_handler_t* handler, void* param, uint32_t ssrc, uint32_t timestamp, int frequency,
                 int bandwidth, int sender)
{
    // calloc zeroes every field, so avg_rtcp_size, rtcp_cycle, the counts and the jitter start at
    // 0.
    auto* s = static_cast<rtp_session_t*>(calloc(1, sizeof(rtp_session_t)));
    if (!s) return nullptr;
    if (handler) s->handler = *handler;
    s->param = param;
    rtp_member_list_init(&s->members);
    rtp_member_list_init(&s->senders);
    s->self = rtp_member_create(ssrc);
    // The own member is the first entry of members. It keeps its creation reference in self, which
    // rtp_destroy drops after freeing the lists; rtp_session_member instead hands its reference to
    // the list.
    if (!s->self || rtp_member_list_add(&s->members, s->self) != 0) {
        rtp_member_release(s->self);
        free(s);
        return nullptr;
    }
    s->self->rtp_timestamp = timestamp;
    s->self->rtp_clock = rtpclock();
    // 5% of the session bandwidth goes to RTCP, truncated: 64000 gives 3200.
    s->rtcp_bw = static_cast<int>(bandwidth * 0.05);
    s->frequency = frequency;
    // init selects the 2.5 s minimum in rtp_rtcp_interval.
    s->init = 1;
    s->role = sender ? RTP_SENDER : RTP_RECEIVER;
    return s;
}

int rtp_destroy(void* rtp)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    if (!s) return 0;
    rtp_member_list_free(&s->members);
    rtp_member_list_free(&s->senders);
    rtp_member_release(s->self);
    free(s);
    return 0;
}

rtp_member_t* rtp_session_member(rtp_session_t* s, uint32_t ssrc)
{
    rtp_member_t* m = rtp_member_list_find(&s->members, ssrc);
    if (m) return m;
    m = rtp_member_create(ssrc);
    if (!m) return nullptr;
    int r = rtp_member_list_add(&s->members, m);
    rtp_member_release(m); // the list holds it
    return r == 0 ? m : nullptr;
}

// The same member object is added to senders, so a sender appears in both lists; the own member is
// not added here.
rtp_member_t* rtp_session_sender(rtp_session_t* s, uint32_t ssrc)
{
    rtp_member_t* m = rtp_member_list_find(&s->senders, ssrc);
    if (m) return m;
    m = rtp_session_member(s, ssrc);
    if (!m || rtp_member_list_add(&s->senders, m) != 0) return nullptr;
    return m;
}

int rtp_onsend(void* rtp, const void* data, int bytes)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    // Any call marks the session a sender, before the packet is parsed, so even a packet that
    // fails to parse switches the role used by rtp_rtcp_interval.
    s->role = RTP_SENDER;
    rtp_packet_t pkt;
    if (rtp_packet_deserialize(&pkt, data, bytes) != 0) return -1;
    rtp_member_t* self = s->self;
    self->rtp_timestamp = pkt.rtp.timestamp;
    self->rtp_clock = rtpclock();
    self->rtp_packets += 1;
    // Only payload bytes are counted, not the RTP header.
    self->rtp_bytes += pkt.payloadlen;
    return 0;
}

int rtp_onreceived(void* rtp, const void* data, int bytes)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    rtp_packet_t pkt;
    if (rtp_packet_deserialize(&pkt, data, bytes) != 0) return -1;
    // The SSRC's member is listed as a sender on its first packet, before update_sequence decides
    // whether that packet counts.
    rtp_member_t* sender = rtp_session_sender(s, pkt.rtp.ssrc);
    if (!sender) return -1;
    uint64_t now = rtpclock();
    uint16_t seq = static_cast<uint16_t>(pkt.rtp.seq);
    if (!sender->rtp_seen) {
        sender->rtp_seen = 1;
        sender->rtp_seq = static_cast<uint16_t>(seq - 1); // the first packet of its probation
    }
    // Packets in probation or after an unconfirmed jump leave the counts, timestamp and clock
    // untouched.
    if (!update_sequence(sender, seq)) return 0;

    // Jitter needs a previous counted packet; after a restart rtp_packets is 0, so the restarting
    // packet skips this step.
    if (sender->rtp_packets > 0) {
        // Interarrival jitter, in timestamp units.
        double d = static_cast<double>(static_cast<int32_t>(pkt.rtp.timestamp - sender->rtp_timestamp)) -
                   static_cast<double>(s->frequency) * static_cast<double>(static_cast<int64_t>(now - sender->rtp_clock)) /
                       1000000.0;
        // Example: at 90000 Hz, packets 3600 ticks apart that arrive 50 ms apart give d = 3600 -
        // 4500 = -900, taken as 900, and jitter grows from 0 by 900/16 = 56.25.
        if (d < 0) d = -d;
        sender->jitter += (d - sender->jitter) / 16.0;
    }
    // rtp_timestamp and rtp_clock become the reference for the next jitter step.
    sender->rtp_packets += 1;
    sender->rtp_bytes += pkt.payloadlen;
    sender->rtp_timestamp = pkt.rtp.timestamp;
    sender->rtp_clock = now;
    return 0;
}

int rtp_rtcp_interval(void* rtp)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    // members includes the own member; senders adds it only for the sender role, since it is never
    // in the senders list.
    int members = s->members.count;
    int senders = s->senders.count + (s->role == RTP_SENDER ? 1 : 0);
    bool we_sent = rtpclock() - s->self->rtp_clock < RTP_SEND_RECENT_US;
    double bandwidth = s->rtcp_bw;
    double n = members;
    // Senders get 25% of the RTCP bandwidth and receivers 75% only while senders are at most a
    // quarter of members; otherwise all members share all of it.
    if (senders <= members * 0.25) {
        if (we_sent) {
            bandwidth *= 0.25;
            n = senders;
        } else {
            bandwidth *= 0.75;
            n = members - senders;
        }
    }
    double minimum = s->init ? 2.5 : 5.0;
    // Without bandwidth the rule has nothing to divide: the minimum holds.
    double t = bandwidth > 0 ? s->avg_rtcp_size * n / bandwidth : 0;
    if (t < minimum) t = minimum;
    // drand48 gives [0, 1), so the factor runs from 0.5 up to just below 1.5.
    t = t * (drand48() + 0.5) / kCompensation;
    return static_cast<int>(t * 1000);
}

int rtp_set_info(void* rtp, const char* cname, const char* name)
{
    auto* s = static_cast<rtp_session_t*>(rtp);
    // CNAME is set before NAME, so when NAME is rejected the new CNAME stays. Lengths exclude the
    // terminator, and rtp_member_setvalue refuses more than 255 bytes.
    if (cname && rtp_member_setvalue(s->self, RTCP_SDES_CNAME, reinterpret_cast<const uint8_t*>(cname),
                                     static_cast<int>(strlen(cname))) != 0)
        return -1;
    if (name && rtp_member_setvalue(s->self, RTCP_SDES_NAME, reinterpret_cast<const uint8_t*>(name),
                                    static_cast<int>(strlen(name))) != 0)
        return -1;
    return 0;
}

namespace {

const char* sdes_text(rtp_session_t* s, uint32_t ssrc, int item)
{
    // Only the members list is searched: an SSRC not heard of, or an item never set, gives null.
    // The returned text belongs to the member and is not copied.
    rtp_member_t* m = rtp_member_list_find(&s->members, ssrc);
    if (!m || !m->sdes[item].data) return nullptr;
    // Items are kept with a terminator byte beyond their length.
    return reinterpret_cast<const char*>(m->sdes[item].data);
}

} // namespace

const char* rtp_get_cname(void* rtp, uint32_t ssrc)
{
    return sdes_text(static_cast<rtp_session_t*>(rtp), ssrc, RTCP_SDES_CNAME);
}

const char* rtp_get_name(void* rtp, uint32_t ssrc)
{
    return sdes_text(static_cast<rtp_session_t*>(rtp), ssrc, RTCP_SDES_NAME);
}

uint32_t rtp_ssrc()
{
    uint32_t ssrc = 0;
    // /dev/urandom is tried first; a failed open or a short read moves on to /dev/random, and
    // rand() is the last resort. O_CLOEXEC keeps the descriptor out of exec'd children.
    for (const char* device : {"/dev/urandom", "/dev/random"}) {
        int fd = open(device, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = read(fd, &ssrc, sizeof(ssrc));
        close(fd);
        if (n == sizeof(ssrc)) return ssrc;
    }
    return static_cast<uint32_t>(rand());
}

int rtp_member_count(void* rtp)
{
    // Includes the own member.
    return static_cast<rtp_session_t*>(rtp)->members.count;
}

int rtp_sender_count(void* rtp)
{
    // Only SSRCs heard sending; the own member is never in this list, unlike the sender count in
    // rtp_rtcp_interval.
    return static_cast<rtp_session_t*>(rtp)->senders.count;
}
