/*
 * Builds a throwaway box root for display tests: BOX_ROOT points at a temporary directory holding
 * a fake HDMI connector's status and mode list, the settings directory and a tmp directory. SetUp
 * also installs a fresh CMirrorCtrl as spMirrorCtrlPtr, resets the display hooks and power-cycles
 * the virtual KMS device. Tests then get a Display from make_display or start_display_thread, feed
 * it NV12 pictures from TestPicture, and read the composed output back through screen(). TearDown
 * stops the frame-loop thread before it releases the display and context.
 */
#pragma once

// A temporary box root with a monitor, the settings the display reads and a
// fresh main context, for the display's tests.

#include <gtest/gtest.h>
#include <semaphore.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "boxroot/box_root.h"
#include "config/ini.h"
#include "drm/virtual_kms.h"
#include "drm/virtual_screen.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"

// BT.601 studio range, as decoded pictures are.
inline void rgb_to_yuv(uint32_t rgb, uint8_t& y, uint8_t& u, uint8_t& v)
{
    // Integer BT.601 studio range; for white (0xffffff) y = (220*255+128)>>8 + 16 = 235, and u and
    // v come out at 128.
    int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Checks only the three low bytes, so any alpha byte is ignored; each channel may differ by up to
// the tolerance inclusive.
inline bool near_rgb(uint32_t got, uint32_t want, int tolerance = 14)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > tolerance) return false;
    return true;
}

// An NV12 picture in a memfd, as a decoder would hand it over.
struct TestPicture {
    int fd = -1;
    int w, h;
    size_t size;
    uint8_t* map = nullptr;
    // The full-size luma plane plus a half-height plane of interleaved chroma, e.g. 1920x1080
    // gives 3110400 bytes.
    TestPicture(int width, int height) : w(width), h(height), size(size_t(width) * height * 3 / 2)
    {
        fd = memfd_create("test-picture", MFD_CLOEXEC);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        map = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~TestPicture()
    {
        munmap(map, size);
        close(fd);
    }
    // Columns [x0, x1) of rows [y0, y1) in one colour (even bounds).
    void paint(uint32_t rgb, int x0 = 0, int x1 = -1, int y0 = 0, int y1 = -1)
    {
        if (x1 < 0) x1 = w;
        if (y1 < 0) y1 = h;
        uint8_t y, u, v;
        rgb_to_yuv(rgb, y, u, v);
        // Luma takes one byte per pixel, row stride w.
        for (int r = y0; r < y1; ++r) std::memset(map + size_t(r) * w + x0, y, x1 - x0);
        // Chroma rows cover two picture rows each and start after the w*h luma bytes; x0 is
        // rounded down to even so every U,V pair stays aligned.
        for (int r = y0 / 2; r < y1 / 2; ++r)
            for (int c = x0 & ~1; c < x1; c += 2) {
                map[size_t(w) * h + size_t(r) * w + c] = u;
                map[size_t(w) * h + size_t(r) * w + c + 1] = v;
            }
    }
    CDrmFrame* frame(int channel, int rotation = 0) const
    {
        // The caller owns the frame; it carries this picture's fd as is, so the picture must
        // outlive any use of the frame.
        auto* f = new CDrmFrame;
        f->width = f->hor_stride = static_cast<uint32_t>(w);
        f->height = f->ver_stride = static_cast<uint32_t>(h);
        f->dma_fd = fd;
        f->channel = channel;
        f->rotation = rotation;
        return f;
    }
};

class DisplayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger::setLogLevel(Logger::WARN);
        setenv("BOX_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/params/conf");
        std::filesystem::create_directories(root_ + "/sys/class/drm/card0-HDMI-A-1");
        std::filesystem::create_directories(root_ + "/tmp");
        // Default monitor: connected, 1080p preferred, 720p also offered.
        monitor("connected", "1920x1080 60 preferred\n1280x720 60\n");
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
        display_hooks() = DisplayHooks{};
        VirtualKms::clear_failures();
        VirtualKms::power_cycle();
    }
    void TearDown() override
    {
        // The loop holds *ctx_ and *display_ by reference, so it must be joined before either is
        // released.
        stop_display_thread();
        display_.reset();
        VirtualKms::clear_failures();
        display_hooks() = DisplayHooks{};
        // Drops the context's reference to the display before the context itself goes.
        if (ctx_) ctx_->display.store(nullptr);
        spMirrorCtrlPtr.reset();
        ctx_.reset();
        unsetenv("BOX_ROOT");
    }

    void monitor(const std::string& status, const std::string& modes)
    {
        std::ofstream(root_ + "/sys/class/drm/card0-HDMI-A-1/status") << status << "\n";
        std::ofstream(root_ + "/sys/class/drm/card0-HDMI-A-1/modes") << modes;
    }
    void setting(const char* section, const char* key, const char* value)
    {
        ASSERT_EQ(ini_puts(section, key, value, box_path(kMppIni).c_str()), 1);
    }

    // A display set up as at start-up, without its thread.
    Display& make_display()
    {
        display_ = std::make_shared<Display>();
        EXPECT_EQ(display_->do_res_change(true, ""), 0);
        return *display_;
    }
    // The display set up as the display thread does, then its frame loop on
    // a thread of its own.
    Display& start_display_thread()
    {
        display_ = std::make_shared<Display>();
        EXPECT_EQ(display_->do_res_change(true, ""), 0);
        ctx_->display.store(display_);
        thread_ = std::thread([this] { display_loop(*ctx_, *display_); });
        return *display_;
    }
    void stop_display_thread()
    {
        if (!thread_.joinable()) return;
        // The quit flag is set first, then the semaphore is posted to wake a loop blocked on it,
        // so it sees the flag.
        ctx_->quit_flag = 1;
        sem_post(&ctx_->display_sem);
        thread_.join();
    }

    std::shared_ptr<CConnInfo> source(int position, uint32_t kind = 0)
    {
        auto s = std::make_shared<CConnInfo>();
        s->video_on = 1;
        s->position = static_cast<uint32_t>(position);
        s->kind = kind;
        return s;
    }
    // Waits until the display has let go of every frame of the sources.
    bool wait_idle(std::initializer_list<const CConnInfo*> sources)
    {
        // Idle means no source still has queued frames and, under display_lock, the shared display
        // list is empty.
        return wait_until([&] {
            for (const CConnInfo* s : sources)
                if (s->queued_frames != 0) return false;
            MutexLockGuard guard(ctx_->display_lock);
            return ctx_->display_list.empty();
        });
    }

    VirtualScreen screen()
    {
        // Forces a compose so the file reflects the current planes; if the fd maps to no virtual
        // device, whatever was last written is read.
        VirtualKms* kms = VirtualKms::from_fd(display_->get_drm_fd());
        if (kms) kms->compose_now();
        VirtualScreen s;
        EXPECT_EQ(read_virtual_screen(virtual_screen_path(), s), 0);
        return s;
    }

    TempDir scratch_;
    // Initialised from scratch_, which must stay declared above it.
    std::string root_ = scratch_.path();
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::shared_ptr<Display> display_;
    std::thread thread_;
};
