// ts_dump FILE: runs the MPEG-TS demuxer over a file and prints one line per
// delivered frame, "pid codec pts dts key size" (codec named as ffprobe
// names it, timestamps in 90 kHz ticks or "-", key 0 or 1), then
// "frames N".
#include "protocol/mpeg_ts.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// MPEG audio layer from the frame header: mp1, mp2 or mp3.
const char* mpeg_audio_name(const uint8_t* data, size_t bytes)
{
    if (bytes >= 2 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0) {
        int layer = (data[1] >> 1) & 0x03;
        if (layer == 3) return "mp1";
        if (layer == 2) return "mp2";
    }
    return "mp3";
}

const char* codec_name(int codecid, const uint8_t* data, size_t bytes)
{
    // Unknown stream types give nullptr, which print_frame shows as the type number in hex.
    switch (codecid) {
    case PSI_STREAM_MPEG1:
    case PSI_STREAM_MPEG2:
        return "mpeg2video";
    case PSI_STREAM_AUDIO_MPEG1:
    case PSI_STREAM_MP3:
        return mpeg_audio_name(data, bytes);
    case PSI_STREAM_AAC:
        return "aac";
    case PSI_STREAM_MPEG4:
        return "mpeg4";
    case PSI_STREAM_MPEG4_AAC_LATM:
        return "aac_latm";
    case PSI_STREAM_H264:
        return "h264";
    case PSI_STREAM_H265:
        return "hevc";
    case PSI_STREAM_H266:
        return "vvc";
    case PSI_STREAM_AUDIO_AC3:
        return "ac3";
    case PSI_STREAM_AUDIO_EAC3:
        return "eac3";
    case PSI_STREAM_AUDIO_OPUS:
        return "opus";
    case PSI_STREAM_AV1:
        return "av1";
    default:
        return nullptr;
    }
}

void print_time(int64_t t)
{
    // Frames without a timestamp print "-" in its place.
    if (t == PTS_NO_VALUE)
        printf(" -");
    else
        printf(" %" PRId64, t);
}

int print_frame(void* param, int, int stream, int codecid, int flags, int64_t pts, int64_t dts, const void* data,
                size_t bytes)
{
    // param is main's frame counter, counted for every frame whether or not its codec is named.
    ++*static_cast<unsigned long*>(param);
    const char* name = codec_name(codecid, static_cast<const uint8_t*>(data), bytes);
    if (name)
        printf("%d %s", stream, name);
    else
        printf("%d 0x%02x", stream, codecid);
    print_time(pts);
    print_time(dts);
    // Example line for a 5000-byte key frame: "256 h264 3600 0 1 5000".
    printf(" %d %zu\n", flags & MPEG_FLAG_IDR_FRAME ? 1 : 0, bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: ts_dump FILE\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "ts_dump: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    unsigned long frames = 0;
    ts_demuxer_t* ts = ts_demuxer_create(print_frame, &frames);
    uint8_t packet[TS_PACKET_SIZE];
    size_t n = 0, packets = 0;
    int status = 0;
    // Only whole packets are fed; the loop ends at the first short read, which leaves its byte
    // count in n.
    while ((n = fread(packet, 1, sizeof(packet), in)) == sizeof(packet)) {
        // Only the first packet's sync byte is checked; later packets go to the demuxer as they
        // are.
        if (packets == 0 && packet[0] != 0x47) {
            fprintf(stderr, "ts_dump: %s is not an MPEG transport stream (no sync byte at its start)\n", argv[1]);
            status = 1;
            break;
        }
        ++packets;
        ts_demuxer_input(ts, packet, sizeof(packet));
    }
    // A read error is reported even after packets were fed, and then no frame count is printed.
    if (ferror(in)) {
        fprintf(stderr, "ts_dump: cannot read %s: %s\n", argv[1], strerror(errno));
        status = 1;
    } else if (status == 0 && packets == 0) {
        fprintf(stderr, "ts_dump: %s holds no whole transport stream packet\n", argv[1]);
        status = 1;
    }
    if (status == 0) {
        if (n > 0) fprintf(stderr, "ts_dump: %zu bytes after the last whole packet ignored\n", n);
        // Flushing delivers frames the demuxer still holds, so the count printed after it includes
        // them.
        ts_demuxer_flush(ts);
        printf("frames %lu\n", frames);
    }
    // Runs on every path once the file was opened, failed or not.
    ts_demuxer_destroy(ts);
    fclose(in);
    return status;
}
