#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rkmedia/media_buffer.h"

// What the fake receiver chip under the root says right now.
struct ChipStatus {
    bool stable = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    int audio_code = 0; // 32, 44, 48; 0 no sound
};
ChipStatus read_chip_status();

// One line of what the channels did, appended to /tmp/rkmedia.log under the
// root ("vi 0 enable 1920x1080 buffers 5", "ai 0 disable" ...), so that a
// test sees when capture started and stopped.
void media_log(const std::string& line);

// A capture channel: attributes, enable, start, disable, and buffers that
// come one period apart while its input is there. A consumer that falls
// behind gets what is due at once, up to `max_lag` periods; older ones are
// lost, as a device overwrites what nobody took.
class PacedChannel {
public:
    explicit PacedChannel(std::string name, int max_lag) : name_(std::move(name)), max_lag_(max_lag) {}
    virtual ~PacedChannel() = default;
    PacedChannel(const PacedChannel&) = delete;
    PacedChannel& operator=(const PacedChannel&) = delete;

    RK_S32 enable();
    RK_S32 start();
    RK_S32 disable();
    MediaBuffer* get(int timeout_ms);

protected:
    // Under lock_.
    bool has_attr_ = false;
    bool attr_settable() const { return state_ == State::Idle; }
    std::mutex lock_;

private:
    // Whether input is there now, and the time between two buffers.
    virtual bool input_present(uint64_t& period_ns) = 0;
    virtual size_t buffer_size() const = 0;
    virtual uint32_t buffer_count() const = 0;
    virtual std::string describe() const = 0;
    virtual void open_source() = 0;
    virtual void close_source() = 0;
    // Fills buffer number `index` of the stream.
    virtual void fill(MediaBuffer& buffer, uint64_t index) = 0;

    enum class State { Idle, Enabled, Streaming };
    const std::string name_;
    const int max_lag_;
    std::condition_variable wake_;
    State state_ = State::Idle;
    uint64_t generation_ = 0;
    std::shared_ptr<BufferPool> pool_;
    uint64_t next_due_ns_ = 0; // 0: the stream (re)starts with the next buffer
    uint64_t index_ = 0;
};

uint64_t media_now_ns();

// The next buffer of the video or audio input channel `chn`.
MEDIA_BUFFER vi_get_buffer(RK_S32 chn, RK_S32 timeout_ms);
MEDIA_BUFFER ai_get_buffer(RK_S32 chn, RK_S32 timeout_ms);
