#pragma once

// The two halves of screen sharing: the writeback loop, which has the
// display write the composed screen into the encoder's input frame and
// encodes it 30 times a second, and the output, which takes the encoded
// access units and hands them on. They meet through the encoder's `inited` and
// `reinit_wait`: on a change of encoding size the loop lets go of the
// encoder and waits until the output has seen it gone before making it again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "sharing/writeback.h"

class CMirrorCtrl;
class Display;
class MppEncoder;

// What sharing needs of the display.
class WritebackScreen {
public:
    virtual ~WritebackScreen() = default;
    virtual void output_size(int& width, int& height) = 0;
    // The display changes its mode, or the box updates its firmware or resets.
    virtual bool paused() = 0;
    // Writes the screen back into the framebuffer; 0 or an error.
    virtual int start(int fb_id) = 0;
    // The fence of the last writeback: readable once it is done; below 1
    // when there is none.
    virtual int fence() = 0;
};

// The box's display as sharing's screen.
std::unique_ptr<WritebackScreen> display_screen(CMirrorCtrl& ctx, std::shared_ptr<Display> display);

class WritebackLoop {
public:
    WritebackLoop(CMirrorCtrl& ctx, WritebackScreen& screen, std::shared_ptr<MppEncoder> encoder);

    // Sets the encoder up for the current output size; 0 or its error.
    int first_init();
    // Passes until the context's quit flag.
    void run();
    // One pass: at most one frame written back and encoded, then the pause
    // that paces the frames.
    void pass();

private:
    bool paused();
    void idle();
    void follow_output_size();
    void wait_and_encode(int fence, int64_t t0);

    CMirrorCtrl& ctx_;
    WritebackScreen& screen_;
    std::shared_ptr<MppEncoder> encoder_;
    int out_w_ = 0, out_h_ = 0, enc_w_ = 0, enc_h_ = 0;
    // The next frame is to be a key frame; armed once its writeback is under way.
    bool idr_mark_ = false, idr_armed_ = false;
    int64_t window_start_ = 0;
    int frames_ = 0;
};

class WritebackOutput {
public:
    // `send` takes each access unit and when its picture was taken
    // (wboutput_send on the box).
    using Send = std::function<WbOutput(unsigned char* data, int len, int64_t taken_us)>;
    WritebackOutput(CMirrorCtrl& ctx, WritebackScreen& screen, std::shared_ptr<MppEncoder> encoder, Send send);

    // False when no packet buffer can be had.
    bool ready() const { return packet_ != nullptr; }
    // Passes until the context's quit flag.
    void run();
    // One pass: takes at most one access unit; how long to rest before the next.
    std::chrono::milliseconds pass();

private:
    CMirrorCtrl& ctx_;
    WritebackScreen& screen_;
    std::shared_ptr<MppEncoder> encoder_;
    Send send_;
    std::unique_ptr<unsigned char[]> packet_;
};
