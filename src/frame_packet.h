#pragma once

#include <cstdint>
#include <memory>

// One received frame waiting in a channel's queue for its decode thread.
struct FramePacket {
    int32_t channel = 0;
    int32_t length = 0;
    std::shared_ptr<uint8_t[]> data;
};
