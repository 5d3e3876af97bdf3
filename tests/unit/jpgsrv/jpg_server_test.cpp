// HDMI video sharing with a local client: the framed requests and their
// answers on 127.0.0.1:10100 (in a network namespace of the test's own),
// and the HDMI-camera threads turning pictures of the camera list into
// JPEG datagrams that ffprobe reads at the size the client asked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/pcap.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "evpp/event_loop.h"
#include "jpgsrv/jpg_server.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "rkdrm/display.h"
#include "rkdrm/drm_frame.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "sharing/hdmi_cam.h"
#include "thread_util.h"
#include "ui/ui.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The sharing client's side of the TCP connection.
class Client {
public:
    Client()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(10100);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = wait_until([&] { return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0; },
                                10s);
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void send_raw(const Bytes& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // One frame: 4-byte big-endian length, then the body.
    void send_frame(const Bytes& body)
    {
        const uint32_t n = static_cast<uint32_t>(body.size());
        Bytes frame = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        frame.insert(frame.end(), body.begin(), body.end());
        send_raw(frame);
    }
    // The next 36-byte answer; empty when none came within the time-out.
    Bytes answer(std::chrono::seconds timeout = 5s)
    {
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Bytes got(36);
        size_t have = 0;
        while (have < got.size()) {
            ssize_t n = recv(fd_, got.data() + have, got.size() - have, 0);
            if (n <= 0) return {};
            have += static_cast<size_t>(n);
        }
        return got;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

Bytes start_body(uint32_t w, uint32_t h, uint32_t bitrate, uint32_t fps, size_t size = 44)
{
    Bytes body(size, 0);
    body[0] = 4;
    const uint32_t values[] = {w, h, bitrate, fps};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4 && 8 + i * 4 + b < static_cast<int>(size); ++b)
            body[8 + i * 4 + b] = static_cast<uint8_t>(values[i] >> (8 * b));
    return body;
}

Bytes answer_of(uint8_t type)
{
    Bytes a(36, 0);
    a[3] = 0x20;
    a[4] = type;
    if (type == 3) a[11] = 1;
    return a;
}

// The main context with a display and on-screen display that count as set
// up, the sharing server's start installed and a root for the sockets.
class HdmiSharing : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("params/conf/mpp.ini", "");
        root_.write("tmp/.keep", "");
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
        ctx_->hdmi_cam = 1;
        auto display = std::make_shared<Display>();
        display->mInited = 1;
        ctx_->display.store(display);
        auto ui = std::make_shared<CLvglUI>();
        ui->mInited = 1;
        ctx_->ui.store(ui);
        service_hooks().start_jpg_server = start_jpg_server;
    }
    void TearDown() override
    {
        ctx_->quit_flag = 1;
        wake_sleepers();
        stop_published_loop(ctx_->jpg_loop);
        if (thread_.joinable()) thread_.join();
        // The detached threads (server loop, JPEG output) hold the context until they end.
        EXPECT_TRUE(wait_until([&] { return ctx_.use_count() == 2; }, 10s)) << ctx_.use_count();
        {
            MutexLockGuard guard(ctx_->hdmi_cam_lock);
            for (CDrmFrame* f : ctx_->hdmi_cam_list) delete f;
            ctx_->hdmi_cam_list.clear();
        }
        service_hooks() = ServiceHooks{};
        spMirrorCtrlPtr.reset();
    }
    std::shared_ptr<JpgServer> server()
    {
        std::shared_ptr<JpgServer> s;
        wait_until([&] { return (s = ctx_->jpg_server.load()) != nullptr; }, 10s);
        return s;
    }
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::thread thread_;
};

TEST_F(HdmiSharing, RequestsAreAnsweredAndOnlyWellFormedStartsAreTaken)
{
    thread_ = std::thread(hdmi_cam_thread);
    Client client;
    ASSERT_TRUE(client.connected());
    std::shared_ptr<JpgServer> srv = server();
    ASSERT_TRUE(srv);

    client.send_frame({0});
    EXPECT_EQ(client.answer(), answer_of(1));
    client.send_frame({2});
    EXPECT_EQ(client.answer(), answer_of(3));
    // Unknown types and empty bodies get no answer: the next answer is the keep-alive's.
    client.send_frame({9});
    client.send_frame({});
    // A length above 64 KiB is not waited for: one byte at a time is skipped.
    client.send_raw({0xFF, 0xFF, 0xFF, 0xFF});
    client.send_frame({0});
    EXPECT_EQ(client.answer(), answer_of(1));
    EXPECT_EQ(srv->GetSharingStatus(), 0);
    EXPECT_FALSE(srv->IsClientOk());

    // Starts cut short or asking for what cannot be made are answered, as
    // every start is, and change nothing.
    const Bytes refused[] = {
        start_body(320, 240, 1000000, 10, 20), start_body(0, 240, 1000000, 10), start_body(320, 0, 1000000, 10),
        start_body(320, 240, 0, 10),           start_body(320, 240, 1000000, 0), start_body(320, 240, 1000000, 61),
        start_body(8, 240, 1000000, 10),       start_body(4096, 240, 1000000, 10),
        start_body(320, 0xFFFFFFFF, 1000000, 10), start_body(320, 240, 0x80000000u, 10),
    };
    for (const Bytes& body : refused) {
        client.send_frame(body);
        EXPECT_EQ(client.answer(), answer_of(5));
    }
    client.send_frame({0});
    EXPECT_EQ(client.answer(), answer_of(1));
    EXPECT_EQ(srv->GetSharingStatus(), 0);
    EXPECT_FALSE(srv->IsClientOk());

    // A start of 24 bytes carries every value; the rest of the record reads as zeros.
    client.send_frame(start_body(320, 240, 1000000, 10, 24));
    EXPECT_EQ(client.answer(), answer_of(5));
    EXPECT_EQ(srv->GetSharingStatus(), 1);
    EXPECT_TRUE(srv->IsClientOk());
    tagHdmiVSStartMsg msg{};
    ASSERT_TRUE(srv->GetStartMsgInfo(msg));
    EXPECT_EQ(msg.width, 320u);
    EXPECT_EQ(msg.height, 240u);
    EXPECT_EQ(msg.bitrate, 1000000u);
    EXPECT_EQ(msg.framerate, 10u);

    // Only the first client drives: a second one's stop changes nothing.
    {
        Client second;
        ASSERT_TRUE(second.connected());
        second.send_frame({7});
        EXPECT_EQ(second.answer(), answer_of(8));
        EXPECT_EQ(srv->GetSharingStatus(), 1);
    }
    client.send_frame({7});
    EXPECT_EQ(client.answer(), answer_of(8));
    EXPECT_EQ(srv->GetSharingStatus(), 0);
    EXPECT_FALSE(srv->GetStartMsgInfo(msg));
}

// An NV12 picture in a memory file: left half white, right half black.
struct Picture {
    int fd = -1;
    uint32_t w = 0, h = 0;
    Picture(uint32_t width, uint32_t height) : w(width), h(height)
    {
        fd = memfd_create("hdmi-picture", MFD_CLOEXEC);
        const size_t size = size_t{w} * h * 3 / 2;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) return;
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return;
        auto* p = static_cast<uint8_t*>(map);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) p[y * w + x] = x < w / 2 ? 235 : 16;
        memset(p + size_t{w} * h, 128, size_t{w} * h / 2);
        munmap(map, size);
    }
    ~Picture() { close(fd); }
    CDrmFrame* frame() const
    {
        auto* f = new CDrmFrame;
        f->width = f->hor_stride = w;
        f->height = f->ver_stride = h;
        f->dma_fd = fd;
        return f;
    }
};

TEST_F(HdmiSharing, PicturesOfTheCameraListLeaveAsJpegDatagramsAtTheAskedSizeWhileSharing)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // The client's datagram socket.
    int rx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root_.path("tmp/jpgserver.sock");
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int rcvbuf = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto receive = [&](Bytes& out) {
        out.assign(1 << 20, 0);
        ssize_t n = recv(rx, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n > 0;
    };
    const Picture picture(640, 360);
    // Keeps one picture waiting on the list, as the capture does.
    const auto feed = [&] {
        MutexLockGuard guard(ctx_->hdmi_cam_lock);
        if (ctx_->hdmi_cam_list.empty()) ctx_->hdmi_cam_list.push_back(picture.frame());
    };

    thread_ = std::thread(hdmi_cam_thread);
    Client client;
    ASSERT_TRUE(client.connected());
    client.send_frame({2});
    EXPECT_EQ(client.answer(), answer_of(3));
    client.send_frame(start_body(320, 240, 2000000, 25));
    EXPECT_EQ(client.answer(), answer_of(5));

    Bytes jpeg;
    ASSERT_TRUE(wait_until(
        [&] {
            feed();
            return receive(jpeg);
        },
        30s));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    TempDir dir;
    const std::string file = dir.path("picture.jpg");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    ProgramRun probe = run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                    "compact=p=0", file});
    EXPECT_NE(probe.out.find("codec_name=mjpeg|width=320|height=240"), std::string::npos) << probe.out << probe.err;
    // The picture scaled, not cut: white on the left half, black on the right.
    const std::string gray = dir.path("picture.gray");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray",
                           gray})
                  .status,
              0);
    const Bytes luma = read_bytes(gray);
    ASSERT_EQ(luma.size(), 320u * 240u);
    for (uint32_t y : {10u, 120u, 230u}) {
        EXPECT_GT(luma[y * 320 + 40], 200) << y;
        EXPECT_GT(luma[y * 320 + 150], 200) << y;
        EXPECT_LT(luma[y * 320 + 170], 50) << y;
        EXPECT_LT(luma[y * 320 + 300], 50) << y;
    }

    // Stop: no more datagrams once those under way are in, and waiting pictures are released.
    client.send_frame({7});
    EXPECT_EQ(client.answer(), answer_of(8));
    feed();
    ASSERT_TRUE(wait_until(
        [&] {
            MutexLockGuard guard(ctx_->hdmi_cam_lock);
            return ctx_->hdmi_cam_list.empty();
        },
        10s));
    while (receive(jpeg)) {
    }
    for (int i = 0; i < 5; ++i) {
        feed();
        EXPECT_FALSE(receive(jpeg)) << i;
    }
    close(rx);
}

// Loopback's address taken away (no route to 127.0.0.1 is left) or given
// back, in the test's own network namespace.
bool loopback_address(bool present)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    auto* addr = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = present ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY); // 0.0.0.0 removes it
    bool ok = sock >= 0 && ioctl(sock, SIOCSIFADDR, &request) == 0;
    if (ok && present) {
        addr->sin_addr.s_addr = htonl(0xff000000);
        ok = ioctl(sock, SIOCSIFNETMASK, &request) == 0;
    }
    if (sock >= 0) close(sock);
    return ok;
}

// A JPEG cut into RTP-like packets for 127.0.0.1:40100, which tshark reads
// as RTP; together the pieces are the picture again.
TEST_F(HdmiSharing, JpegOverUdpInRtpLikePackets)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    // Noise does not compress: a picture of several packets.
    const std::string file = dir.path("noise.jpg");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "nullsrc=s=640x480,geq=random(1)*255:128:128", "-frames:v", "1", "-q:v", "1", file})
                  .status,
              0);
    const Bytes jpeg = read_bytes(file);
    const size_t piece = 65500 - 12;
    ASSERT_GT(jpeg.size(), 2 * piece) << "at least three packets";

    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rcvbuf = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(40100);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    evpp::EventLoop loop;
    JpgServer server(&loop, "127.0.0.1:10100", "JpgServer", 0);
    const size_t count = (jpeg.size() + piece - 1) / piece;
    std::vector<std::string> datagrams;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(server.Jpeg2Rtp(jpeg.data(), static_cast<int>(jpeg.size())), 0);
        std::string whole;
        for (size_t i = 0; i < count; ++i) {
            std::string d(70000, '\0');
            ssize_t n = recv(rx, d.data(), d.size(), 0);
            ASSERT_GT(n, 12) << "packet " << i;
            d.resize(static_cast<size_t>(n));
            EXPECT_LE(d.size(), 65500u);
            EXPECT_EQ(d.size(), i + 1 < count ? 65500u : 12 + jpeg.size() - (count - 1) * piece);
            whole += d.substr(12);
            datagrams.push_back(d);
        }
        EXPECT_EQ(whole, std::string(jpeg.begin(), jpeg.end()));
    }

    if (installed("tshark")) {
        const std::string capture = dir.write("jpeg.pcap", pcap_file::udp(datagrams, 5004, 40100));
        ProgramRun run = run_program({"tshark", "-r", capture, "-d", "udp.port==40100,rtp", "-T", "fields", "-e",
                                      "rtp.version", "-e", "rtp.p_type", "-e", "rtp.marker", "-e", "rtp.seq", "-e",
                                      "rtp.timestamp"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string want;
        for (size_t k = 0; k < datagrams.size(); ++k)
            want += "2\t96\t" + std::string((k + 1) % count == 0 ? "1" : "0") + "\t" + std::to_string(k) + "\t0\n";
        EXPECT_EQ(run.out, want) << "one marker at the end of each picture, sequence numbers running on";
    }

    // With no route to 127.0.0.1 nothing can go: the send fails.
    ASSERT_TRUE(loopback_address(false));
    EXPECT_EQ(server.Jpeg2Rtp(jpeg.data(), static_cast<int>(jpeg.size())), -1);
    ASSERT_TRUE(loopback_address(true));
    EXPECT_EQ(server.Jpeg2Rtp(nullptr, 10), -1);
    close(rx);
}

} // namespace
