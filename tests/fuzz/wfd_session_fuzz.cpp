// Fuzz target: the sink's side of a Wi-Fi Display session, reading what a
// source sends (its requests and its replies to the sink's own requests) as
// the session loop reads it from its connection. The input is a list of
// reads, each a 2-byte big-endian length and its bytes (at most 1023, one
// read of the loop); a length of 0xFFFE asks for a key frame and 0xFFFF for
// muting, once the session has read all before and sits idle, so that the
// source's answer to that request is what follows (at most four requests;
// one right after another is left out, as the session would wait a second
// for an answer that does not come). The session runs on one end of a
// packet socket pair, so each read is exactly one piece.
//
// Every message the sink sends must be whole: a start line, header lines
// without stray line breaks, an empty line and as many body bytes as its
// Content-Length says. What the session keeps of the source's texts stays
// terminated within its fields.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Logging.h"
#include "miracast/sink_hooks.h"
#include "miracast/wfd_session.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "protocol/rtsp_server.h"

namespace {

constexpr size_t kMostReads = 64;
constexpr size_t kLongestRead = 1023;
constexpr size_t kMostRequests = 4;
constexpr uint16_t kKeyFrameRequest = 0xFFFE;
constexpr uint16_t kMuteRequest = 0xFFFF;
// Nothing the session does takes this long; a wait past it is a hang.
constexpr auto kHang = std::chrono::seconds(30);

void drop_log(const char*, size_t) {}

void set_up()
{
    static bool done = [] {
        Logger::setOutput(drop_log);
        SinkHooks& hooks = sink_hooks();
        // The message server would start the source at once.
        hooks.start_media = [](std::shared_ptr<CP2pDevice> peer) { peer->play_started = 1; };
        hooks.uibc_init = [](std::shared_ptr<CP2pDevice>&) { return 0; };
        hooks.uibc_deinit = [](std::shared_ptr<CP2pDevice>&) {};
        return true;
    }();
    (void)done;
}

// A message is whole: start line, header lines, empty line, body.
void check_message(const std::string& m)
{
    const size_t head_end = m.find("\r\n\r\n");
    if (head_end == std::string::npos) abort();
    const std::string head = m.substr(0, head_end + 2);
    const std::string body = m.substr(head_end + 4);
    size_t content_length = 0;
    bool first = true;
    for (size_t at = 0; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        for (char c : line)
            if (c == '\r' || c == '\n' || c == '\0') abort();
        if (first) {
            if (line.compare(0, 9, "RTSP/1.0 ") != 0 &&
                (line.size() < 9 || line.compare(line.size() - 9, 9, " RTSP/1.0") != 0))
                abort();
            first = false;
            continue;
        }
        if (line.find(": ") == std::string::npos) abort();
        if (line.compare(0, 16, "Content-Length: ") == 0) content_length = strtoul(line.c_str() + 16, nullptr, 10);
    }
    if (body.size() != content_length) abort();
}

// One thing the source does: send a read's bytes, or ask for a request.
struct Step {
    uint16_t request = 0; // kKeyFrameRequest, kMuteRequest, or 0: send
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

std::vector<Step> steps_of(const uint8_t* data, size_t size)
{
    std::vector<Step> steps;
    size_t requests = 0;
    for (size_t at = 0; at + 2 <= size && steps.size() < kMostReads;) {
        const uint16_t field = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (field == kKeyFrameRequest || field == kMuteRequest) {
            if ((steps.empty() || steps.back().request == 0) && requests < kMostRequests) {
                steps.push_back(Step{field, nullptr, 0});
                ++requests;
            }
            continue;
        }
        size_t length = field % (kLongestRead + 1);
        if (length > size - at) length = size - at;
        if (length > 0) steps.push_back(Step{0, data + at, length});
        at += length;
    }
    return steps;
}

// The source's end of the connection, on one poll loop: it sends the steps'
// reads (then ends its side), and checks every message the sink sends (one
// a packet) until the sink closes. Before a request it waits until the
// sink has read everything, then until the request has gone out.
void run_source(int fd, CP2pDevice& dev, const std::vector<Step>& steps)
{
    std::vector<char> packet(RTSP_SERVER_REPLY_SIZE * 2);
    size_t next = 0, requests = 0, awaited = 0;
    bool asked = false; // a request is set, its message not yet seen
    bool ended = false; // this side is shut for writing
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    for (;;) {
        if (std::chrono::steady_clock::now() > give_up) abort(); // the session hangs
        const bool request_next = !ended && next < steps.size() && steps[next].request != 0;
        const bool send_next = !ended && !asked && !request_next;
        pollfd p = {fd, static_cast<short>(POLLIN | (send_next ? POLLOUT : 0)), 0};
        // While the sink reads up to a request, look again after a moment.
        if (poll(&p, 1, request_next && !asked ? 1 : 1000) < 0) abort();
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return; // the sink closed
            if (n > 0) {
                const std::string message(packet.data(), static_cast<size_t>(n));
                check_message(message);
                if (message.compare(0, 14, "SET_PARAMETER ") == 0) ++requests;
                if (asked && requests > awaited) {
                    asked = false;
                    ++next;
                    continue; // on to the next step
                }
            }
        }
        if (request_next && !asked) {
            int unread = 0;
            if (ioctl(fd, TIOCOUTQ, &unread) != 0 || unread != 0) continue;
            awaited = requests;
            asked = true;
            if (steps[next].request == kKeyFrameRequest) {
                dev.idr_request = 1;
            } else {
                dev.mute_on = dev.mute_on.load() ? 0 : 1;
                dev.mute_request = 1;
            }
        } else if (send_next && (p.revents & POLLOUT)) {
            if (next == steps.size()) {
                shutdown(fd, SHUT_WR);
                ended = true;
            } else if (send(fd, steps[next].bytes, steps[next].length, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                       static_cast<ssize_t>(steps[next].length)) {
                ++next;
            } else if (errno != EAGAIN) {
                ended = true; // the sink is gone; its close is still to be read
            }
        }
    }
}

// A thread kept for the source's end across inputs: a thread made for each
// input costs more than the session itself.
class SourceThread {
public:
    SourceThread() : thread_([this] { serve(); }) {}

    void start(int fd, CP2pDevice& dev, const std::vector<Step>& steps)
    {
        std::lock_guard<std::mutex> guard(lock_);
        fd_ = fd;
        dev_ = &dev;
        steps_ = &steps;
        busy_ = true;
        changed_.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return busy_; });
            guard.unlock();
            run_source(fd_, *dev_, *steps_);
            guard.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool busy_ = false;
    int fd_ = -1;
    CP2pDevice* dev_ = nullptr;
    const std::vector<Step>* steps_ = nullptr;
    std::thread thread_; // runs until the process ends
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_up();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) abort();
    auto device = std::make_shared<CP2pDevice>();
    device->rtsp_fd = fds[0];
    device->rtp_port = 55000;
    device->session_no = 1;

    static SourceThread* source = new SourceThread; // used until the process ends
    const std::vector<Step> steps = steps_of(data, size);
    source->start(fds[1], *device, steps);
    rtsp_proc(device);
    source->wait();
    close(fds[1]);

    const CP2pDevice& dev = *device;
    if (dev.rtsp_fd.load() != -1 || dev.rtsp_server.load() != nullptr) abort();
    if (strnlen(dev.session_id, sizeof dev.session_id) == sizeof dev.session_id ||
        strnlen(dev.presentation_url, sizeof dev.presentation_url) == sizeof dev.presentation_url ||
        strnlen(dev.audio_format, sizeof dev.audio_format) == sizeof dev.audio_format ||
        strnlen(dev.generic_cap_list, sizeof dev.generic_cap_list) == sizeof dev.generic_cap_list ||
        strnlen(dev.hidc_cap_list, sizeof dev.hidc_cap_list) == sizeof dev.hidc_cap_list)
        abort();
    return 0;
}
