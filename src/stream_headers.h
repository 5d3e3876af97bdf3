#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

// The H.264 stream headers of the screen encoder (SPS and PPS without their
// start codes), kept for the restreaming server's SDP. Written by the
// encoder's output thread, cleared when the encoder starts again, read by
// the server: a small lock so that a reader never sees half of an update.
// Every store and clear counts one generation, so that what was made from
// the headers (the SDP) can tell when it is out of date.
class StreamHeaders {
public:
    static constexpr int kSpsCapacity = 256;
    static constexpr int kPpsCapacity = 128;

    // Stores what is given; a length outside 0..capacity stores nothing.
    void store(const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len)
    {
        if (sps_len < 0 || sps_len > kSpsCapacity || pps_len < 0 || pps_len > kPpsCapacity) return;
        std::lock_guard<std::mutex> guard(lock_);
        std::copy_n(sps, sps_len, sps_);
        std::copy_n(pps, pps_len, pps_);
        sps_len_ = sps_len;
        pps_len_ = pps_len;
        ++generation_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        sps_len_ = pps_len_ = 0;
        ++generation_;
    }
    uint64_t generation() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return generation_;
    }
    // Copies both out (buffers of the capacities above); returns the SPS length.
    int snapshot(uint8_t* sps, int& sps_len, uint8_t* pps, int& pps_len) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::copy_n(sps_, sps_len_, sps);
        std::copy_n(pps_, pps_len_, pps);
        sps_len = sps_len_;
        pps_len = pps_len_;
        return sps_len;
    }
    int sps_length() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return sps_len_;
    }
    int pps_length() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return pps_len_;
    }

private:
    mutable std::mutex lock_;
    uint8_t sps_[kSpsCapacity] = {};
    uint8_t pps_[kPpsCapacity] = {};
    int sps_len_ = 0;
    int pps_len_ = 0;
    uint64_t generation_ = 0;
};
