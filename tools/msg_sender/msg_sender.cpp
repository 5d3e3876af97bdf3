// A casting sender for tests and people: speaks the box's control protocol
// (greeting, capability, sender information, starts and stops of video and
// audio, full screen, heartbeats) and prints every message the box sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_steps.h"
#include "sender_link.h"

using namespace msg_sender;
using Clock = std::chrono::steady_clock;

namespace {

// The help text, printed to standard error whenever parse_options rejects the arguments or is
// asked for help.
const char* kUsage = R"(usage: msg_sender [options] [step ...]

Connects to the box's message server and runs the steps in order on one
connection. Each message from the box is printed as "recv <hex>  <meaning>".
Without steps it sends "hello" and then reads steps from standard input, one
a line, sending a heartbeat every 5 seconds (Ctrl-D or "close" ends it).

options:
  --host IP        box address (127.0.0.1)
  --bind IP        the sender's own address (the connection and media leave
                   from it)
  --passback       prints each input packet the box passes back to UDP port
                   59999 of the sender's address as "passback <hex>"
  --port N         its listen port (10000)
  --name TEXT      sender name; "android..." and "...-WIN" are asked for the code
  --code TEXT      connection code typed on the sender (up to 6 characters)
  --size WxH       encoder size (1920x1080)
  --fec            the greeting asks for FEC-protected media
  --cap F,P,D      capability offered: FEC flags, protocol flags, size classes (3,3,7)
  --heartbeat S    while waiting, a heartbeat every S seconds (0: none)
  --sessions N     instead of steps: N sessions, each connecting, sending hello,
                   reading both replies and leaving; prints one summary line
  --at-once K      with --sessions: at most K connections at a time (1)
  --video FILE     Annex-B H.264 stream (H.265 when named .h265, .hevc or .265)
  --fps N          its frame rate (30)
  --loop           send the video over and over until the connection ends
  --frame-log FILE append "<frame> <CLOCK_MONOTONIC ns>" for every video frame
                   once its last datagram is sent
  --audio FILE     raw 16-bit little-endian stereo PCM
  --rate N         its sample rate (44100)
  --audio-lead S   send the first S seconds of the audio at once, the rest
                   at its time (as a sender that hands on what it gathered
                   before the box took its sound)
  --media-from IP  send the media from this local address (as a sender behind
                   NAT would appear), not from the connection's

steps:
  hello            greeting, capability and sender information in one frame
  greet cap info   each of them alone
  vstart vstop astart astop full quit heartbeat
  raw:HEX          these bytes as they stand
  recv:N           wait (up to 10 s each) for N messages from the box
  ping:S           heartbeats for S seconds, each 20 ms after the last one's
                   echo; prints the round trips ("ping n=N median_ms=X max_ms=Y")
  beat:S           from now on, a heartbeat every S seconds while waiting
                   (0: none), as --heartbeat
  idle:S           stay S seconds, printing what arrives ("open after S s")
  wait-close:S     wait up to S seconds for the box to close ("closed after T s")
  elapsed          print the time since the connection was asked for, and
                   how much of it the connection took to come up
                   ("elapsed_ms=T connect_ms=C"), e.g. after "greet recv:1"
  video audio      send the video file to the media port (from the greeting's
                   reply) at its frame rate, or the audio to port 39999, plain
                   RTP or FEC as the box's replies negotiated (waiting up to
                   10 s for the replies to the greeting and capability sent);
                   "media" sends both at once; messages keep being printed
                   meanwhile
  close            close the connection
)";

// Everything from the command line. Session keeps only a reference to it, so the Options must
// outlive the Session, as main's local does.
struct Options {
    std::string host = "127.0.0.1";
    std::string bind;
    bool passback = false;
    int port = 10000;
    SenderConfig sender;
    double heartbeat = 0;
    // Tells an explicit "--heartbeat 0" apart from no option at all, so main gives the 5 s default
    // only when nothing was asked for.
    bool heartbeat_set = false;
    int sessions = 0;
    int at_once = 1;
    std::vector<std::string> steps;
    MediaOptions media;
};

// How long the media steps wait for the box's replies. It only bounds a wait
// that should succeed: a sanitized box on a busy machine has taken over ten
// seconds to answer while it set up a decoder.
constexpr auto kReplyWait = std::chrono::seconds(60);

// Fractional seconds on the steady clock. Used for heartbeat spacing, ping round trips and the
// "closed after" reports.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One control connection and what the box's replies have settled. open must succeed before run or
// pump is used. run carries out one step. Every wait in a step goes through pump, whose print
// records the media port and FEC flags, answers the box's audio hand-back, and sends heartbeats as
// they fall due.
class Session {
public:
    explicit Session(const Options& options) : options_(options), heartbeat_(options.heartbeat) {}

    // Keeps when the connection was asked for and when it came up, so "elapsed" can report them
    // apart. The heartbeat clock also starts when the connection comes up.
    bool open()
    {
        std::string error;
        connecting_ = Clock::now();
        if (!link_.connect(options_.host, options_.port, &error, options_.bind)) {
            fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        opened_ = Clock::now();
        last_heartbeat_ = opened_;
        return true;
    }

    // false when the step failed (the reason printed).
    bool run(const std::string& step)
    {
        const SenderConfig& s = options_.sender;
        // Steps that are a single message type byte, wrapped by frame(). 0x66, the heartbeat, is
        // also what beat and ping send.
        const std::pair<const char*, uint8_t> one_byte[] = {{"vstart", 0x13}, {"vstop", 0x14}, {"astart", 0x15},
                                                            {"astop", 0x16},  {"quit", 0x17},  {"full", 0x18},
                                                            {"heartbeat", 0x66}};
        for (const auto& [word, type] : one_byte)
            if (step == word) return send(frame(std::string(1, static_cast<char>(type))));
        // Recorded so that the media steps wait for a capability reply only when a capability was
        // sent. Both "hello" and "cap" send one.
        if (step == "hello" || step == "cap") capability_asked_ = true;
        if (step == "hello") return send(frame(greeting_msg(s.fec) + capability_msg(s) + info_msg(s)));
        if (step == "greet") return send(frame(greeting_msg(s.fec)));
        if (step == "cap") return send(frame(capability_msg(s)));
        if (step == "info") return send(frame(info_msg(s)));
        if (step == "video" || step == "audio" || step == "media") {
            // The media port comes with the greeting's reply, and the FEC
            // settles with the capability's reply, which may come later:
            // media sent before it would be laid out the wrong way.
            const bool need_port = step != "audio";
            const auto until = Clock::now() + kReplyWait;
            // After "greet" alone, "audio" goes at once while "video" waits for the port. After
            // "hello", every media step also waits for the capability reply. Each pump call blocks
            // for at most 100 ms, so the deadline is checked at least that often.
            while ((need_port && media_link_.video_port == 0) || (capability_asked_ && !capability_answered_)) {
                if (Clock::now() >= until) return fail(step + ": the box has not answered the greeting and capability");
                if (!pump(100)) return fail(step + ": closed by the box");
            }
            // Copied only after the wait, so the FEC flags are final, then given the destination
            // host and the local address.
            MediaLink link = media_link_;
            link.host = options_.host;
            link.local_ip = options_.bind;
            std::string error;
            // The media threads send while this thread keeps pumping the connection, so replies
            // keep being printed and heartbeats keep going out during a long clip.
            if (!send_media(options_.media, link, step != "audio", step != "video", [this] { return pump(100); },
                            &error))
                return fail(step + ": " + error);
            return true;
        }
        if (step == "close") {
            link_.close();
            return true;
        }
        if (step == "elapsed") {
            printf("elapsed_ms=%.1f connect_ms=%.1f\n", seconds_since(connecting_) * 1000,
                   std::chrono::duration<double, std::milli>(opened_ - connecting_).count());
            fflush(stdout);
            return true;
        }
        const size_t colon = step.find(':');
        // With no colon, word is the whole step and arg is empty. atoi and atof then give 0, so
        // "recv" alone reads no messages and "idle" alone waits 0 s.
        const std::string word = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (word == "raw") {
            std::string bytes;
            if (!parse_hex(arg, &bytes)) return fail("raw: not hex: " + arg);
            return send(bytes);
        }
        if (word == "recv") return receive(atoi(arg.c_str()));
        if (word == "ping") return ping(atof(arg.c_str()));
        if (word == "idle") return idle(atof(arg.c_str()));
        if (word == "beat") {
            heartbeat_ = atof(arg.c_str());
            return true;
        }
        if (word == "wait-close") return wait_close(atof(arg.c_str()));
        return fail("unknown step: " + step);
    }

    // Prints what arrives for up to ms; false once the box has closed.
    bool pump(int ms)
    {
        // Each read waits at most 200 ms, so beat gets a chance even when nothing arrives. Returns
        // true at the deadline, and false as soon as the link is no longer open, whether the box
        // closed it or the "close" step did.
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (link_.is_open()) {
            beat();
            int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (wait <= 0) return true;
            std::string f;
            // A timeout only goes round the loop again, to check the deadline and the heartbeat.
            SenderLink::Read got = link_.read_frame(std::min(wait, 200), &f);
            if (got == SenderLink::Read::kClosed) return false;
            if (got == SenderLink::Read::kFrame) print(f);
        }
        return false;
    }

    SenderLink& link() { return link_; }

private:
    bool fail(const std::string& why)
    {
        fprintf(stderr, "%s\n", why.c_str());
        return false;
    }

    // The || prints the reason and yields false when the send fails. A send that works returns
    // true and prints nothing.
    bool send(const std::string& bytes) { return link_.send(bytes) || fail("send failed: connection closed"); }

    void print(const std::string& f)
    {
        printf("recv %s  %s\n", to_hex(f).c_str(), describe(f).c_str());
        fflush(stdout);
        // The box hands the audio back: a sender answers with its own start.
        if (f.size() == 5 && static_cast<uint8_t>(f[4]) == 0x15) link_.send(frame(std::string(1, '\x15')));
        // The media port and the FEC use the box settled on (the later of
        // the two replies wins, as on the box).
        if (f.size() >= 16 && static_cast<uint8_t>(f[4]) == 0x99) {
            // The greeting reply carries the video port big-endian in bytes 10 and 11: 0x1F 0x40
            // gives 8000. Video FEC is on only when a 17th byte is present and equals 0xFE.
            media_link_.video_port = (static_cast<uint8_t>(f[10]) << 8) | static_cast<uint8_t>(f[11]);
            media_link_.video_fec = f.size() >= 17 && static_cast<uint8_t>(f[16]) == 0xFE;
        }
        // The 20-byte reply of type 0x98 overwrites video FEC with bit 0 of byte 8 and sets audio
        // FEC from bit 1, so 0x03 turns both on. It also ends the media steps' wait.
        if (f.size() == 20 && static_cast<uint8_t>(f[4]) == 0x98) {
            media_link_.video_fec = (f[8] & 1) != 0;
            media_link_.audio_fec = (f[8] & 2) != 0;
            capability_answered_ = true;
        }
    }

    void beat()
    {
        // A heartbeat is due once heartbeat_ seconds have passed since the last one, or since the
        // connection came up; a value of 0 or below sends none. Only pump calls this.
        if (heartbeat_ <= 0 || seconds_since(last_heartbeat_) < heartbeat_) return;
        last_heartbeat_ = Clock::now();
        link_.send(frame(std::string(1, '\x66')));
    }

    bool receive(int count)
    {
        for (int i = 0; i < count; ++i) {
            std::string f;
            // Each message gets a fresh 10 s. Unlike pump, this wait sends no heartbeats.
            SenderLink::Read got = link_.read_frame(10000, &f);
            if (got == SenderLink::Read::kClosed) return fail("closed by the box");
            if (got == SenderLink::Read::kTimeout) return fail("no message from the box within 10 s");
            print(f);
        }
        return true;
    }

    // Heartbeats for `seconds`, each sent 20 ms after the last one's echo
    // came: prints their round trips ("ping n=N median_ms=X max_ms=Y").
    bool ping(double seconds)
    {
        // The same framed bytes are sent every time. A frame equal to them is the echo, and
        // anything else is printed and waited past.
        const std::string heartbeat = frame(std::string(1, '\x66'));
        std::vector<double> trips;
        const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (Clock::now() < until) {
            const auto sent = Clock::now();
            if (!send(heartbeat)) return false;
            for (;;) {
                std::string f;
                SenderLink::Read got = link_.read_frame(10000, &f);
                if (got == SenderLink::Read::kClosed) return fail("closed by the box");
                if (got == SenderLink::Read::kTimeout) return fail("no echo within 10 s");
                if (f == heartbeat) break;
                print(f);
            }
            // The round trip in milliseconds, from just before the send to the arrival of the
            // echo.
            trips.push_back(seconds_since(sent) * 1000);
            // The 20 ms gap goes through pump, so frames that come during it are printed and a due
            // heartbeat may go out.
            if (!pump(20)) return fail("closed by the box");
        }
        // A duration of 0 or less sends nothing and prints no line.
        if (trips.empty()) return true;
        std::sort(trips.begin(), trips.end());
        // With an even count the median is the upper middle value: with 4 trips it is trips[2].
        printf("ping n=%zu median_ms=%.2f max_ms=%.2f\n", trips.size(), trips[trips.size() / 2], trips.back());
        fflush(stdout);
        return true;
    }

    bool idle(double seconds)
    {
        // A close during the wait makes the step fail. The time printed counts from when the
        // connection came up, not from the start of the idle.
        if (!pump(static_cast<int>(seconds * 1000))) {
            printf("closed after %.1f s\n", seconds_since(opened_));
            return false;
        }
        // The figure printed is the requested duration, rounded, not a measured time.
        printf("open after %.0f s\n", seconds);
        return true;
    }

    bool wait_close(double seconds)
    {
        // The reverse of idle: staying open for the whole time is the failure, and a close is
        // success.
        if (pump(static_cast<int>(seconds * 1000))) return fail("still open after " + std::to_string(seconds) + " s");
        printf("closed after %.1f s\n", seconds_since(opened_));
        return true;
    }

    const Options& options_;
    SenderLink link_;
    MediaLink media_link_;
    // Starts from --heartbeat (or main's 5 s default) and is changed by "beat:S".
    double heartbeat_; // seconds between heartbeats while waiting (0: none)
    bool capability_asked_ = false; // a capability was sent
    // Set by the 0x98 reply and never cleared, so a later "cap" step does not make the media steps
    // wait again.
    bool capability_answered_ = false;
    // Both set by open; "elapsed" reports the gap between them.
    Clock::time_point connecting_;
    Clock::time_point opened_;
    // Moved forward by each heartbeat that beat sends, including the ones sent during media and
    // ping gaps.
    Clock::time_point last_heartbeat_;
};

// Lines from standard input, read from the descriptor itself: a stream
// would keep the lines after the first of one read in its own buffer, out
// of sight of poll, until more input came.
class InputLines {
public:
    // Takes what is waiting, without blocking.
    void take()
    {
        // A zero timeout, so take returns at once when nothing is waiting. One call reads at most
        // 4096 bytes; anything more waits for the next call.
        pollfd in = {0, POLLIN, 0};
        if (ended_ || poll(&in, 1, 0) <= 0) return;
        char chunk[4096];
        ssize_t got = read(0, chunk, sizeof chunk);
        // EINTR leaves the input open for the next try, while end of file or any other error ends
        // it.
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
            ended_ = true;
            return;
        }
        pending_.append(chunk, static_cast<size_t>(got));
        // The buffer is dropped only when it passes 1 MiB with no newline in it at all. Once a
        // newline is present, it is kept whatever its size.
        if (pending_.size() > kLongestLine && pending_.find('\n') == std::string::npos) {
            fprintf(stderr, "line longer than %zu bytes dropped\n", kLongestLine);
            pending_.clear();
        }
    }
    // The next whole line; at the end of input the unfinished last one too.
    bool next(std::string* line)
    {
        // With "a\nb" pending and input still open, this gives "a" and keeps "b". After the end of
        // input it also gives "b".
        const size_t end = pending_.find('\n');
        if (end == std::string::npos && !(ended_ && !pending_.empty())) return false;
        *line = pending_.substr(0, end);
        // When there is no newline, substr takes everything and erase from 0 to npos empties the
        // buffer.
        pending_.erase(0, end == std::string::npos ? end : end + 1);
        return true;
    }
    // True only once input has ended and every line, the unfinished last one included, has been
    // handed out.
    bool ended() const { return ended_ && pending_.empty(); }

private:
    static constexpr size_t kLongestLine = 1 << 20;
    std::string pending_;
    bool ended_ = false;
};

// Steps from standard input while printing what arrives.
int interactive(Session& session)
{
    // The interactive mode always starts with hello, so the box has the greeting before any typed
    // step.
    if (!session.run("hello")) return 1;
    InputLines input;
    for (std::string line;;) {
        input.take();
        // Every whole line received is run before the next pump. A failed step is reported and the
        // session goes on.
        while (input.next(&line)) {
            if (line == "close") return 0;
            if (!line.empty() && !session.run(line)) fprintf(stderr, "step failed: %s\n", line.c_str());
        }
        if (input.ended()) return 0;
        // Between input checks the connection is pumped for 100 ms, which bounds how long a typed
        // line waits before it runs.
        if (!session.pump(100)) {
            printf("closed by the box\n");
            return 1;
        }
    }
}

// One short session of the load run: hello, both replies, leave.
enum class Outcome { kOk, kRefused, kFailed };
// Returns kFailed when the connection cannot be made or a reply is late or has the wrong shape.
// Returns kRefused when the send fails or the box closes before its first reply. On kOk, *port
// holds the greeting's video port. The link goes out of scope on return.
Outcome load_session(const Options& options, int* port)
{
    SenderLink link;
    std::string error, greeting, capability;
    if (!link.connect(options.host, options.port, &error)) return Outcome::kFailed;
    const SenderConfig& s = options.sender;
    if (!link.send(frame(greeting_msg(s.fec) + capability_msg(s) + info_msg(s)))) return Outcome::kRefused;
    SenderLink::Read first = link.read_frame(10000, &greeting);
    if (first == SenderLink::Read::kClosed) return Outcome::kRefused;
    // A close at the second read counts as failed, not refused.
    if (first != SenderLink::Read::kFrame || link.read_frame(10000, &capability) != SenderLink::Read::kFrame)
        return Outcome::kFailed;
    // The same shape checks that Session::print applies: a greeting of at least 16 bytes of type
    // 0x99, and a capability reply of exactly 20 bytes of type 0x98.
    if (greeting.size() < 16 || static_cast<uint8_t>(greeting[4]) != 0x99 || capability.size() != 20 ||
        static_cast<uint8_t>(capability[4]) != 0x98)
        return Outcome::kFailed;
    *port = (static_cast<uint8_t>(greeting[10]) << 8) | static_cast<uint8_t>(greeting[11]);
    return Outcome::kOk;
}

// Each worker runs sessions one after another, so at most at_once run at a time; an at_once below
// 1 counts as 1. Distinct video ports are gathered in a set under a lock, and the summary reports
// how many there were and their range. Exit status is 1 when any session failed; refusals alone do
// not change it.
int load(const Options& options)
{
    std::atomic<int> next{0}, ok{0}, refused{0}, failed{0};
    std::mutex ports_lock;
    std::set<int> ports;
    std::vector<std::thread> workers;
    for (int w = 0; w < std::max(1, options.at_once); ++w) {
        workers.emplace_back([&] {
            // The shared counter hands out each number once across all workers: sessions 5 with 2
            // workers runs exactly 5 sessions.
            while (next++ < options.sessions) {
                int port = 0;
                Outcome outcome = load_session(options, &port);
                if (outcome == Outcome::kOk) {
                    ++ok;
                    std::lock_guard<std::mutex> guard(ports_lock);
                    ports.insert(port);
                }
                if (outcome == Outcome::kRefused) ++refused;
                if (outcome == Outcome::kFailed) ++failed;
            }
        });
    }
    for (std::thread& t : workers) t.join();
    printf("sessions=%d ok=%d refused=%d failed=%d ports=%zu", options.sessions, ok.load(), refused.load(),
           failed.load(), ports.size());
    if (!ports.empty()) printf(" lowest=%d highest=%d", *ports.begin(), *ports.rbegin());
    printf("\n");
    return failed.load() == 0 ? 0 : 1;
}

// Prints the box's input packets for this sender as they come (for the
// life of the program); false when the port cannot be bound.
bool listen_passback(const std::string& ip)
{
    // Binds UDP 59999 on the given address, or on every address when it is empty. The reading
    // thread is detached and runs until recv fails or the process ends.
    constexpr int kPassbackPort = 59999;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPassbackPort);
    if (fd < 0 || inet_pton(AF_INET, ip.empty() ? "0.0.0.0" : ip.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "cannot listen for input on UDP %d: %s\n", kPassbackPort, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    std::thread([fd] {
        char packet[2048];
        for (;;) {
            ssize_t n = recv(fd, packet, sizeof packet, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            // One line in one call: the session's lines never cut into it.
            printf("passback %s\n", to_hex(std::string(packet, static_cast<size_t>(n))).c_str());
            fflush(stdout);
        }
    }).detach();
    return true;
}

bool parse_options(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Checked before any option that takes a value, so argv[++i] never reads past argc.
        const bool has_value = i + 1 < argc;
        if (a == "--passback") {
            o->passback = true;
        } else if (a == "--fec") {
            o->sender.fec = true;
        } else if (a == "--loop") {
            o->media.loop = true;
        } else if (a == "--help" || a == "-h") {
            return false;
        } else if (a.rfind("--", 0) == 0 && !has_value) {
            return false;
        } else if (a == "--host") {
            o->host = argv[++i];
        } else if (a == "--bind") {
            o->bind = argv[++i];
        } else if (a == "--port") {
            o->port = atoi(argv[++i]);
        } else if (a == "--name") {
            o->sender.name = argv[++i];
        } else if (a == "--code") {
            o->sender.code = argv[++i];
        } else if (a == "--size") {
            // "1280x720" sets width 1280 and height 720; anything that does not give two numbers
            // is rejected.
            if (sscanf(argv[++i], "%dx%d", &o->sender.width, &o->sender.height) != 2) return false;
        } else if (a == "--cap") {
            unsigned f = 0, p = 0, d = 0;
            // Each of the three numbers is cut to 8 bits when it is stored.
            if (sscanf(argv[++i], "%u,%u,%u", &f, &p, &d) != 3) return false;
            o->sender.cap_fec = static_cast<uint8_t>(f);
            o->sender.cap_protocol = static_cast<uint8_t>(p);
            o->sender.cap_dimension = static_cast<uint8_t>(d);
        } else if (a == "--heartbeat") {
            o->heartbeat = atof(argv[++i]);
            o->heartbeat_set = true;
        } else if (a == "--sessions") {
            o->sessions = atoi(argv[++i]);
        } else if (a == "--at-once") {
            o->at_once = atoi(argv[++i]);
        } else if (a == "--video") {
            o->media.video = argv[++i];
        } else if (a == "--fps") {
            o->media.fps = atof(argv[++i]);
        } else if (a == "--frame-log") {
            o->media.frame_log = argv[++i];
        } else if (a == "--audio") {
            o->media.audio = argv[++i];
        } else if (a == "--rate") {
            o->media.rate = atoi(argv[++i]);
        } else if (a == "--audio-lead") {
            o->media.audio_lead = atof(argv[++i]);
        } else if (a == "--media-from") {
            o->media.from = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return false;
        } else {
            // Any word that does not start with "--" is a step and keeps its place in the order.
            o->steps.push_back(a);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // --sessions takes over: the load run ignores the steps, --passback and the interactive mode.
    if (options.sessions > 0) return load(options);
    // The interactive mode without --heartbeat beats every 5 s. Given steps, there is no heartbeat
    // unless one is asked for.
    if (options.steps.empty() && !options.heartbeat_set) options.heartbeat = 5;
    // The passback listener starts before the connection, so packets that come early are printed.
    if (options.passback && !listen_passback(options.bind)) return 1;
    Session session(options);
    if (!session.open()) return 1;
    // Steps run in order, and the first one that fails ends the program with status 1.
    if (options.steps.empty()) return interactive(session);
    for (const std::string& step : options.steps)
        if (!session.run(step)) return 1;
    return 0;
}
