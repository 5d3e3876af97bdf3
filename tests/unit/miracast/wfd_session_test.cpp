#include "miracast/sink_hooks.h"
#include "miracast/wfd_session.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "msgsrv/conn_info.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"

namespace {

using namespace std::chrono_literals;

// The source's end of the session: writes requests and replies, and reads
// what the sink sends until an expected text has arrived.
class ScriptedSource {
public:
    explicit ScriptedSource(int fd) : fd_(fd) {}
    ~ScriptedSource() { close(fd_); }

    void send_text(const std::string& text) { ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }

    // Everything up to and including `expected`; empty when it did not come.
    std::string expect(const std::string& expected, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t at = received_.find(expected);
            if (at != std::string::npos) {
                std::string upto = received_.substr(0, at + expected.size());
                received_.erase(0, at + expected.size());
                return upto;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                ADD_FAILURE() << "expected\n" << expected << "\nreceived\n" << received_;
                return "";
            }
        }
    }

    // True when the sink closed its end (after what it had left to send).
    bool closed(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[2048];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            received_.append(buf, static_cast<size_t>(n));
        }
    }

    const std::string& pending() const { return received_; }

private:
    bool read_some(int ms)
    {
        pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        received_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string received_;
};

std::string request(const std::string& line, int cseq, const std::string& body = "", const std::string& extra = "")
{
    std::string text = line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
    if (!body.empty())
        text += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The sink's session on one end of a connection, with the message server's
// start and drop recorded.
class WfdSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        source_ = std::make_unique<ScriptedSource>(fds[0]);
        peer_ = std::make_shared<CP2pDevice>();
        peer_->rtsp_fd = fds[1];
        peer_->rtp_port = 55004;
        peer_->rtp_fd = -1;
        peer_->session_no = 3;

        SinkHooks& hooks = sink_hooks();
        hooks.start_media = [this](std::shared_ptr<CP2pDevice> peer) {
            std::lock_guard<std::mutex> guard(lock_);
            auto source = std::make_shared<CConnInfo>();
            source->p2p_dev = peer;
            peer->set_source(source);
            started_.push_back(source);
            peer->play_started = 1;
        };
        hooks.drop_media = [this](std::shared_ptr<CConnInfo> source) {
            std::lock_guard<std::mutex> guard(lock_);
            dropped_.push_back(source);
        };
        session_ = std::thread([this] { rtsp_proc(peer_); });
    }

    void TearDown() override
    {
        peer_->rtsp_quit = 1;
        if (session_.joinable()) session_.join();
        sink_hooks() = SinkHooks{};
    }

    size_t started()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return started_.size();
    }

    // M1 to M3: the capability exchange up to the source's format message.
    void negotiate()
    {
        source_->send_text(request("OPTIONS *", 1, "", "Require: org.wfa.wfd1.0\r\n"));
        source_->expect("RTSP/1.0 200 OK\r\nPublic: org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER\r\nCSeq: 1\r\n\r\n");
        source_->expect("OPTIONS * RTSP/1.0\r\nRequire: org.wfa.wfd1.0\r\nCSeq: 1\r\n\r\n");
        // The answer to M2 and the query M3 in one write.
        source_->send_text("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: org.wfa.wfd1.0, SETUP, TEARDOWN, PLAY, PAUSE, "
                           "GET_PARAMETER, SET_PARAMETER\r\n\r\n" +
                           request("GET_PARAMETER rtsp://localhost/wfd1.0", 2,
                                   "wfd_client_rtp_ports\r\nwfd_audio_codecs\r\nwfd_video_formats\r\n"));
        std::string body = "wfd_video_formats: 00 00 03 10 000029c0 10e8a28a 00001fff 00 0000 0000 10 none none\r\n"
                           "wfd_audio_codecs: LPCM 00000003 00, AAC 00000001 00\r\n"
                           "wfd_client_rtp_ports: RTP/AVP/UDP;unicast 55004 0 mode=play\r\n";
        source_->expect("RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: text/parameters\r\nCSeq: 2\r\n\r\n" + body);
    }

    // Sends once the sink has read everything sent before, so that the text
    // arrives in a read of its own.
    void send_piece(const std::string& piece)
    {
        const int sink_fd = peer_->rtsp_fd.load();
        ASSERT_TRUE(wait_until([&] {
            int queued = 0;
            return ioctl(sink_fd, FIONREAD, &queued) == 0 && queued == 0;
        }));
        source_->send_text(piece);
    }

    std::unique_ptr<ScriptedSource> source_;
    std::shared_ptr<CP2pDevice> peer_;
    std::thread session_;
    std::mutex lock_;
    std::vector<std::shared_ptr<CConnInfo>> started_;
    std::vector<std::shared_ptr<CConnInfo>> dropped_;
};

const std::string kFormats = "wfd_video_formats: 00 00 02 04 00000080 00000000 00000000 00 0000 0000 00 none none\r\n"
                             "wfd_audio_codecs: AAC 00000001 00\r\n"
                             "wfd_presentation_URL: rtsp://192.168.100.2/wfd1.0/streamid=0 none\r\n"
                             "wfd_client_rtp_ports: RTP/AVP/UDP;unicast 55004 0 mode=play\r\n";

TEST_F(WfdSession, SourceSetsUpPlaysKeepsAliveAndTearsDown)
{
    negotiate();

    // M4: the chosen formats start the source.
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 3, kFormats));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(wait_until([this] { return started() == 1; }));
    EXPECT_EQ(peer_->width, 1920u);
    EXPECT_EQ(peer_->height, 1080u);
    EXPECT_EQ(peer_->aac, 1);

    // M5 SETUP trigger: the sink sends M6, then M7 on the session it got.
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 4, "wfd_trigger_method: SETUP\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    source_->expect("SETUP rtsp://192.168.100.2/wfd1.0/streamid=0 RTSP/1.0\r\n"
                    "Transport: RTP/AVP/UDP;unicast;client_port=55004\r\nCSeq: 4\r\n\r\n");
    source_->send_text("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 6B8B4567;timeout=30\r\n"
                       "Transport: RTP/AVP/UDP;unicast;client_port=55004;server_port=5000\r\n\r\n");
    source_->expect("PLAY rtsp://192.168.100.2/wfd1.0/streamid=0 RTSP/1.0\r\nSession: 6B8B4567\r\nCSeq: 4\r\n\r\n");
    source_->send_text("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 6B8B4567;timeout=30\r\nRange: npt=now-\r\n\r\n");

    // Keep-alive.
    source_->send_text(request("GET_PARAMETER rtsp://localhost/wfd1.0", 6, "", "Session: 6B8B4567\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");

    // Another source takes the audio, then gives it back: the box stops and
    // starts this source's sound itself, and asks the source nothing.
    std::shared_ptr<CConnInfo> source = peer_->source();
    ASSERT_TRUE(source);
    for (int mute : {1, 0}) {
        miracast_audio_mute(source, mute);
        EXPECT_EQ(peer_->mute_request.load(), 0) << "no request left for the session to send";
    }

    // The decoder asks for a key frame through the source record: the first
    // request the sink sends.
    miracast_req_idr(source);
    const std::string idr = "SET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nContent-Length: 17\r\n"
                            "Content-Type: text/parameters\r\nCSeq: 6\r\n\r\nwfd_idr_request\r\n";
    EXPECT_EQ(source_->expect(idr), idr);
    source_->send_text("RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n");

    // M5 TEARDOWN trigger: the source is dropped and the session ends.
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 8, "wfd_trigger_method: TEARDOWN\r\n"));
    const std::string torn_down = "RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n";
    EXPECT_EQ(source_->expect(torn_down), torn_down);
    EXPECT_TRUE(source_->closed());
    session_.join();
    EXPECT_EQ(peer_->rtsp_fd.load(), -1);
    EXPECT_EQ(peer_->rtsp_server.load(), nullptr);
    EXPECT_STREQ(peer_->session_id, "6B8B4567");
    std::lock_guard<std::mutex> guard(lock_);
    ASSERT_EQ(dropped_.size(), 1u);
    EXPECT_EQ(dropped_[0], source);
}

TEST_F(WfdSession, RepliesSplitOverReadsAreTakenWhole)
{
    // The answer to M2 in two reads, the query M3 after it: M3 is answered.
    source_->send_text(request("OPTIONS *", 1, "", "Require: org.wfa.wfd1.0\r\n"));
    source_->expect("OPTIONS * RTSP/1.0\r\nRequire: org.wfa.wfd1.0\r\nCSeq: 1\r\n\r\n");
    send_piece("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPub");
    send_piece("lic: org.wfa.wfd1.0, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n" +
               request("GET_PARAMETER rtsp://localhost/wfd1.0", 2, "wfd_connector_type\r\n"));
    source_->expect("CSeq: 2\r\n\r\nwfd_connector_type: 05\r\n");

    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 3, kFormats));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 4, "wfd_trigger_method: SETUP\r\n"));
    source_->expect("Transport: RTP/AVP/UDP;unicast;client_port=55004\r\nCSeq: 4\r\n\r\n");
    // The SETUP reply with its session in one read and its transport in the
    // next: PLAY follows on that session.
    send_piece("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 6B8B4567;timeout=30\r\n");
    send_piece("Transport: RTP/AVP/UDP;unicast;client_port=55004;server_port=5000\r\n\r\n");
    source_->expect("PLAY rtsp://192.168.100.2/wfd1.0/streamid=0 RTSP/1.0\r\nSession: 6B8B4567\r\nCSeq: 4\r\n\r\n");
    // The PLAY reply, cut inside a header, and a keep-alive after it.
    send_piece("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSess");
    send_piece("ion: 6B8B4567;timeout=30\r\nRange: npt=now-\r\n\r\n" +
               request("GET_PARAMETER rtsp://localhost/wfd1.0", 6, "", "Session: 6B8B4567\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");

    // The answer to a key-frame request with a body, in two reads; the
    // keep-alive after it is answered.
    std::shared_ptr<CConnInfo> source = peer_->source();
    ASSERT_TRUE(source);
    miracast_req_idr(source);
    source_->expect("wfd_idr_request\r\n");
    send_piece("RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nab");
    send_piece("cde" + request("GET_PARAMETER rtsp://localhost/wfd1.0", 8, "", "Session: 6B8B4567\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(peer_->rtsp_state, 0u);
}

TEST_F(WfdSession, AReplyThatNeverEndsIsDroppedPast64KiB)
{
    negotiate();
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 3, kFormats));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 4, "wfd_trigger_method: SETUP\r\n"));
    source_->expect("CSeq: 4\r\n\r\n");
    source_->expect("CSeq: 4\r\n\r\n"); // the SETUP
    // A reply line that goes on past 64 KiB: no PLAY, and the session goes
    // on with the next request.
    source_->send_text("RTSP/1.0 200 OK\r\nSession: 1;" + std::string(70000, 'x') + "\r\n\r\n");
    send_piece(request("GET_PARAMETER rtsp://localhost/wfd1.0", 9, "", "Session: 1\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
    EXPECT_EQ(source_->pending().find("PLAY"), std::string::npos);
}

TEST_F(WfdSession, FormatChangeAndMissingVideoStartNothing)
{
    negotiate();
    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 3,
                               "wfd_audio_codecs: LPCM 00000002 00\r\n"
                               "wfd_presentation_URL: rtsp://192.168.100.2/wfd1.0/streamid=0\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");

    source_->send_text(request("SET_PARAMETER rtsp://localhost/wfd1.0", 4,
                               "wfd_video_formats: 00 00 02 04 00000000 00000008 00000000 00 0000 0000 00 none none\r\n"
                               "wfd_av_format_change_timing: 000000a000 000000b000\r\n"));
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    // The formats are taken after the answer: read them once the session ended.
    source_.reset();
    session_.join();
    EXPECT_EQ(peer_->aac, 0);
    EXPECT_STREQ(peer_->presentation_url, "rtsp://192.168.100.2/wfd1.0/streamid=0") << "a URL without blank is whole";
    EXPECT_EQ(peer_->width, 1024u);
    EXPECT_EQ(peer_->change_pts, 0xa000u);
    EXPECT_EQ(peer_->change_dts, 0xb000u);
    EXPECT_EQ(started(), 0u);
}

TEST_F(WfdSession, RequestTheParserRefusesStillGetsItsAnswer)
{
    // The answer to M2 is taken off; a request after it (here in the same
    // read or not) is handled as one.
    source_->send_text(request("OPTIONS *", 1, "", "Require: org.wfa.wfd1.0\r\n"));
    source_->expect("OPTIONS * RTSP/1.0\r\nRequire: org.wfa.wfd1.0\r\nCSeq: 1\r\n\r\n");
    source_->send_text("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    // A GET_PARAMETER without the RTSP version is not one the parser takes.
    source_->send_text("GET_PARAMETER\r\nCSeq: 9\r\n\r\n");
    source_->expect("RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
    // The source closing its end ends the session.
    source_.reset();
    session_.join();
    EXPECT_EQ(peer_->rtsp_fd.load(), -1);
}

} // namespace
