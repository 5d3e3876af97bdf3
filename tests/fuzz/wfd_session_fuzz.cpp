// Fuzz target: the sink's side of a Wi-Fi Display session, reading what a
// source sends (its requests and its replies to the sink's own requests) as
// the session loop reads it from its connection. The input is a list of
// reads, each a 2-byte big-endian length and its bytes (at most 1023, one
// read of the loop); a length of 0 asks for a key frame and 0xFFFF for
// muting, once the session has read all before and sits idle, so that the
// source's answer to that request is what follows (at most four requests;
// one right after another is left out, as the session would wait a second
// for an answer that does not come). The session runs on one
// end of a packet socket pair, so each read is exactly one piece.
//
// Every message the sink sends must be whole: a start line, header lines
// without stray line breaks, an empty line and as many body bytes as its
// Content-Length says. What the session keeps of the source's texts stays
// terminated within its fields.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

namespace {

constexpr size_t kMostReads = 64;
constexpr size_t kLongestRead = 1023;
constexpr size_t kMostRequests = 4;
constexpr uint16_t kKeyFrameRequest = 0;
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

// The source's end of the connection: what the sink sends, one message a
// packet, until it closes.
struct Source {
    int fd = -1;
    std::mutex lock;
    std::condition_variable changed;
    size_t requests = 0; // the sink's own SET_PARAMETER requests seen
    bool closed = false;

    void read_all()
    {
        std::vector<char> packet(65536);
        for (;;) {
            const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
            if (n <= 0) break;
            const std::string message(packet.data(), static_cast<size_t>(n));
            check_message(message);
            if (message.compare(0, 14, "SET_PARAMETER ") == 0) {
                std::lock_guard<std::mutex> guard(lock);
                ++requests;
                changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        changed.notify_all();
    }

    // The sink has read everything sent so far, or has closed.
    void wait_read_up()
    {
        const auto give_up = std::chrono::steady_clock::now() + kHang;
        for (;;) {
            int unread = 0;
            if (ioctl(fd, TIOCOUTQ, &unread) != 0 || unread == 0) return;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (closed) return;
            }
            if (std::chrono::steady_clock::now() > give_up) abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

void send_reads(Source& source, CP2pDevice& dev, const uint8_t* data, size_t size)
{
    size_t requests = 0;
    bool after_request = false;
    for (size_t at = 0, reads = 0; at + 2 <= size && reads < kMostReads; ++reads) {
        const uint16_t field = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (field == kKeyFrameRequest || field == kMuteRequest) {
            if (after_request || requests == kMostRequests) continue;
            after_request = true;
            ++requests;
            source.wait_read_up();
            std::unique_lock<std::mutex> guard(source.lock);
            const size_t before = source.requests;
            if (field == kKeyFrameRequest) {
                dev.idr_request = 1;
            } else {
                dev.mute_on = dev.mute_on.load() ? 0 : 1;
                dev.mute_request = 1;
            }
            // Sent once the session is idle; a session that ended sends none.
            if (!source.changed.wait_for(guard, kHang, [&] { return source.closed || source.requests > before; }))
                abort();
            continue;
        }
        size_t length = field % (kLongestRead + 1);
        if (length > size - at) length = size - at;
        if (length == 0) continue;
        after_request = false;
        if (send(source.fd, data + at, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return;
        at += length;
    }
}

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

    Source source;
    source.fd = fds[1];
    std::thread reader([&] { source.read_all(); });
    std::thread writer([&] {
        send_reads(source, *device, data, size);
        shutdown(source.fd, SHUT_WR);
    });
    rtsp_proc(device);
    writer.join();
    reader.join();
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
