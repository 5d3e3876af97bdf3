// wfd_source: the source end of a Wi-Fi Display session, for tests of the
// box's Miracast sink. It waits for the sink on the RTSP control port 7236
// and leads the capability exchange and session set-up (M1 to M7) as a
// source does; the media itself is left to a real sender (ffmpeg's
// rtp_mpegts to the port the sink announced). It takes the sink's input back
// channel on its own port, and on SIGUSR1 asks the sink to tear the session
// down.
//
//   wfd_source --bind IP [--uibc-port N --uibc-capability TEXT] [--video FORMATS]
//              [--audio CODECS] [--announce SINK_IP] [--after-play FILE]
//
// Standard output, one line each, flushed at once:
//   listening            both ports are open
//   sink TEXT            a message from the sink, whole, with CR, LF and
//                        other unprintable bytes written as \r, \n, \xNN
//   rtp PORT             the sink's RTP port, from its answer to M3
//   playing              the sink's PLAY (M7) was answered
//   sent N               the N bytes of --after-play FILE went out
//   uibc HEX             one input packet from the sink, cut by its length field
//   closed               the sink closed the control connection (then it exits 0)
//
// --announce sends one datagram from IP to the sink's address first, as a
// peer joining a group talks to its owner, so that the owner's neighbour
// table lists it. --after-play sends the bytes of FILE to the sink as they
// are once PLAY was answered, as a source gone wrong or a hostile one would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kControlPort = 7236;
// What a message may grow to before the peer is taken as broken.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr const char* kSession = "6B8B4567";

struct Options {
    std::string bind;
    int uibc_port = 0;
    std::string uibc_capability;
    // 1920x1080 at 30 Hz (CEA bit 7), constrained high profile, level 4.
    std::string video = "00 00 02 04 00000080 00000000 00000000 00 0000 0000 00 none none";
    std::string audio = "AAC 00000001 00";
    std::string announce;
    std::string after_play;
};

int usage()
{
    fprintf(stderr, "usage: wfd_source --bind IP [--uibc-port N --uibc-capability TEXT] [--video FORMATS]\n"
                    "                  [--audio CODECS] [--announce SINK_IP] [--after-play FILE]\n");
    return 2;
}

void say(const std::string& line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%s%02x", out.empty() ? "" : " ", c);
        out += two;
    }
    return out;
}

int listen_on(const std::string& ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool announce(const std::string& from, const std::string& to)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local = {}, remote = {};
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(9); // discard
    bool ok = inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
              inet_pton(AF_INET, to.c_str(), &remote.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 5;
    close(fd);
    return ok;
}

bool send_all(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The value of a header line ("CSeq: 3" -> "3"), empty when absent.
std::string header(const std::string& message, const std::string& name)
{
    const std::string key = "\r\n" + name + ":";
    size_t at = message.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < message.size() && message[at] == ' ') ++at;
    return message.substr(at, message.find("\r\n", at) - at);
}

// The first whole message at the front of `buffer` (header and body), taken
// off it; empty while it is not whole.
std::string take_message(std::string& buffer)
{
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    end += 4;
    const std::string length = header(buffer.substr(0, end), "Content-Length");
    const size_t body = length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
    if (buffer.size() < end + body) return "";
    std::string message = buffer.substr(0, end + body);
    buffer.erase(0, end + body);
    return message;
}

class Source {
public:
    explicit Source(const Options& options) : o_(options) {}

    int run();

private:
    bool request(const std::string& method, const std::string& body);
    bool reply(const std::string& cseq, const std::string& extra = "");
    bool on_message(const std::string& message);
    bool on_sink_reply(const std::string& message);
    bool on_sink_request(const std::string& message);
    bool send_file(const std::string& path);
    void on_uibc(const char* data, size_t size);

    const Options& o_;
    int control_ = -1;
    int cseq_ = 0;
    std::string presentation_url_;
    std::string uibc_;
};

bool Source::request(const std::string& method, const std::string& body)
{
    std::string text = method + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    if (method.rfind("OPTIONS", 0) == 0) text += "Require: org.wfa.wfd1.0\r\n";
    if (!body.empty())
        text += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return send_all(control_, text + "\r\n" + body);
}

bool Source::reply(const std::string& cseq, const std::string& extra)
{
    return send_all(control_, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n" + extra + "\r\n");
}

// The sink's answers to M1, M3, M4, M5 and the later triggers. Each request
// of the exchange goes out once the one before it was answered.
bool Source::on_sink_reply(const std::string& message)
{
    const int cseq = atoi(header(message, "CSeq").c_str());
    if (cseq == 2) {
        // M3 answered: M4 with the formats chosen from what the sink offered.
        const std::string key = "wfd_client_rtp_ports: RTP/AVP/UDP;unicast ";
        size_t at = message.find(key);
        if (at == std::string::npos) {
            fprintf(stderr, "wfd_source: no RTP port in the sink's answer\n");
            return false;
        }
        const int port = atoi(message.c_str() + at + key.size());
        say("rtp " + std::to_string(port));
        std::string body = "wfd_video_formats: " + o_.video + "\r\nwfd_audio_codecs: " + o_.audio +
                           "\r\nwfd_presentation_URL: " + presentation_url_ +
                           " none\r\nwfd_client_rtp_ports: RTP/AVP/UDP;unicast " + std::to_string(port) +
                           " 0 mode=play\r\n";
        if (o_.uibc_port > 0)
            body += "wfd_uibc_capability: " + o_.uibc_capability + ";port=" + std::to_string(o_.uibc_port) +
                    "\r\nwfd_uibc_setting: enable\r\n";
        return request("SET_PARAMETER rtsp://localhost/wfd1.0", body);
    }
    if (cseq == 3) return request("SET_PARAMETER rtsp://localhost/wfd1.0", "wfd_trigger_method: SETUP\r\n");
    return true;
}

bool Source::on_sink_request(const std::string& message)
{
    const std::string cseq = header(message, "CSeq");
    if (message.rfind("OPTIONS ", 0) == 0) {
        // M2 answered: M3 asks what the sink can do.
        return reply(cseq, "Public: org.wfa.wfd1.0, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n") &&
               request("GET_PARAMETER rtsp://localhost/wfd1.0",
                       "wfd_video_formats\r\nwfd_audio_codecs\r\nwfd_client_rtp_ports\r\nwfd_uibc_capability\r\n");
    }
    if (message.rfind("SETUP ", 0) == 0) {
        const std::string client = header(message, "Transport");
        return reply(cseq, "Session: " + std::string(kSession) + ";timeout=30\r\nTransport: " + client +
                               ";server_port=19000-19001\r\n");
    }
    if (message.rfind("PLAY ", 0) == 0) {
        if (!reply(cseq, "Session: " + std::string(kSession) + ";timeout=30\r\nRange: npt=now-\r\n")) return false;
        say("playing");
        return o_.after_play.empty() || send_file(o_.after_play);
    }
    // A key-frame request and anything else the sink asks: agreed to.
    return reply(cseq);
}

bool Source::send_file(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        fprintf(stderr, "wfd_source: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    size_t total = 0;
    bool sent = true;
    char buffer[65536];
    for (size_t n; sent && (n = fread(buffer, 1, sizeof buffer, file)) > 0; total += n)
        sent = send_all(control_, std::string(buffer, n));
    fclose(file);
    if (sent) say("sent " + std::to_string(total));
    return sent;
}

bool Source::on_message(const std::string& message)
{
    say("sink " + escaped(message));
    return message.rfind("RTSP/", 0) == 0 ? on_sink_reply(message) : on_sink_request(message);
}

void Source::on_uibc(const char* data, size_t size)
{
    uibc_.append(data, size);
    // Every packet starts with its version, category and whole length.
    while (uibc_.size() >= 4) {
        const size_t length = static_cast<size_t>(static_cast<uint8_t>(uibc_[2])) << 8 | static_cast<uint8_t>(uibc_[3]);
        if (length < 4) {
            say("uibc " + hex(uibc_));
            uibc_.clear();
            return;
        }
        if (uibc_.size() < length) return;
        say("uibc " + hex(uibc_.substr(0, length)));
        uibc_.erase(0, length);
    }
}

int Source::run()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    int control_listener = listen_on(o_.bind, kControlPort);
    int uibc_listener = o_.uibc_port > 0 ? listen_on(o_.bind, o_.uibc_port) : -1;
    if (signal_fd < 0 || control_listener < 0 || (o_.uibc_port > 0 && uibc_listener < 0)) {
        fprintf(stderr, "wfd_source: cannot listen on %s: %s\n", o_.bind.c_str(), strerror(errno));
        return 1;
    }
    presentation_url_ = "rtsp://" + o_.bind + "/wfd1.0/streamid=0";
    if (!o_.announce.empty() && !announce(o_.bind, o_.announce)) {
        fprintf(stderr, "wfd_source: cannot reach %s: %s\n", o_.announce.c_str(), strerror(errno));
        return 1;
    }
    say("listening");

    int uibc = -1;
    std::string incoming;
    for (;;) {
        std::vector<pollfd> fds = {{signal_fd, POLLIN, 0},
                                   {control_ >= 0 ? control_ : control_listener, POLLIN, 0},
                                   {uibc >= 0 ? uibc : uibc_listener, POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) != sizeof info) continue;
            if (info.ssi_signo == SIGTERM) return 0;
            // The source ends the session.
            if (control_ >= 0) request("SET_PARAMETER rtsp://localhost/wfd1.0", "wfd_trigger_method: TEARDOWN\r\n");
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (control_ < 0) {
                control_ = accept4(control_listener, nullptr, nullptr, SOCK_CLOEXEC);
                // M1: the source opens the exchange.
                if (control_ >= 0 && !request("OPTIONS *", "")) return 1;
            } else {
                char buffer[4096];
                ssize_t n = recv(control_, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    say("closed");
                    return 0;
                }
                incoming.append(buffer, static_cast<size_t>(n));
                if (incoming.size() > kMaxMessage) {
                    fprintf(stderr, "wfd_source: a message of over %zu bytes\n", kMaxMessage);
                    return 1;
                }
                for (std::string message = take_message(incoming); !message.empty(); message = take_message(incoming))
                    if (!on_message(message)) return 1;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (uibc < 0) {
                uibc = accept4(uibc_listener, nullptr, nullptr, SOCK_CLOEXEC);
            } else {
                char buffer[4096];
                ssize_t n = recv(uibc, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    close(uibc);
                    uibc = -1;
                } else {
                    on_uibc(buffer, static_cast<size_t>(n));
                }
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--bind")
            options.bind = value;
        else if (name == "--uibc-port")
            options.uibc_port = atoi(value.c_str());
        else if (name == "--uibc-capability")
            options.uibc_capability = value;
        else if (name == "--video")
            options.video = value;
        else if (name == "--audio")
            options.audio = value;
        else if (name == "--announce")
            options.announce = value;
        else if (name == "--after-play")
            options.after_play = value;
        else
            return usage();
    }
    if (options.bind.empty() || options.uibc_port < 0 || options.uibc_port > 65535) return usage();
    Source source(options);
    return source.run();
}
