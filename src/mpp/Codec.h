#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "mpp/mpp_api.h"

struct CConnInfo;

// Crop rectangle found by the black-border detection.
struct MYRECT_S {
    int32_t x; // left edge of the crop
    int32_t y; // top edge, always 0
    int32_t left; // first non-black column of the measured line
    int32_t right; // first column of the black run that ends the picture
    uint32_t width;
    uint32_t height;
};

// The hardware decoder of one source on the screen. Made by the message
// server when it starts the source and kept in the source's CConnInfo; the
// source's decode thread feeds it whole frames with put_packet, and its own
// output thread hands every decoded picture to the display list (at most
// three of one source at a time) until the source's dec_quit is set or the
// decoder is destroyed.
//
// The decoder outlives its output thread: deinit (and so the destructor)
// stops the thread and waits for it before the decoding context goes.
// Pictures already on the display keep their buffers until the display
// releases them.
class Codec {
public:
    Codec();
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // Message server's loop thread, once. 0, or -1 when the decoder cannot
    // be set up (no output thread then).
    int init(MppCodingType type, int width, int height, int drm_fd, std::shared_ptr<CConnInfo>& conn);
    // Decode thread: one whole Annex-B frame; returns once the decoder has
    // taken its own copy (0), or -1 when the source stops or the box quits
    // first, or the decoder is not set up.
    int put_packet(unsigned char* data, int len, std::shared_ptr<CConnInfo>& conn);
    // Any thread: the picture size of the last information change.
    void get_decoded_res(int& w, int& h);
    // Stops the output thread, then releases the decoding context. Always 0.
    int deinit();
    // The output thread's body.
    void thread_output(std::shared_ptr<CConnInfo>& conn);

    // Measures the black pillars of an NV12 picture from its top line.
    // 0 and a crop inside the picture, or -1 when the line is not a picture
    // between black pillars.
    int black_boarder_detect(void* pic, int lines, int width, int height, int hor_stride, int ver_stride,
                             MYRECT_S& rect);
    int detect_one_line(unsigned char* luma, unsigned char* chroma, int count, int vstride, MYRECT_S& rect);

    // What became of the pictures, for the logs and the tests.
    struct Counts {
        std::atomic<uint32_t> shown{0}; // handed to the display list
        std::atomic<uint32_t> busy{0}; // released: three of the source already out
        std::atomic<uint32_t> hidden{0}; // released: the source was not shown
        std::atomic<uint32_t> errors{0}; // released: decoded from damaged input
        std::atomic<uint32_t> skipped{0}; // released: the first before border detection
        std::atomic<uint32_t> info_changes{0};
    };
    const Counts& counts() const { return mCounts; }

private:
    void on_info_change(MppFrame frame, CConnInfo& conn, int ch);
    void on_error(MppFrame frame, std::shared_ptr<CConnInfo>& conn, int ch);
    // Border detection for a Miracast picture. False when the picture is
    // to be dropped (the first one is).
    bool detect_borders(MppFrame frame, CConnInfo& conn, int ch);
    void show(MppFrame frame, std::shared_ptr<CConnInfo>& conn, int ch);
    void release_group();

    MYRECT_S mRect{};
    MppCtx mCtx = nullptr;
    MppApi* mApi = nullptr;
    int32_t mOutW = 0, mOutH = 0;
    std::atomic<int32_t> mFrameW{0}, mFrameH{0}; // read by get_decoded_res on other threads
    int32_t mDrmFd = -1;
    int32_t mHorStride = 0, mVerStride = 0;
    float mCrtcRatio = 0;
    float mFrameRatio = 0;
    int32_t mFps = 0;
    int32_t mSkipFrames = 1;
    uint8_t mCropValid = 0;
    uint8_t mDetectDone = 0;
    int64_t mLastErrTime = 0;
    int64_t mFpsStart = 0;
    int32_t mFpsCount = 0;
    MppBufferGroup mFrmGrp = nullptr;
    int32_t mPutRetry = 0;
    MppPacket mPacket = nullptr;
    MppCodingType mType{};
    std::shared_ptr<std::thread> mThread;
    std::atomic<bool> mStop{false}; // set by deinit: the output thread ends
    Counts mCounts;
};

// Installs the display's entries for decoder pictures (their buffer's
// descriptor, their release). Start-up calls it before the display thread.
void codec_install_display_hooks();
