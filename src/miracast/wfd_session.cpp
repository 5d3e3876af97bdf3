#include "miracast/wfd_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "main.h"
#include "miracast/miracast_play.h"
#include "miracast/sink_hooks.h"
#include "miracast/wfd_params.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "msgsrv/conn_info.h"
#include "protocol/rtsp_server.h"

namespace {

enum : uint32_t {
    kStateNormal = 0,
    kStateOptionsSent = 100,
    kStateSetupSent = 101,
    kStatePlaySent = 102,
};

constexpr int kRecvSize = 1024;
// The parser's answer to a request too large to keep.
constexpr int kTooLarge = -ENOMEM;
constexpr int kPollMs = 50;
constexpr int kReplyWaitMs = 1000;
// A source that stops reading must not hold the session thread for ever.
constexpr int kSendTimeoutMs = 5000;
// Texts of the source copied into the sink's own messages.
constexpr size_t kMaxEcho = 127;

using Device = std::shared_ptr<CP2pDevice>;

Device& device_of(void* param) { return *static_cast<Device*>(param); }

// Formats one message and sends it as is; the send result (0 sent).
int send_message(rtsp_server_t* rtsp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int send_message(rtsp_server_t* rtsp, const char* fmt, ...)
{
    char buf[RTSP_SERVER_REPLY_SIZE];
    va_list args;
    va_start(args, fmt);
    int length = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (length < 0 || length >= static_cast<int>(sizeof(buf))) return -1;
    return rtsp_server_reply_quib(rtsp, buf, length);
}

std::string header_or(rtsp_server_t* rtsp, const char* name, const char* fallback)
{
    const char* value = rtsp_server_get_header(rtsp, name);
    std::string text = value ? value : fallback;
    return text.substr(0, kMaxEcho);
}

// The send parameter is the peer, whose session log and socket it takes.
CP2pDevice& peer_of(void* sendparam) { return *static_cast<CP2pDevice*>(sendparam); }

int rtsp_onclose(void* sendparam)
{
    peer_of(sendparam).session_log.line("rtsp close\n");
    return 0;
}

int rtsp_send(void* sendparam, const void* data, size_t bytes)
{
    CP2pDevice& dev = peer_of(sendparam);
    int fd = dev.rtsp_fd.load();
    dev.session_log.sent(std::string_view(static_cast<const char*>(data), bytes));
    const char* p = static_cast<const char*>(data);
    size_t left = bytes;
    while (left > 0) {
        ssize_t sent = send(fd, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return -1;
        p += sent;
        left -= static_cast<size_t>(sent);
    }
    return 0;
}

int rtsp_ondescribe(void*, rtsp_server_t* rtsp, const char*) { return rtsp_server_reply(rtsp, 200); }

int rtsp_onsetup(void*, rtsp_server_t* rtsp, const char*, const char*, const rtsp_header_transport_t[], size_t)
{
    return rtsp_server_reply(rtsp, 200);
}

int rtsp_onplay(void*, rtsp_server_t* rtsp, const char*, const char*, const int64_t*, const double*)
{
    return rtsp_server_reply(rtsp, 200);
}

int rtsp_onpause(void*, rtsp_server_t* rtsp, const char*, const char*, const int64_t*)
{
    return rtsp_server_reply(rtsp, 200);
}

int rtsp_onteardown(void*, rtsp_server_t* rtsp, const char*, const char*)
{
    return rtsp_server_reply_teardown(rtsp, 200);
}

int rtsp_onannounce(void*, rtsp_server_t* rtsp, const char*, const void*, int)
{
    return rtsp_server_reply_announce(rtsp, 200);
}

int rtsp_onrecord(void*, rtsp_server_t* rtsp, const char*, const char*, const int64_t*, const double*)
{
    return rtsp_server_reply_record(rtsp, 200, nullptr, nullptr);
}

// M1: the source's OPTIONS is answered, and the sink's own OPTIONS (M2) follows.
int rtsp_onoptions(void* param, rtsp_server_t* rtsp, const char*)
{
    CP2pDevice& dev = *device_of(param);
    std::string require = header_or(rtsp, "Require", "org.wfa.wfd1.0");
    dev.session_log.line("rtsp_onoptions require %s\n", require.c_str());
    unsigned int cseq = rtsp_server_get_cseq(rtsp);
    send_message(rtsp, "RTSP/1.0 200 OK\r\nPublic: %s, GET_PARAMETER, SET_PARAMETER\r\nCSeq: %u\r\n\r\n",
                 require.c_str(), cseq);
    int result = send_message(rtsp, "OPTIONS * RTSP/1.0\r\nRequire: %s\r\nCSeq: %u\r\n\r\n", require.c_str(), cseq);
    if (result == 0) dev.rtsp_state = kStateOptionsSent;
    return result;
}

// A keep-alive (with a session), or the capability query M3.
int rtsp_ongetparameter(void* param, rtsp_server_t* rtsp, const char*, const char*, const void* content, int bytes)
{
    CP2pDevice& dev = *device_of(param);
    unsigned int cseq = rtsp_server_get_cseq(rtsp);
    if (rtsp_server_get_header(rtsp, "Session"))
        return send_message(rtsp, "RTSP/1.0 %d %s\r\nCSeq: %u\r\n\r\n", 200, rtsp_get_reason_phrase(200), cseq);

    std::string query = content && bytes > 0 ? std::string(static_cast<const char*>(content), bytes) : "";
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    WfdVideoOffer offer = wfd_video_offer(ctx ? ctx->media_num.load() : 0);
    std::string body = wfd_capability_answer(query, offer, dev.rtp_port);
    dev.ext_query = wfd_query_is_extended(query) ? 1 : 0;
    dev.session_log.line("contentlen %d\n", static_cast<int>(body.size()));
    std::string type = header_or(rtsp, "Content-Type", "text/parameters");
    return send_message(rtsp, "RTSP/1.0 %d %s\r\nContent-Length: %d\r\nContent-Type: %s\r\nCSeq: %u\r\n\r\n%s", 200,
                        rtsp_get_reason_phrase(200), static_cast<int>(body.size()), type.c_str(), cseq,
                        body.c_str());
}

const char* or_empty(const std::optional<std::string>& value) { return value ? value->c_str() : ""; }

// M4 (the formats the source chose) and M5 (a trigger) alike.
int rtsp_onsetparameter(void* param, rtsp_server_t* rtsp, const char*, const char*, const void* content, int bytes)
{
    Device& device = device_of(param);
    CP2pDevice& dev = *device;
    WfdSessionLog& log = dev.session_log;
    log.line("bytes %d\n", bytes);
    std::string body = content && bytes > 0 ? std::string(static_cast<const char*>(content), bytes) : "";
    WfdSetParameters p = wfd_parse_set_parameters(body);
    if (const char* type = rtsp_server_get_header(rtsp, "Content-Type")) log.line("ctype %s\n", type);
    log.line("wfd_video_formats %s\n", or_empty(p.video_formats));
    log.line("wfd_audio_codecs %s\n", or_empty(p.audio_codecs));
    log.line("wfd2_video_formats %s\n", or_empty(p.video_formats2));
    log.line("wfd2_audio_codecs %s\n", or_empty(p.audio_codecs2));
    log.line("wfd_uibc_capability %s\n", or_empty(p.uibc_capability));

    if (p.presentation_url) {
        // The URL is the text up to its first blank.
        std::string url = p.presentation_url->substr(0, p.presentation_url->find(' '));
        memset(dev.presentation_url, 0, sizeof(dev.presentation_url));
        memcpy(dev.presentation_url, url.data(), std::min(url.size(), sizeof(dev.presentation_url) - 1));
        log.line("wfd url %s\n", dev.presentation_url);
        log.line("wfd_client_rtp_ports %s\n", or_empty(p.client_rtp_ports));
        log.line("wfd_trigger_method %s\n", or_empty(p.trigger_method));
    }

    unsigned int cseq = rtsp_server_get_cseq(rtsp);
    send_message(rtsp, "RTSP/1.0 %d %s\r\nCSeq: %u\r\n\r\n", 200, rtsp_get_reason_phrase(200), cseq);

    if (p.uibc_capability) wfd_apply_uibc_capability(dev, *p.uibc_capability);
    if (p.audio_codecs2)
        wfd_apply_audio(dev, *p.audio_codecs2);
    else if (p.audio_codecs)
        wfd_apply_audio(dev, *p.audio_codecs);

    bool sized = false;
    if (p.video_formats2)
        sized = wfd_apply_video(dev, *p.video_formats2, true);
    else if (p.video_formats)
        sized = wfd_apply_video(dev, *p.video_formats, false);
    if (sized) {
        if (p.format_change_timing) {
            // A format change inside the running session: nothing starts.
            unsigned long long pts = 0, dts = 0;
            if (sscanf(p.format_change_timing->c_str(), "%010llx %010llx", &pts, &dts) == 2) {
                dev.change_pts = pts;
                dev.change_dts = dts;
            }
        } else {
            start_miracast_play(device);
        }
    }

    const SinkHooks& hooks = sink_hooks();
    if (p.uibc_setting) {
        if (*p.uibc_setting == "enable" && hooks.uibc_init) hooks.uibc_init(device);
        if (*p.uibc_setting == "disable" && hooks.uibc_deinit) hooks.uibc_deinit(device);
    }

    if (p.trigger_method) {
        if (*p.trigger_method == "SETUP") {
            int result = send_message(rtsp,
                                      "SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;client_port=%d\r\nCSeq: "
                                      "%u\r\n\r\n",
                                      dev.presentation_url, dev.rtp_port, cseq);
            if (result == 0) dev.rtsp_state = kStateSetupSent;
        } else if (*p.trigger_method == "TEARDOWN") {
            log.line("rtsp onsetparameter rev TEARDOWN...\n");
            stop_miracast_play(device, true);
        }
    }
    return 0;
}

std::string value_or_empty(const std::string& text, const char* key, const char* stops, size_t max)
{
    std::optional<std::string> value = wfd_value_after(text, key, stops, max);
    return value ? *value : "";
}

// The source's answer to M6: M7 (PLAY) follows on the session it gave.
void on_setup_reply(rtsp_server_t* rtsp, CP2pDevice& dev, const std::string& text)
{
    bool has_timeout = text.find("timeout=") != std::string::npos;
    std::string session = value_or_empty(text, "Session: ", has_timeout ? ";\r\n" : "\r\n", sizeof(dev.session_id) - 1);
    std::string timeout = value_or_empty(text, "timeout=", "\r\n", kMaxEcho);
    std::string transport = value_or_empty(text, "Transport: ", "\r\n", kMaxEcho);
    std::string client_port = value_or_empty(text, "client_port=", ";\r\n", kMaxEcho);
    size_t server_at = text.find("server_port=");
    bool semicolon_after = server_at != std::string::npos && text.find(';', server_at) != std::string::npos;
    std::string server_port = value_or_empty(text, "server_port=", semicolon_after ? ";\r\n" : "\r\n", kMaxEcho);
    WfdSessionLog& log = dev.session_log;
    log.line("Session %s\n", session.c_str());
    log.line("timeout %s\n", timeout.c_str());
    log.line("Transport %s\n", transport.c_str());
    log.line("client_port %s\n", client_port.c_str());
    log.line("server_port %s\n", server_port.c_str());
    memset(dev.session_id, 0, sizeof(dev.session_id));
    memcpy(dev.session_id, session.data(), session.size());
    if (session.empty() || transport.empty()) {
        dev.rtsp_state = kStateNormal;
    } else if (send_message(rtsp, "PLAY %s RTSP/1.0\r\nSession: %s\r\nCSeq: %u\r\n\r\n", dev.presentation_url,
                            session.c_str(), rtsp_server_get_cseq(rtsp)) == 0) {
        dev.rtsp_state = kStatePlaySent;
    }
}

void on_play_reply(CP2pDevice& dev, const std::string& text)
{
    WfdSessionLog& log = dev.session_log;
    log.line("Session %s\n", value_or_empty(text, "Session: ", ";\r\n", kMaxEcho).c_str());
    log.line("timeout %s\n", value_or_empty(text, "timeout=", "\r\n", kMaxEcho).c_str());
    log.line("Range %s\n", value_or_empty(text, "Range: ", "\r\n", kMaxEcho).c_str());
    dev.rtsp_state = kStateNormal;
}

// A request the parser could not take: a GET_PARAMETER still gets an answer
// (or its TEARDOWN trigger is honoured).
void own_get_parameter_reply(Device& device, rtsp_server_t* rtsp, const std::string& text)
{
    if (text.compare(0, 13, "GET_PARAMETER") != 0) return;
    WfdSessionLog& log = device->session_log;
    if (value_or_empty(text, "wfd_trigger_method: ", "\r\n", kMaxEcho) == "TEARDOWN") {
        log.line("rtsp_proc rev TEARDOWN...\n");
        stop_miracast_play(device, true);
        return;
    }
    std::string cseq = value_or_empty(text, "CSeq: ", "\r\n", 31);
    log.line("GET_PARAMETER own reply\n");
    send_message(rtsp, "RTSP/1.0 200 OK\r\nCSeq: %s\r\n\r\n", cseq.c_str());
}

bool is_reply(const std::string& text) { return text.compare(0, 5, "RTSP/") == 0; }

// Takes the whole reply at the front of `text` off into `reply`. False while
// part of it has still to come: the text is kept for the next read, unless it
// has grown past any reply (then it is dropped).
bool take_whole_reply(CP2pDevice& dev, std::string& text, std::string& reply)
{
    size_t length = wfd_reply_length(text);
    if (length > 0) {
        reply = text.substr(0, length);
        text.erase(0, length);
        return true;
    }
    if (text.size() > kWfdMaxReply) {
        dev.session_log.line("reply of over %zu bytes dropped\n", kWfdMaxReply);
    } else {
        dev.reply_part = text;
    }
    text.clear();
    return false;
}

// What arrived from the source, by the state of the exchange. A read may
// hold more than one message, or part of one: a reply the sink waits for is
// acted on only once it is whole, and what a message leaves over is handled
// next. True while a message of the source is still arriving: its start is
// kept, or the rest of one too large to keep is still to come.
bool handle_incoming(Device& device, rtsp_server_t* rtsp, std::string text)
{
    CP2pDevice& dev = *device;
    if (!dev.reply_part.empty()) {
        text.insert(0, dev.reply_part);
        dev.reply_part.clear();
    }
    while (!text.empty()) {
        std::string reply;
        // The source's answer to a key-frame or mute request is taken here.
        if (dev.request_reply_due && is_reply(text)) {
            if (!take_whole_reply(dev, text, reply)) return !dev.reply_part.empty();
            dev.request_reply_due = false;
            continue;
        }
        switch (dev.rtsp_state) {
        case kStateSetupSent:
            if (!take_whole_reply(dev, text, reply)) {
                // One that never came whole brings no session.
                if (dev.reply_part.empty()) dev.rtsp_state = kStateNormal;
                return !dev.reply_part.empty();
            }
            on_setup_reply(rtsp, dev, reply);
            continue;
        case kStatePlaySent:
            if (!take_whole_reply(dev, text, reply)) {
                if (dev.reply_part.empty()) dev.rtsp_state = kStateNormal;
                return !dev.reply_part.empty();
            }
            on_play_reply(dev, reply);
            continue;
        case kStateOptionsSent: {
            // The answer to M2, normally followed by the query M3: only the
            // answer is taken off, whatever follows it in the same read.
            if (is_reply(text)) {
                if (!take_whole_reply(dev, text, reply) && !dev.reply_part.empty()) return true;
                dev.rtsp_state = kStateNormal;
                continue;
            }
            dev.rtsp_state = kStateNormal;
            size_t at = text.find("rtsp://");
            if (at == std::string::npos) return false;
            text = ("GET_PARAMETER " + text.substr(at)).substr(0, kRecvSize - 1);
            dev.session_log.received("INCOMING after proc: ", text, true);
            continue;
        }
        default: {
            size_t bytes = text.size();
            int result = rtsp_server_input(rtsp, text.data(), &bytes);
            if (result < 0) {
                own_get_parameter_reply(device, rtsp, text);
                // What follows a request refused as too large is more of it.
                return result == kTooLarge;
            }
            // More of this request is to come (the parser keeps it).
            if (result == 1 || result == 2) return true;
            if (bytes >= text.size()) return false;
            text.erase(0, text.size() - bytes);
        }
        }
    }
    return false;
}

// One read from the source: shown in the log within what its message may
// show, then handled.
void take_read(Device& device, rtsp_server_t* rtsp, const char* label, const char* data, size_t size)
{
    WfdSessionLog& log = device->session_log;
    log.settle();
    log.received(label, std::string_view(data, size));
    if (!handle_incoming(device, rtsp, std::string(data, size))) log.message_done();
}

// Waits up to `ms` for input; 1 ready, 0 not, -1 error.
int wait_readable(int fd, int ms)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        int ready = poll(&pfd, 1, ms);
        if (ready >= 0) return ready > 0 ? 1 : 0;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

void close_session(CP2pDevice& dev, rtsp_server_t* rtsp)
{
    rtsp_server_destroy(rtsp);
    dev.rtsp_server = nullptr;
    int fd = dev.rtsp_fd.exchange(-1);
    if (fd > 0) close(fd);
}

} // namespace

int miracast_async_do(std::shared_ptr<CP2pDevice>& device, rtsp_server_t* rtsp, int fd)
{
    CP2pDevice& dev = *device;
    const char* body;
    if (dev.idr_request.exchange(0)) {
        body = "wfd_idr_request\r\n";
    } else if (dev.mute_request.exchange(0)) {
        body = dev.mute_on.load() ? "microsoft_audio_mute: 1\r\n" : "microsoft_audio_mute: 0\r\n";
    } else {
        return 0;
    }
    int result = send_message(rtsp,
                              "SET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nContent-Length: %d\r\nContent-Type: "
                              "text/parameters\r\nCSeq: %u\r\n\r\n%s",
                              static_cast<int>(strlen(body)), rtsp_server_get_cseq(rtsp), body);
    if (result != 0) {
        dev.session_log.line("socket_recv_by_time err %d \n", result);
        return -1;
    }
    // The source's answer is taken whole, here or with a later read; a
    // request of the source that came first or with it goes the normal way.
    dev.request_reply_due = true;
    if (wait_readable(fd, kReplyWaitMs) <= 0) return 0;
    char buf[kRecvSize];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return 0; // the main loop sees the end of the connection
    take_read(device, rtsp, "do req idr INCOMING: ", buf, static_cast<size_t>(n));
    return 0;
}

int rtsp_proc(std::shared_ptr<CP2pDevice>& device)
{
    CP2pDevice& dev = *device;
    WfdSessionLog& log = dev.session_log;
    log.start(dev.ip);
    log.line("rtsp starting fd %d\n", dev.rtsp_fd.load());
    static const rtsp_server_handler_t handler = {
        rtsp_onclose,  rtsp_send,       rtsp_ondescribe, rtsp_onsetup,   rtsp_onplay,        rtsp_onpause,
        rtsp_onteardown, rtsp_onannounce, rtsp_onrecord, rtsp_onoptions, rtsp_ongetparameter, rtsp_onsetparameter,
    };
    int fd = dev.rtsp_fd.load();
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct timeval send_timeout = {kSendTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    dev.rtsp_state = kStateNormal;
    dev.reply_part.clear();
    dev.request_reply_due = false;
    // A new session waits for its own start.
    dev.play_started = 0;

    rtsp_server_t* rtsp = rtsp_server_create("", static_cast<unsigned short>(dev.rtp_port), &handler, &device, &dev);
    if (!rtsp) {
        log.line("rtsp server create failed...\n");
        log.end();
        dev.rtsp_quit = 1;
        dev.rtsp_server = nullptr;
        int old = dev.rtsp_fd.exchange(-1);
        if (old > 0) close(old);
        return -1;
    }
    dev.rtsp_server = rtsp;

    while (!dev.rtsp_quit.load()) {
        int ready = wait_readable(fd, kPollMs);
        if (ready < 0) {
            log.line("socket_recv_by_time err %d \n", ready);
            break;
        }
        if (ready == 0) {
            // A count held back is told once the source has been quiet.
            log.settle();
            if (miracast_async_do(device, rtsp, fd) < 0) break;
            continue;
        }
        char buf[kRecvSize];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            log.line("socket_recv_by_time err %d \n", static_cast<int>(n));
            break;
        }
        take_read(device, rtsp, "INCOMING: ", buf, static_cast<size_t>(n));
    }
    close_session(dev, rtsp);
    log.end();
    return 0;
}

void miracast_req_idr(std::shared_ptr<CConnInfo>& conn)
{
    if (!conn) return;
    if (std::shared_ptr<CP2pDevice> dev = conn->p2p_dev.lock()) dev->idr_request = 1;
}

// The box stops and starts a Miracast source's sound on its own side; the
// source is not asked to mute (so mute_request is never set).
void miracast_audio_mute(const std::shared_ptr<CConnInfo>&, int) {}
