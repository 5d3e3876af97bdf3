// Access units of H.264, H.265 and H.266 in Annex-B form: start codes, the
// boundary rules, the splitter run on a stream's pending bytes, and the
// codec guess from the parameter sets present.
#include "protocol/mpeg_pes.h"

#include <cstring>

namespace {

// How many bytes before newly appended data the boundary search restarts,
// so that a start code cut between two pieces is found.
size_t look_back(int codecid)
{
    return codecid == PSI_STREAM_H264 ? 4 : 5;
}

int h264_type(const uint8_t* nal)
{
    return nal[0] & 0x1F;
}

int h265_type(const uint8_t* nal)
{
    return (nal[0] >> 1) & 0x3F;
}

int h266_type(const uint8_t* nal)
{
    return nal[1] >> 3;
}

// Whether the NAL unit at nal (avail bytes, at least those the codec's rule
// reads) begins a new access unit once a slice was seen; updates the state
// for slices.
bool h264_boundary(const uint8_t* nal, int* vcl)
{
    int type = h264_type(nal);
    if (*vcl > 0) {
        if ((type >= 6 && type <= 9) || (type >= 14 && type <= 18)) return true;
        if ((type == 1 || type == 2 || type == 5) && (nal[1] & 0x80)) return true; // first_mb_in_slice 0
    }
    if (type >= 1 && type <= 5) *vcl = type == 5 ? 1 : 2;
    return false;
}

bool h265_boundary(const uint8_t* nal, int* vcl)
{
    int type = h265_type(nal);
    int layer = ((nal[0] & 0x01) << 5) | (nal[1] >> 3);
    if (*vcl > 0) {
        if (type >= 32 && type <= 34) return true; // VPS, SPS, PPS
        if (layer == 0 && (type == 35 || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55)))
            return true;
        if (type < 32 && (nal[2] & 0x80)) return true; // first_slice_segment_in_pic_flag
    }
    if (type < 32) *vcl = type >= 16 && type <= 23 ? 1 : 2;
    return false;
}

// H.266 has its own NAL types (in the second header byte): parameter sets,
// APS, picture header, AUD and prefix SEI begin a unit, as does a slice that
// carries its picture header.
bool h266_boundary(const uint8_t* nal, int* vcl)
{
    int type = h266_type(nal);
    int layer = nal[0] & 0x3F;
    if (*vcl > 0) {
        if (type >= 12 && type <= 16) return true; // OPI, DCI, VPS, SPS, PPS
        if (layer == 0 && (type == 17 || type == 19 || type == 20 || type == 23 || type == 26 || type == 28 ||
                           type == 29))
            return true;
        if (type < 12 && (nal[2] & 0x80)) return true; // sh_picture_header_in_slice_header_flag
    }
    if (type < 12) *vcl = type >= 7 && type <= 10 ? 1 : 2;
    return false;
}

// The shared scan: bytes_needed bytes of the NAL unit must be in hand to
// judge it.
int find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl, size_t bytes_needed,
                         bool (*boundary)(const uint8_t*, int*))
{
    size_t at = 0;
    while (at < bytes) {
        size_t start_code = 0;
        int n = mpeg_h264_find_nalu(data + at, bytes - at, &start_code);
        if (n < 0) return -1;
        size_t nal = at + n;
        if (nal + bytes_needed > bytes) return -1; // judged when more data comes
        if (boundary(data + nal, vcl)) return static_cast<int>(nal - start_code);
        at = nal;
    }
    return -1;
}

int access_unit_delimiter_type(int codecid)
{
    return codecid == PSI_STREAM_H264 ? 9 : codecid == PSI_STREAM_H265 ? 35 : 20;
}

int nal_type(int codecid, const uint8_t* nal, size_t avail)
{
    if (codecid == PSI_STREAM_H264) return avail >= 1 ? h264_type(nal) : -1;
    if (codecid == PSI_STREAM_H265) return avail >= 1 ? h265_type(nal) : -1;
    return avail >= 2 ? h266_type(nal) : -1;
}

// Delivers one access unit without its leading delimiters.
int deliver_unit(const pes_frame_t* frame, const pes_t* pes, const uint8_t* unit, size_t bytes, int vcl,
                 ts_demuxer_packet_handler onpacket, void* param)
{
    size_t start_code = 0;
    int n = mpeg_h264_find_nalu(unit, bytes, &start_code);
    if (n < 0) return -1;
    size_t first = n - start_code;
    const int aud = access_unit_delimiter_type(frame->codecid);
    while (nal_type(frame->codecid, unit + n, bytes - n) == aud) {
        int next = mpeg_h264_find_nalu(unit + n, bytes - n, &start_code);
        if (next < 0) return 0; // nothing but delimiters
        n += next;
        first = n - start_code;
    }
    if (!onpacket) return 0;
    int flags = vcl == 1 ? frame->flags | MPEG_FLAG_IDR_FRAME : frame->flags & ~MPEG_FLAG_IDR_FRAME;
    return onpacket(param, pes->pn, pes->pid, frame->codecid, flags, frame->pts, frame->dts, unit + first,
                    bytes - first);
}

int find_boundary(int codecid, const uint8_t* data, size_t bytes, int* vcl)
{
    if (codecid == PSI_STREAM_H264) return mpeg_h264_find_new_access_unit(data, bytes, vcl);
    if (codecid == PSI_STREAM_H265) return mpeg_h265_find_new_access_unit(data, bytes, vcl);
    return mpeg_h266_find_new_access_unit(data, bytes, vcl);
}

// Lets the first NAL unit of a new access unit set the splitter state.
void judge_first_nal(pes_frame_t* frame, size_t unit)
{
    size_t start_code;
    int n = mpeg_h264_find_nalu(frame->data + unit, frame->size - unit, &start_code);
    if (n < 0 || unit + n + 3 > frame->size) return;
    const uint8_t* nal = frame->data + unit + n;
    if (frame->codecid == PSI_STREAM_H264)
        h264_boundary(nal, &frame->vcl);
    else if (frame->codecid == PSI_STREAM_H265)
        h265_boundary(nal, &frame->vcl);
    else
        h266_boundary(nal, &frame->vcl);
}

int first_nal_type(const uint8_t* data, size_t bytes, int (*type)(const uint8_t*), size_t header)
{
    size_t start_code;
    int n = mpeg_h264_find_nalu(data, bytes, &start_code);
    if (n < 0 || n + header > bytes) return -1;
    return type(data + n);
}

} // namespace

int mpeg_h264_find_nalu(const uint8_t* data, size_t bytes, size_t* start_code_size)
{
    // Every 01 byte is a candidate (memchr runs over the rest at memory
    // speed); it ends a start code when two zeros stand before it.
    for (size_t i = 2; i < bytes;) {
        const auto* one = static_cast<const uint8_t*>(memchr(data + i, 1, bytes - i));
        if (!one) return -1;
        i = static_cast<size_t>(one - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) {
            *start_code_size = i >= 3 && data[i - 3] == 0 ? 4 : 3;
            return static_cast<int>(i + 1);
        }
        i += 3; // the earliest byte that can have two zeros before it
    }
    return -1;
}

int mpeg_h264_find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl)
{
    return find_new_access_unit(data, bytes, vcl, 2, h264_boundary);
}

int mpeg_h265_find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl)
{
    return find_new_access_unit(data, bytes, vcl, 3, h265_boundary);
}

int mpeg_h266_find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl)
{
    return find_new_access_unit(data, bytes, vcl, 3, h266_boundary);
}

int mpeg_packet_h26x(pes_frame_t* frame, pes_t* pes, size_t bytes, ts_demuxer_packet_handler onpacket, void* param)
{
    if (frame->codecid == 0) {
        frame->sid = pes->sid;
        frame->codecid = pes->codecid;
        frame->flags = pes->flags;
        frame->pts = pes->pts;
        frame->dts = pes->dts;
    }
    size_t back = look_back(frame->codecid);
    size_t pending = frame->size - bytes;
    size_t at = pending < back ? 0 : pending - back;
    size_t unit = 0; // where the access unit in progress begins
    int r = 0;
    for (;;) {
        int n = find_boundary(frame->codecid, frame->data + at, frame->size - at, &frame->vcl);
        if (n < 0) break;
        size_t boundary = at + n;
        // A fourth zero in front of 00 00 01 (left out of the look-back) belongs to the start code.
        if (boundary > unit && frame->data[boundary - 1] == 0 && frame->data[boundary + 2] == 1) --boundary;
        int vcl = frame->vcl;
        frame->vcl = 0;
        if (boundary > unit) r = deliver_unit(frame, pes, frame->data + unit, boundary - unit, vcl, onpacket, param);
        // The next unit starts here, with the timestamps of the PES in hand;
        // its first NAL unit is judged again, now as the first of its unit.
        unit = boundary;
        at = boundary;
        frame->sid = pes->sid;
        frame->flags = pes->flags;
        frame->pts = pes->pts;
        frame->dts = pes->dts;
        if (r != 0) {
            judge_first_nal(frame, unit);
            break;
        }
    }
    if (unit > 0) {
        memmove(frame->data, frame->data + unit, frame->size - unit);
        frame->size -= unit;
    }
    return r;
}

int mpeg_h26x_verify(const uint8_t* data, size_t bytes, int* codec)
{
    bool h264[3] = {false, false, false}; // IDR, SPS, PPS
    bool h265[3] = {false, false, false}; // VPS, SPS, PPS
    bool h266[2] = {false, false};        // VPS, SPS
    size_t at = 0;
    int first = -1;
    for (int count = 0; count < 10 && at < bytes; ++count) {
        size_t start_code;
        int n = mpeg_h264_find_nalu(data + at, bytes - at, &start_code);
        if (n < 0 || at + n + 2 > bytes) break;
        const uint8_t* nal = data + at + n;
        if (first < 0) first = static_cast<int>(at + n);
        int t = h264_type(nal);
        if (t == 5) h264[0] = true;
        if (t == 7) h264[1] = true;
        if (t == 8) h264[2] = true;
        t = h265_type(nal);
        if (t >= 32 && t <= 34) h265[t - 32] = true;
        t = h266_type(nal);
        if (t == 14 || t == 15) h266[t - 14] = true;
        at += n;
    }
    bool is264 = h264[0] && h264[1] && h264[2];
    bool is265 = h265[0] && h265[1] && h265[2];
    bool is266 = h266[0] && h266[1];
    *codec = 0;
    if (is264 && !is265 && !is266)
        *codec = 1;
    else if (is265 && !is264 && !is266)
        *codec = 2;
    else if (is266 && !is264 && !is265)
        *codec = 3;
    else if (first >= 0 && static_cast<size_t>(first) + 1 < bytes && data[first] == 0xB0 &&
             (data[first + 1] & 0x30) == 0)
        *codec = 4;
    return *codec ? 0 : -1;
}

int mpeg_h264_start_with_access_unit_delimiter(const uint8_t* data, size_t bytes)
{
    return first_nal_type(data, bytes, h264_type, 1) == 9 ? 1 : 0;
}

int mpeg_h265_start_with_access_unit_delimiter(const uint8_t* data, size_t bytes)
{
    return first_nal_type(data, bytes, h265_type, 2) == 35 ? 1 : 0;
}

int mpeg_h264_find_keyframe(const uint8_t* data, size_t bytes)
{
    size_t at = 0;
    while (at < bytes) {
        size_t start_code;
        int n = mpeg_h264_find_nalu(data + at, bytes - at, &start_code);
        if (n < 0 || at + n >= bytes) return 0;
        int type = h264_type(data + at + n);
        if (type >= 1 && type <= 5) return type == 5 ? 1 : 0;
        at += n;
    }
    return 0;
}
