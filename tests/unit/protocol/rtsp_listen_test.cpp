/*
 * Runs an RTSP listener on loopback and drives it with raw sockets, curl, ffprobe and ffmpeg. An
 * Owner records every callback as a string event under its mutex. It serves a fixed H.264 stream
 * from make_stream, either interleaved on the RTSP connection or over a UDP socket pair from a
 * live thread. It also keeps the session pointer between GET_PARAMETER and the first error, so a
 * test can send on it. Each Listener test starts aio workers and listens on a free port, and
 * TearDown waits for the listening socket to vanish before stopping the workers.
 */
#include "protocol/aio_socket.h"
#include "protocol/rtsp_server_listen.h"
#include "protocol/sockpair.h"

#include "common/loopback_peer.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

#include <gtest/gtest.h>

#ifdef HAVE_LIBCURL
#include <curl/curl.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- A fixed H.264 stream and its RTP packets ------------------------------

constexpr uint32_t kSsrc = 0x1234abcd;

// One H.264 video track with payload type 96 on a 90000 Hz clock. Its control "track0" is the URI
// curl's SETUP names.
const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
    "a=control:track0\r\n";

// Builds a 12-byte RTP header with the fields in network order. The first byte 0x80 sets version
// 2, the second byte carries the marker bit and the payload type, then come sequence, timestamp
// and SSRC.
std::string rtp_header(uint16_t seq, uint32_t timestamp, bool marker, uint8_t type = 96, uint32_t ssrc = kSsrc)
{
    uint8_t h[12] = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | type)};
    h[2] = seq >> 8;
    h[3] = seq & 0xff;
    // i = 0 takes bits 24..31, so the most significant byte comes first.
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return std::string(reinterpret_cast<char*>(h), 12);
}

// An RTCP BYE for the stream, with the reason "end" (clients take nothing
// shorter than an RTP header): the client's signal that it has everything.
std::string rtcp_bye()
{
    std::string bye = "\x81\xcb";
    // Built with an explicit length of 2, since a string literal would stop at the zero byte.
    bye += std::string("\x00\x02", 2);
    // Bytes 8..11 of an RTP header are its SSRC, so this copies kSsrc in network order. A length
    // byte of 3 and the reason follow, for 2+2+4+1+3 = 12 bytes in all.
    return bye + rtp_header(0, kSsrc, false).substr(8, 4) + "\x03" "end";
}

struct Stream {
    struct Nal {
        std::string data;
        int frame;
        bool last; // of its frame: the packet carries the marker
    };
    // In stream order; packet(i) is the i-th of them.
    std::vector<Nal> nals;
    std::string annexb; // every NAL unit behind a 4-byte start code
    static constexpr int kFrames = 20;

    // The RTP packet of NAL unit i on the given pass through the stream (a
    // live sender goes round it again and again).
    std::string packet(size_t i, int pass = 0) const
    {
        // Sequence numbers start at 1000 and run on across passes, wrapping at 16 bits. With 40
        // units, pass 1 and unit 2 give 1042.
        uint16_t seq = static_cast<uint16_t>(1000 + pass * nals.size() + i);
        // 3600 ticks a frame is 90000 Hz at 25 frames a second. Frames count on across passes, so
        // pass 1 frame 3 is 23·3600 = 82800 and timestamps keep rising.
        uint32_t timestamp = static_cast<uint32_t>((pass * kFrames + nals[i].frame) * 3600);
        return rtp_header(seq, timestamp, nals[i].last) + nals[i].data;
    }
};

// 20 frames of 64x64 test picture from ffmpeg, each NAL unit small enough
// for one RTP packet, access units led by a delimiter.
bool make_stream(const TempDir& dir, Stream* stream)
{
    std::string file = dir.path("in.h264");
    // aud=1 puts a delimiter at the head of every access unit, and slice-max-size keeps slices
    // near 1000 bytes so each fits one packet.
    ProgramRun made = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=64x64:rate=25", "-frames:v", std::to_string(Stream::kFrames),
                                   "-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
                                   "aud=1:slice-max-size=1000", "-f", "h264", file});
    std::string data = TempDir::read_file(file);
    if (made.status != 0 || data.empty()) return false;
    std::vector<std::string> nals;
    // Splits on 3-byte start codes; a 4-byte code is found through its last three bytes.
    size_t at = data.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
        size_t start = at + 3;
        size_t next = data.find(std::string("\0\0\1", 3), start);
        // The zero that leads a 4-byte start code sits at the tail of the unit before it and is
        // trimmed, except after the last unit, whose trailing bytes are data.
        size_t end = next == std::string::npos ? data.size() : next;
        while (end > start && data[end - 1] == '\0' && next != std::string::npos) --end;
        nals.push_back(data.substr(start, end - start));
        at = next;
    }
    // Starts at -1 so that the first delimiter makes it frame 0.
    int frame = -1;
    for (size_t i = 0; i < nals.size(); ++i) {
        if ((nals[i][0] & 0x1f) == 9) ++frame; // access unit delimiter
        // A unit ends its frame when the next one opens a new access unit or when it is the final
        // unit.
        bool last = i + 1 == nals.size() || (nals[i + 1][0] & 0x1f) == 9;
        // 1400 bytes keep every unit inside one RTP packet.
        if (nals[i].size() > 1400) return false;
        stream->nals.push_back({nals[i], frame, last});
        // Rebuilt with 4-byte start codes; this is what the copy test compares byte for byte.
        stream->annexb += std::string("\0\0\0\1", 4) + nals[i];
    }
    // Holds only when exactly kFrames delimiters were seen.
    return frame == Stream::kFrames - 1;
}

// --- The test owner -----------------------------------------------------------

struct Owner {
    // Guards log, frames and rtsp; the callbacks run on worker threads while the test reads.
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<std::string> frames;
    // Set by the test while the server runs.
    std::atomic<const Stream*> stream{nullptr};
    // The server's RTP and RTCP sockets, made at a UDP SETUP. A non-negative udp[0] is what makes
    // on_play start the live thread.
    int udp[2] = {-1, -1};
    sockaddr_in client_rtp = {}, client_rtcp = {};
    // Set by on_get_parameter and cleared by on_error, always under mutex.
    rtsp_server_t* rtsp = nullptr;
    // Over UDP the stream goes round until the client tears it down.
    std::thread live;
    std::atomic<bool> stop_live{false};

    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back(event);
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return log;
    }
    bool saw(const std::string& event)
    {
        // Searches a copy, so the lock is not held during the search.
        std::vector<std::string> all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    size_t count(const std::string& event)
    {
        std::vector<std::string> all = events();
        return static_cast<size_t>(std::count(all.begin(), all.end(), event));
    }
    ~Owner()
    {
        // Stops and joins the live thread before closing the sockets it sends on.
        stop_live = true;
        if (live.joinable()) live.join();
        for (int fd : udp)
            if (fd >= 0) close(fd);
    }
};

// onclose gets the session, not the user parameter.
std::atomic<Owner*> g_owner{nullptr};

Owner* owner(void* param)
{
    return static_cast<Owner*>(param);
}

// Reads the owner through g_owner, so the test must set it before any session can close.
int on_close(void*)
{
    g_owner.load()->add("close");
    return 0;
}

int on_options(void* param, rtsp_server_t* rtsp, const char*)
{
    owner(param)->add("OPTIONS");
    return rtsp_server_reply_options(rtsp, 200);
}

int on_describe(void* param, rtsp_server_t* rtsp, const char*)
{
    owner(param)->add("DESCRIBE");
    return rtsp_server_reply_describe(rtsp, 200, kSdp);
}

// Answers from the first transport the client offered, whatever follows it.
int on_setup(void* param, rtsp_server_t* rtsp, const char*, const char*, const rtsp_header_transport_t transports[],
             size_t)
{
    Owner* o = owner(param);
    o->add("SETUP");
    char reply[256];
    const rtsp_header_transport_t& t = transports[0];
    if (t.transport == RTSP_TRANSPORT_RTP_TCP) {
        // Echoes the client's channels, which PLAY then uses as 0 for RTP and 1 for RTCP.
        snprintf(reply, sizeof reply, "RTP/AVP/TCP;unicast;interleaved=%d-%d", t.interleaved1, t.interleaved2);
    } else {
        unsigned short ports[2];
        // Random server ports on loopback. If the pair cannot be made, the SETUP fails with 500.
        if (sockpair_create_srv(SOCKPAIR_MODE_RANDOM, "127.0.0.1", o->udp, ports) != 0)
            return rtsp_server_reply(rtsp, 500);
        o->client_rtp = loopback::address(t.rtp.u.client_port1);
        o->client_rtcp = loopback::address(t.rtp.u.client_port2);
        snprintf(reply, sizeof reply, "RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d", t.rtp.u.client_port1,
                 t.rtp.u.client_port2, ports[0], ports[1]);
    }
    // A fixed session id that the curl and header tests check.
    return rtsp_server_reply_setup(rtsp, 200, "12345678", reply);
}

// Adds the 4-byte interleaved prefix: '$', the channel, then the length in network order. A
// 19-byte packet gets the length bytes 0 and 19.
std::string interleaved(uint8_t channel, const std::string& packet)
{
    std::string frame = "$";
    frame += static_cast<char>(channel);
    frame += static_cast<char>(packet.size() >> 8);
    frame += static_cast<char>(packet.size() & 0xff);
    return frame + packet;
}

void send_live(Owner* o)
{
    const Stream* stream = o->stream.load();
    // stop_live is checked before every packet, so a TEARDOWN or the Owner's destructor ends
    // sending within one packet.
    for (int pass = 0; !o->stop_live; ++pass) {
        for (size_t i = 0; i < stream->nals.size() && !o->stop_live; ++i) {
            std::string packet = stream->packet(i, pass);
            // Sends RTP only, to the client's RTP port; the RTCP socket stays unused.
            sendto(o->udp[0], packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&o->client_rtp),
                   sizeof o->client_rtp);
            // Pauses only after a frame's last unit, so whole frames go out 2 ms apart.
            if (stream->nals[i].last) std::this_thread::sleep_for(2ms); // a frame at a time
        }
    }
}

int on_play(void* param, rtsp_server_t* rtsp, const char*, const char*, const int64_t*, const double*)
{
    Owner* o = owner(param);
    o->add("PLAY");
    int64_t start = 0;
    // The PLAY reply goes out before any media, so the client has its answer first.
    int r = rtsp_server_reply_play(rtsp, 200, &start, nullptr, nullptr);
    const Stream* stream = o->stream.load();
    // With no stream set (the curl and framing tests) PLAY only replies.
    if (r != 0 || !stream) return r;
    if (o->udp[0] >= 0) {
        // Sending runs on its own thread so the worker handling PLAY returns at once. ~Owner joins
        // it.
        o->live = std::thread(send_live, o);
        return 0;
    }
    // Interleaved: every packet at once, then the end of the stream.
    for (size_t i = 0; i < stream->nals.size(); ++i) {
        std::string frame = interleaved(0, stream->packet(i));
        if (rtsp_server_send_interleaved_data(rtsp, frame.data(), frame.size()) != 0) return -1;
    }
    // A BYE on channel 1 after the last packet tells the client the stream is over.
    std::string bye = interleaved(1, rtcp_bye());
    return rtsp_server_send_interleaved_data(rtsp, bye.data(), bye.size());
}

int on_teardown(void* param, rtsp_server_t* rtsp, const char*, const char*)
{
    owner(param)->add("TEARDOWN");
    // Ends the live UDP thread; TCP sessions have nothing running to stop.
    owner(param)->stop_live = true;
    return rtsp_server_reply_teardown(rtsp, 200);
}

int on_get_parameter(void* param, rtsp_server_t* rtsp, const char*, const char*, const void*, int)
{
    owner(param)->add("GET_PARAMETER");
    std::lock_guard<std::mutex> guard(owner(param)->mutex);
    // Publishes the session so the concurrent-send test can send on it.
    owner(param)->rtsp = rtsp;
    return rtsp_server_reply_get_parameter(rtsp, 200, nullptr, 0);
}

int on_error(void* param, rtsp_server_t*, int code)
{
    owner(param)->add("error " + std::to_string(code));
    // Nothing is sent on the connection from now on.
    std::lock_guard<std::mutex> guard(owner(param)->mutex);
    // The sending loop of the stuck-client test holds the same mutex, so a send in progress
    // finishes before this clears the pointer, and no send starts after it.
    owner(param)->rtsp = nullptr;
    return 0;
}

int on_rtp(void* param, uint8_t channel, const void* data, uint16_t bytes)
{
    Owner* o = owner(param);
    // bytes is the packet without the 4-byte interleaved prefix, so a 12-byte header with a 7-byte
    // payload logs "rtp 0 19".
    o->add("rtp " + std::to_string(channel) + " " + std::to_string(bytes));
    std::lock_guard<std::mutex> guard(o->mutex);
    o->frames.emplace_back(static_cast<const char*>(data), bytes);
    return 0;
}

rtsp_listen_handler_t handlers()
{
    rtsp_listen_handler_t h{};
    h.onclose = on_close;
    h.ondescribe = on_describe;
    h.onsetup = on_setup;
    h.onplay = on_play;
    h.onteardown = on_teardown;
    h.onoptions = on_options;
    h.ongetparameter = on_get_parameter;
    h.onerror = on_error;
    h.onrtp = on_rtp;
    return h;
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Four workers, matched by aio_worker_clean(4) in TearDown.
        ASSERT_EQ(0, aio_worker_init(4));
        g_owner = &o;
        rtsp_listen_handler_t h = handlers();
        // Port 0 lets the system choose a free port, read back on the next line.
        listener = rtsp_server_listen("127.0.0.1", 0, &h, &o);
        ASSERT_NE(nullptr, listener);
        port = rtsp_server_listen_port(listener);
        ASSERT_GT(port, 0);
        // The socket's inode lets TearDown see the moment the listening socket is closed.
        listening_socket = loopback::listener_inode(port);
        ASSERT_TRUE(loopback::socket_open(listening_socket)); // so that its end can be seen
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    }

    void TearDown() override
    {
        // Null when SetUp failed before listening, in which case there is nothing to close.
        if (listener) {
            rtsp_server_unlisten(listener);
            // Its last descriptor closes just before the record goes, in
            // the same call: the workers must not end before that.
            EXPECT_TRUE(wait_until([&] { return !loopback::socket_open(listening_socket); }));
            EXPECT_TRUE(loopback::nobody_listens(port));
        }
        aio_worker_clean(4);
        // Cleared after the workers stop, so no late onclose reads a dead Owner.
        g_owner = nullptr;
    }

    // A plain client; its session ends (onclose) once it is closed.
    int connect() { return loopback::connect_tcp(port); }

    void close_and_wait(int fd, size_t closes)
    {
        // closes is a running total: the number of sessions that must have ended by now.
        close(fd);
        EXPECT_TRUE(wait_until([&] { return o.count("close") >= closes; }));
    }

    // Members are destroyed in reverse order, so o, whose destructor joins the live thread, goes
    // before stream.
    Stream stream; // outlives the owner's sending thread
    Owner o;
    rtsp_server_listener_t* listener = nullptr;
    int port = 0;
    unsigned long listening_socket = 0;
    std::string url;
};

// One reply: headers up to the blank line, then Content-Length bytes.
std::string read_reply(int fd)
{
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) text += c;
    size_t at = text.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". A reply without that header has no body.
    size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
    return text + loopback::read_exact(fd, length);
}

std::string request(const std::string& method, int cseq, const std::string& extra = "")
{
    // extra must end each header it adds with CRLF; the final CRLF closes the header block.
    return method + " rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// --- Real clients ---------------------------------------------------------------

#ifdef HAVE_LIBCURL
size_t keep_text(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    // Returning the full size tells curl that all the data was taken.
    return size * count;
}

// curl's own RTSP client (the library behind "curl --rtsp-request"), one
// request after the other on one connection; curl itself checks that every
// reply carries its request's CSeq and, after SETUP, the session id.
TEST_F(Listener, CurlWalksThroughTheRequests)
{
    CURL* curl = curl_easy_init();
    ASSERT_NE(nullptr, curl);
    std::string headers, body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_text);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_text);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    struct Step {
        long request;
        std::string uri;
    } steps[] = {{CURL_RTSPREQ_OPTIONS, url},
                 {CURL_RTSPREQ_DESCRIBE, url},
                 {CURL_RTSPREQ_SETUP, url + "/track0"},
                 {CURL_RTSPREQ_PLAY, url},
                 {CURL_RTSPREQ_TEARDOWN, url}};
    // Holds the CSeq of the last reply received.
    long cseq = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        headers.clear();
        curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, step.uri.c_str());
        curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, step.request);
        if (step.request == CURL_RTSPREQ_SETUP)
            curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT, "RTP/AVP/TCP;unicast;interleaved=0-1");
        ASSERT_EQ(CURLE_OK, curl_easy_perform(curl)) << headers;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        EXPECT_EQ(200, code);
        // Overwritten each step; after the loop it holds the last reply's CSeq.
        curl_easy_getinfo(curl, CURLINFO_RTSP_CSEQ_RECV, &cseq);
        if (step.request == CURL_RTSPREQ_OPTIONS) {
            EXPECT_NE(std::string::npos, headers.find("Public: DESCRIBE,SETUP,TEARDOWN,PLAY")) << headers;
        }
        if (step.request == CURL_RTSPREQ_SETUP) {
            EXPECT_NE(std::string::npos, headers.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1")) << headers;
        }
    }
    // curl numbers requests from 1, so the fifth request carries CSeq 5.
    EXPECT_EQ(5, cseq);
    // Only DESCRIBE has a body, so the collected body is exactly the SDP.
    EXPECT_EQ(kSdp, body);
    char* session = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RTSP_SESSION_ID, &session);
    EXPECT_STREQ("12345678", session);
    curl_easy_cleanup(curl);

    // The session ends once curl_easy_cleanup closes the connection.
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    // The client closing the connection shows up as an error event just before close.
    std::vector<std::string> expected = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "error 104", "close"};
    EXPECT_EQ(expected, o.events());
}
#endif

// The parameter is passed to ffprobe as its -rtsp_transport.
class ListenerTransports : public Listener, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListenerTransports, FfprobeSeesTheServedStream)
{
    if (!installed("ffprobe") || !installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    ASSERT_TRUE(make_stream(dir, &stream));
    // Set before the client connects, so on_play finds the stream.
    o.stream = &stream;
    ProgramRun run = run_program({"ffprobe", "-v", "error", "-rtsp_transport", GetParam(), "-show_entries",
                                  "stream=codec_name,width,height", "-of", "csv=p=0", url});
    EXPECT_EQ(0, run.status) << run.out << run.err;
    // CSV output: the codec name, width and height of the one stream.
    EXPECT_EQ("h264,64,64\n", run.out) << run.err;
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    EXPECT_TRUE(o.saw("PLAY"));
}

INSTANTIATE_TEST_SUITE_P(Peers, ListenerTransports, ::testing::Values("tcp", "udp"));

TEST_F(Listener, FfmpegCopiesTheInterleavedStreamByteForByte)
{
    if (!installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    ASSERT_TRUE(make_stream(dir, &stream));
    o.stream = &stream;
    std::string out = dir.path("out.h264");
    ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                  "-i", url, "-c", "copy", "-f", "h264", out});
    EXPECT_EQ(0, run.status) << run.out << run.err;
    std::string got = TempDir::read_file(out);
    // Comparing sizes first gives a readable message when the copy is cut short.
    EXPECT_EQ(stream.annexb.size(), got.size());
    EXPECT_TRUE(stream.annexb == got) << "the copy differs from what was served";
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    std::vector<std::string> events = o.events();
    // TEARDOWN must be third from last: only the error and close events may follow it.
    EXPECT_EQ("TEARDOWN", events[events.size() - 3]);
}

// --- Framing ----------------------------------------------------------------------

std::string rtp_packet(uint16_t seq, uint32_t ssrc, const std::string& payload)
{
    // Timestamp 0 and payload type 96; only seq, ssrc and payload vary between frames.
    return rtp_header(seq, 0, false, 96, ssrc) + payload;
}

TEST_F(Listener, RequestAndFrameInOnePieceAnswerThenDeliver)
{
    int fd = connect();
    std::string frame = interleaved(0, rtp_packet(1, kSsrc, "payload"));
    // The request and a frame go out in one write, so the server must find both in one read.
    ASSERT_TRUE(loopback::write_all(fd, request("OPTIONS", 7) + frame));
    std::string reply = read_reply(fd);
    // The reply must start at offset 0, with no frame bytes ahead of it.
    EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\nCSeq: 7\r\n")) << reply;
    ASSERT_TRUE(wait_until([&] { return o.saw("rtp 0 19"); }));
    std::vector<std::string> expected = {"OPTIONS", "rtp 0 19"};
    EXPECT_EQ(expected, o.events());
    // frames keeps packets without the 4-byte prefix.
    EXPECT_EQ(frame.substr(4), o.frames[0]);

    // And a frame followed by a request in one piece.
    ASSERT_TRUE(loopback::write_all(fd, interleaved(1, rtp_packet(2, kSsrc, "rtcp")) + request("OPTIONS", 8)));
    EXPECT_EQ(0u, read_reply(fd).find("RTSP/1.0 200 OK\r\nCSeq: 8\r\n"));
    close_and_wait(fd, 1);
    // "rtp 1 16" is the 12-byte header plus the 4-byte payload "rtcp". The order shows that the
    // frame came before the second OPTIONS.
    expected = {"OPTIONS", "rtp 0 19", "rtp 1 16", "OPTIONS", "error 104", "close"};
    EXPECT_EQ(expected, o.events());
}

TEST_F(Listener, FrameSplitAcrossTwoReadsIsDeliveredOnceWhole)
{
    int fd = connect();
    // A 12-byte header with a 16-byte payload is 28 bytes; the frame is 32.
    const std::string packet = rtp_packet(9, kSsrc, "0123456789abcdef");
    const std::string frame = interleaved(2, packet);
    // Tries every split point from 1 to 31, so each position inside the prefix and the packet is a
    // boundary once.
    for (size_t split = 1; split < frame.size(); ++split) {
        ASSERT_TRUE(loopback::write_all(fd, frame.substr(0, split)));
        // Whatever the server read so far is not yet a frame.
        EXPECT_FALSE(wait_until([&] { return o.count("rtp 2 28") == split; }, 10ms)) << split;
        // The rest of the frame completes it, so exactly one more delivery brings the count to
        // split.
        ASSERT_TRUE(loopback::write_all(fd, frame.substr(split)));
        ASSERT_TRUE(wait_until([&] { return o.count("rtp 2 28") == split; })) << split;
    }
    close_and_wait(fd, 1);
    // One delivery for each of the 31 split points.
    EXPECT_EQ(frame.size() - 1, o.count("rtp 2 28"));
    // Callbacks write frames under this lock.
    std::lock_guard<std::mutex> guard(o.mutex);
    for (const std::string& got : o.frames) EXPECT_EQ(packet, got);
}

TEST_F(Listener, GarbageAfterAFrameIsSkippedUntilAFrameOfTheStream)
{
    int fd = connect();
    std::string first = interleaved(0, rtp_packet(1, kSsrc, "first"));
    // Same channel but another SSRC: the server must not deliver it.
    std::string stranger = interleaved(0, rtp_packet(2, 0x0badf00d, "strange"));
    std::string second = interleaved(0, rtp_packet(3, kSsrc, "second"));
    // Six bytes of junk follow the first frame, then the stranger. Delivery resumes only at the
    // frame carrying kSsrc.
    ASSERT_TRUE(loopback::write_all(fd, first + std::string("\x01\x02junk", 6) + stranger + second));
    // 12 + 6 for "second"; the first frame logged 12 + 5 = 17.
    ASSERT_TRUE(wait_until([&] { return o.count("rtp 0 18") == 1; }));
    // The request after them is still answered.
    ASSERT_TRUE(loopback::write_all(fd, request("OPTIONS", 3)));
    EXPECT_EQ(0u, read_reply(fd).find("RTSP/1.0 200 OK\r\nCSeq: 3\r\n"));
    close_and_wait(fd, 1);
    std::vector<std::string> expected = {"rtp 0 17", "rtp 0 18", "OPTIONS", "error 104", "close"};
    EXPECT_EQ(expected, o.events());
}

TEST(ListenerAddresses, EveryAddressWhenNoneIsGivenAndNullWhenNoneCanBeBound)
{
    // Two workers, matched by aio_worker_clean(2) at the end.
    ASSERT_EQ(0, aio_worker_init(2));
    Owner o;
    g_owner = &o;
    rtsp_listen_handler_t h = handlers();
    // TEST-NET-1 is no address of this machine.
    EXPECT_EQ(nullptr, rtsp_server_listen("192.0.2.1", 0, &h, &o));
    // A null address listens on every address, so a loopback connect reaches it.
    rtsp_server_listener_t* any = rtsp_server_listen(nullptr, 0, &h, &o);
    ASSERT_NE(nullptr, any);
    int fd = loopback::connect_tcp(rtsp_server_listen_port(any));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loopback::write_all(fd, request("OPTIONS", 2)));
    EXPECT_EQ(0u, read_reply(fd).find("RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
    close(fd);
    EXPECT_TRUE(wait_until([&] { return o.saw("close"); }));
    int port = rtsp_server_listen_port(any);
    // Read while the listener is open, so its close can be watched.
    unsigned long listening = loopback::listener_inode(port);
    ASSERT_TRUE(loopback::socket_open(listening));
    rtsp_server_unlisten(any);
    EXPECT_TRUE(wait_until([&] { return !loopback::socket_open(listening); }));
    EXPECT_TRUE(loopback::nobody_listens(port));
    aio_worker_clean(2);
    g_owner = nullptr;
}

// --- Ends of a session ------------------------------------------------------------

TEST_F(Listener, TeardownSentJustBeforeClosingIsHandled)
{
    int fd = connect();
    ASSERT_TRUE(loopback::write_all(fd, request("TEARDOWN", 4, "Session: 12345678\r\n")));
    // Half-closes right after the request; the server must still answer before ending the session.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(0u, read_reply(fd).find("RTSP/1.0 200 OK\r\nCSeq: 4\r\n"));
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    close(fd);
    // No SETUP came first, yet TEARDOWN is handled and replied to.
    std::vector<std::string> expected = {"TEARDOWN", "error 104", "close"};
    EXPECT_EQ(expected, o.events());
}

TEST_F(Listener, SilentClientIsDroppedAtItsTimeout)
{
    // The 300 ms is the limit for a silent client, as this test's timing shows; the later test's
    // 3000 ms drop shows the second value is the send limit.
    rtsp_server_listen_set_timeout(listener, 300, 1000);
    Clock::time_point connected = Clock::now();
    int fd = connect();
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    // 299 rather than 300 allows for clock rounding.
    EXPECT_GE(Clock::now() - connected, 299ms);
    // The drop is reported as an error code, then close, with no request events.
    std::vector<std::string> expected = {"error 110", "close"};
    EXPECT_EQ(expected, o.events());
    EXPECT_TRUE(loopback::peer_closed(fd));
    close(fd);
}

TEST_F(Listener, MalformedRequestEndsTheSession)
{
    int fd = connect();
    ASSERT_TRUE(loopback::write_all(fd, "NOT A REQUEST\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    std::vector<std::string> events = o.events();
    ASSERT_EQ(2u, events.size());
    // Only the code's sign is checked: it must be negative.
    EXPECT_EQ(0u, events[0].find("error -")) << events[0];
    EXPECT_TRUE(loopback::peer_closed(fd));
    close(fd);
}

// Two threads of the owner send media at once while the client reads: every
// frame taken arrives whole, each thread's in its order. Then nobody reads:
// no send waits for the client (what is past the backlog is refused), and
// the client is dropped once what was sent to it has waited the send
// time-out.
TEST_F(Listener, ConcurrentSendsStayWholeAndAStuckClientIsDroppedWithoutHoldingTheSender)
{
    // Long enough that a busy machine never stalls the reader this long.
    rtsp_server_listen_set_timeout(listener, 60000, 3000);
    int fd = connect();
    // The GET_PARAMETER callback publishes the session pointer read below.
    ASSERT_TRUE(loopback::write_all(fd, request("GET_PARAMETER", 1)));
    EXPECT_EQ(0u, read_reply(fd).find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
    rtsp_server_t* rtsp;
    {
        std::lock_guard<std::mutex> guard(o.mutex);
        rtsp = o.rtsp;
    }
    ASSERT_NE(nullptr, rtsp);

    constexpr int kFrames = 200;
    std::atomic<int> taken{0};
    auto sender = [&](uint8_t channel) {
        for (int i = 0; i < kFrames; ++i) {
            // Lengths rise with i, and bytes are 'a' on channel 0 and 'b' on channel 1. A frame
            // can thus be checked for its content and for its order within its channel.
            std::string frame = interleaved(channel, std::string(30000 + i, static_cast<char>('a' + channel)));
            // Only accepted sends are counted; refused ones never reach the client.
            if (rtsp_server_send_interleaved_data(rtsp, frame.data(), frame.size()) == 0) ++taken;
        }
    };
    std::atomic<bool> sent{false};
    std::thread senders([&] {
        std::thread a(sender, 0), b(sender, 1);
        a.join();
        b.join();
        sent = true;
    });
    int whole = 0;
    size_t last_length[2] = {0, 0};
    // Stops once both senders are done and every accepted frame has been read.
    while (!(sent.load() && whole == taken.load())) {
        pollfd readable = {fd, POLLIN, 0};
        // The 100 ms limit lets the loop recheck sent when no data comes.
        if (poll(&readable, 1, 100) != 1) continue;
        std::string head = loopback::read_exact(fd, 4);
        ASSERT_EQ(4u, head.size());
        ASSERT_EQ('$', head[0]);
        ASSERT_LT(head[1], 2);
        // Length in network order from the prefix, as interleaved() writes it.
        size_t length = (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
        std::string body = loopback::read_exact(fd, length);
        ASSERT_EQ(length, body.size());
        EXPECT_EQ(std::string(length, static_cast<char>('a' + head[1])), body);
        // A length not above the last of its channel means frames came out of order.
        EXPECT_GT(length, last_length[static_cast<int>(head[1])]) << "out of order";
        last_length[static_cast<int>(head[1])] = length;
        ++whole;
    }
    senders.join();
    EXPECT_GT(whole, 0);

    // Now nobody reads. The owner stops sending at onerror, as the server's
    // owner does.
    const Clock::time_point started = Clock::now();
    // A send that waited for the client would hang the test: past the time
    // this part may take, the client resets the connection, which ends such
    // a wait, and the test fails on it.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        if (wait_until([&] { return done.load(); }, 45s)) return;
        ADD_FAILURE() << "a send waited for the client";
        sockaddr unspecified = {};
        unspecified.sa_family = AF_UNSPEC;
        ::connect(fd, &unspecified, sizeof unspecified);
    });
    // 60000 bytes a frame fill the socket buffers within a few sends.
    const std::string big = interleaved(0, std::string(60000, 'z'));
    Clock::duration longest{};
    int accepted = 0, refused = 0;
    while (Clock::now() - started < 30s) {
        {
            std::lock_guard<std::mutex> guard(o.mutex);
            // A null pointer means on_error has run: the session was dropped.
            if (!o.rtsp) break;
            const Clock::time_point before = Clock::now();
            // Under the mutex, so on_error cannot clear the pointer during this send.
            if (rtsp_server_send_interleaved_data(o.rtsp, big.data(), big.size()) == 0) ++accepted;
            else ++refused;
            // The longest single send; it must stay far below the drop time.
            longest = std::max(longest, Clock::now() - before);
        }
        // Sleeps outside the lock so that on_error can take it.
        std::this_thread::sleep_for(5ms);
    }
    const Clock::time_point dropped = Clock::now();
    done = true;
    watchdog.join();
    EXPECT_LT(longest, 1s) << "a send waited for the client";
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0) << "the backlog is bounded";
    ASSERT_TRUE(wait_until([&] { return o.saw("close"); }));
    EXPECT_TRUE(o.saw("error 110"));
    // The drop comes no sooner than the 3000 ms send limit, allowing 100 ms of timing slack.
    EXPECT_GE(dropped - started, 2900ms);
    close(fd);
}

} // namespace
