#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mpp/mpp_api.h"

// Inside of frames and packets, for the decoder context.

// A decoded picture or an information change.
struct FrameRecord {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hor_stride = 0;
    uint32_t ver_stride = 0;
    size_t buf_size = 0;
    uint32_t info_change = 0;
    uint32_t errinfo = 0;
    uint32_t discard = 0;
    int64_t pts = 0;
    MppFrameFormat fmt = MPP_FMT_YUV420SP;
    MppBuffer buffer = nullptr; // held once by the frame
};

// A new frame (null when out of memory); `buffer`, when given, gains a hold.
FrameRecord* frame_record_make(const FrameRecord& fields, MppBuffer buffer);

// The bytes a packet hands over (`length` bytes from `pos`). False when they
// do not lie inside the packet's data.
bool packet_bytes(const MppPacket packet, const uint8_t** bytes, size_t* length);

// An encoder configuration: every value set, by name.
struct EncCfgRecord {
    std::map<std::string, int64_t> values;
};
EncCfgRecord* enc_cfg_record(void* cfg);

// A packet that owns its bytes (encoder output), released with
// mpp_packet_deinit. Null when out of memory.
MppPacket packet_record_own(std::vector<uint8_t>&& bytes, int64_t pts = 0);
