// The input-capture thread and the box around InputCapture: the display's
// pointer and windows, the message server's passback and its lone Miracast
// source.
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "boxroot/box_root.h"
#include "input/input_device.h"
#include "localinput/input_capture.h"
#include "localinput/input_devices.h"
#include "localinput/input_threads.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_server.h"
#include "rkdrm/display.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

// poll timeout in milliseconds; a pass with nothing ready for this long calls
// InputCapture::on_idle.
constexpr int kIdleMs = 90;
// Records read from a device in one read call.
constexpr size_t kMaxEvents = 1024;
// The devices present at start: event4 to event18.
constexpr int kStartDevices = 15;

// Adapts the mirror context's display and message server to the InputTarget calls InputCapture
// makes. display_ is refreshed only by accepting(), which handle and on_idle call first, so the
// other calls use the display seen there.
class BoxInputTarget : public InputTarget {
public:
    explicit BoxInputTarget(CMirrorCtrl& ctx) : ctx_(ctx) {}

    bool accepting() override
    {
        display_ = ctx_.display.load();
        // Input is refused while no media is counted, no display exists or its resolution is
        // changing; display modes of 2 or more also need display_option to be nonzero.
        if (ctx_.media_num.load() <= 0 || !display_ || display_->mResChanging) return false;
        return display_->get_display_mode() < 2 || ctx_.display_option.load() != 0;
    }
    int display_mode() override { return display_ ? display_->get_display_mode() : 0; }
    void output_size(int& w, int& h) override
    {
        w = h = 0;
        if (display_) display_->get_output_res(w, h);
    }
    void move_cursor(int dx, int dy) override
    {
        if (!display_) return;
        display_->drm_show_cursor(EDISPLAY_PIC_ON);
        display_->cursor_move(dx, dy);
        // Records when the cursor last moved, in monotonic seconds.
        display_->mLastCursorMove = monotonic_seconds();
    }
    void cursor_position(int& x, int& y) override
    {
        x = y = 0;
        if (display_) display_->get_cursor_position(x, y);
    }
    int window_at(int x, int y, myCoordinate& cell) override { return display_ ? display_->get_ch_rect(x, y, cell) : -1; }
    void confine_cursor(const myCoordinate* cell) override
    {
        if (!display_) return;
        if (cell)
            display_->set_cursor_border(*cell);
        else
            display_->set_cursor_border_default();
    }
    void double_click(int window) override
    {
        if (display_) display_->rbtn_double_click(window);
    }
    void passback(int window, const uint8_t* packet, int length) override
    {
        // The server pointer is loaded once; with no server the packet is dropped.
        if (std::shared_ptr<MsgServer> server = ctx_.msg_server.load())
            server->send_input_passback(window, const_cast<unsigned char*>(packet), length);
    }
    std::shared_ptr<CP2pDevice> lone_miracast() override
    {
        std::shared_ptr<MsgServer> server = ctx_.msg_server.load();
        return server ? server->lone_miracast_peer() : nullptr;
    }
    int64_t now_us() override
    {
        // A steady clock, so the double-click timing in InputCapture does not jump when the wall
        // clock is set.
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    CMirrorCtrl& ctx_;
    std::shared_ptr<Display> display_; // as of the last accepting()
};

bool node_exists(const std::string& path)
{
    struct stat st;
    // Checks the node at its box-mapped path; any stat failure counts as the device being gone.
    return stat(box_path(path).c_str(), &st) == 0;
}

// One command of the channel; false for quit.
bool run_command(CMirrorCtrl& ctx, const AsyncIPCMsg& msg)
{
    // A command may ask for a wait first, capped at 10 s; a quit during that wait ends the thread
    // just as IPC_MSG_QUIT does.
    if (msg.delay > 0 && sleep_unless_quit(ctx, std::chrono::milliseconds(std::min<uint32_t>(msg.delay, 10000))))
        return false;
    char name[256] = {};
    int x = 0, y = 0;
    switch (msg.id) {
    case IPC_MSG_INPUT_START:
        LOG_DEBUG << " recv input start msg";
        // Start acts as a restart: the current devices are stopped before input_start scans again.
        // name, x and y are scratch outputs that are not used further.
        input_stop(0);
        input_start(name, &x, &y);
        return true;
    case IPC_MSG_INPUT_STOP:
        LOG_DEBUG << " recv input stop msg";
        input_stop(0);
        return true;
    case IPC_MSG_QUIT: return false;
    default: return true;
    }
}

void capture_loop(CMirrorCtrl& ctx, int commands)
{
    BoxInputTarget target(ctx);
    InputCapture capture(target);
    std::vector<input_event> events(kMaxEvents);
    // The poll list is rebuilt each pass from ctx.input_devices, because commands and read
    // failures change that map.
    while (!ctx.quit_flag) {
        struct Watched {
            int fd;
            InputSource source;
        };
        std::vector<Watched> watched;
        // Entry 0 is the command channel; the device at watched[k] is polled at fds[k+1].
        std::vector<struct pollfd> fds = {{commands, POLLIN, 0}};
        bool gone = false;
        for (const auto& [path, device] : ctx.input_devices) {
            if (!node_exists(path)) {
                gone = true;
                continue;
            }
            // Unsupported devices stay open in the map but are not polled.
            if (device.kind == INPUT_UNSUPPORTED) continue;
            watched.push_back({device.fd, InputSource{device.kind, device.abs_x_max, device.abs_y_max}});
            fds.push_back({device.fd, POLLIN, 0});
        }
        // A device pulled out before it was ever waited on is let go as
        // one that failed a read is; left in the map it would stay open
        // and grabbed until the next device came.
        if (gone) {
            LOG_DEBUG << " device node gone";
            if (sleep_unless_quit(ctx, 1s)) return;
            input_stop(0);
            continue;
        }
        const int ready = poll(fds.data(), fds.size(), kIdleMs);
        if (ready < 0) {
            if (errno != EINTR) {
                LOG_ERROR << " select failed..." << strerror(errno);
                sleep_unless_quit(ctx, std::chrono::milliseconds(kIdleMs));
            }
            continue;
        }
        if (ready == 0) {
            capture.on_idle();
            continue;
        }
        // Commands are served before device input. After one, the pass ends without reading
        // devices, since the map may no longer match watched.
        if (fds[0].revents) {
            AsyncIPCMsg msg;
            const int got = async_channel_read(commands, &msg);
            if (got <= 0) {
                LOG_ERROR << " read err,read " << got << " expect " << sizeof(msg);
                if (got == 0) return; // nobody can write it any more
                continue;
            }
            if (!run_command(ctx, msg)) return;
            continue; // the map may have changed under the descriptors
        }
        for (size_t i = 0; i < watched.size(); ++i) {
            // POLLHUP and POLLERR also lead to a read, so a vanished device is noticed through its
            // failed read.
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = input_read(watched[i].fd, events.data(), events.size() * sizeof(input_event));
            if (n <= 0) {
                LOG_ERROR << " read failed " << (n < 0 ? strerror(errno) : "end of device");
                if (sleep_unless_quit(ctx, 1s)) return;
                // Stopping this descriptor changes the map, so the loop breaks rather than go on
                // with a stale watched list.
                input_stop(watched[i].fd);
                break; // the map changed
            }
            // Only whole records: a short tail is dropped.
            capture.handle(watched[i].source, events.data(), static_cast<size_t>(n) / sizeof(input_event));
        }
    }
}

} // namespace

// The thread body keeps the mirror context alive through its own shared_ptr copy. It opens the
// command channel, publishes the channel's writing end in ts_capture_efd and grabs the starting
// devices. It then runs the loop until quit or until the channel closes.
void ts_capture_thread()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    LOG_DEBUG << " starting...";
    CurrentThread::setName("ts_capture_th");
    int commands = -1, writer = -1;
    if (async_channel_open(&commands, &writer) != 0) {
        LOG_ERROR << "Failed in eventfd: " << strerror(errno);
        return;
    }
    ctx.ts_capture_efd = writer;
    // input_dev_num holds the starting count only around the first input_start and is reset to 0
    // right after it.
    ctx.input_dev_num = kStartDevices;
    char name[256] = {};
    int x = 0, y = 0;
    input_start(name, &x, &y);
    ctx.input_dev_num = 0;
    capture_loop(ctx, commands);
    LOG_DEBUG << " quit...";
    // Devices go back to whoever else reads them; the channel stays open
    // for writers that may still hold it.
    for (auto& [path, device] : ctx.input_devices) input_close(device.fd);
    ctx.input_devices.clear();
}
