#include "miracast/sink_hooks.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "msgsrv/conn_info.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "fake_supplicant.h"
#include "main.h"
#include "mirror_ctrl.h"

namespace {

using namespace std::chrono_literals;

// The source's address on the group (an alias of loopback in the test's own
// network) and its device and interface addresses.
const char* kSourceIp = "192.168.100.2";
const std::string kDevice = "02:11:22:33:44:55";
const std::string kInterface = "02:11:22:33:c4:55";

// The source's RTSP control port, listening before the sink connects.
int listen_control_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7236);
    inet_pton(AF_INET, kSourceIp, &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_until(int fd, const std::string& expected)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (text.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

TEST(P2pGroup, JoinedPeerIsFoundInTheArpTableConnectedAndServed)
{
    TempDir root;
    setenv("BOX_ROOT", root.path().c_str(), 1);
    for (const char* dir : {"var", "var/run", "var/run/wpa_supplicant", "tmp", "proc", "proc/net"})
        mkdir(root.path(dir).c_str(), 0755);
    // The kernel's table as the group owner sees a joined peer.
    root.write("proc/net/arp", std::string("IP address       HW type     Flags       HW address            Mask     "
                                           "Device\n") +
                                   kSourceIp + "    0x1         0x2         " + kInterface +
                                   "     *        p2p-p2p0-0\n");
    auto ctx = std::make_shared<CMirrorCtrl>();
    ctx->dec_ch_num = 1;
    ctx->miracast_sink_num = 1;
    ctx->miracast_type = 2;
    spMirrorCtrlPtr = ctx;

    std::mutex lock;
    std::shared_ptr<CP2pDevice> started;
    std::shared_ptr<CConnInfo> shown; // the server keeps the source's record
    std::shared_ptr<CConnInfo> dropped;
    SinkHooks& hooks = sink_hooks();
    hooks.start_media = [&](std::shared_ptr<CP2pDevice> peer) {
        std::lock_guard<std::mutex> guard(lock);
        shown = std::make_shared<CConnInfo>();
        peer->set_source(shown);
        started = peer;
        peer->play_started = 1;
    };
    hooks.drop_media = [&](std::shared_ptr<CConnInfo> source) {
        std::lock_guard<std::mutex> guard(lock);
        dropped = source;
        // The server gives the socket back to the pool.
        if (started) sink_ctl()->return_rtp_socket(static_cast<uint32_t>(started->rtp_port), started->rtp_fd);
    };

    int listener = listen_control_port();
    ASSERT_GE(listener, 0);
    {
        FakeSupplicant supplicant(root.path("var/run/wpa_supplicant/p2p0"));
        ASSERT_TRUE(supplicant.bound());
        std::thread sink([] { miracast_run(1, 3); });
        ASSERT_TRUE(supplicant.wait_for("P2P_GROUP_ADD"));
        ASSERT_TRUE(wait_until([] { return sink_ctl() && sink_ctl()->pool_size() == 1; }));
        supplicant.event("P2P-DEVICE-FOUND " + kDevice + " p2p_dev_addr=" + kDevice +
                         " pri_dev_type=10-0050F204-5 name='Phone' config_methods=0x188");
        supplicant.event("P2P-PROV-DISC-PBC-REQ " + kDevice + " p2p_dev_addr=" + kDevice);
        ASSERT_TRUE(supplicant.wait_for("WPS_PBC"));
        supplicant.event("AP-STA-CONNECTED " + kInterface + " p2p_dev_addr=" + kDevice);

        // The sink connects to the source's control port and answers its
        // query with the port of the pooled socket it took.
        pollfd pfd = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 20000), 1);
        int control = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(control, 0);
        std::string m1 = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nRequire: org.wfa.wfd1.0\r\n\r\n";
        send(control, m1.data(), m1.size(), MSG_NOSIGNAL);
        EXPECT_NE(read_until(control, "OPTIONS * RTSP/1.0").find("OPTIONS * RTSP/1.0"), std::string::npos);
        std::string m3 = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
                         "GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nCSeq: 2\r\n"
                         "Content-Type: text/parameters\r\nContent-Length: 22\r\n\r\nwfd_client_rtp_ports\r\n";
        send(control, m3.data(), m3.size(), MSG_NOSIGNAL);
        std::string answer = read_until(control, "mode=play\r\n");
        EXPECT_NE(answer.find("wfd_client_rtp_ports: RTP/AVP/UDP;unicast 550"), std::string::npos) << answer;
        EXPECT_EQ(sink_ctl()->pool_size(), 0u);

        std::string body = "wfd_video_formats: 00 00 02 04 00000080 00000000 00000000 00 0000 0000 00 none none\r\n"
                           "wfd_audio_codecs: AAC 00000001 00\r\n"
                           "wfd_presentation_URL: rtsp://192.168.100.2/wfd1.0/streamid=0 none\r\n";
        std::string m4 = "SET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nCSeq: 3\r\nContent-Type: "
                         "text/parameters\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
        send(control, m4.data(), m4.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> guard(lock);
            return started != nullptr;
        }));
        {
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_STREQ(started->ip, kSourceIp);
            EXPECT_EQ(started->rtsp_running.load(), 1);
        }

        // The peer leaves: its source is dropped, the session ends and the
        // socket is back in the pool.
        supplicant.event("AP-STA-DISCONNECTED " + kInterface + " p2p_dev_addr=" + kDevice);
        char byte;
        EXPECT_TRUE(wait_until([&] { return recv(control, &byte, 1, MSG_DONTWAIT) == 0; }, 15s));
        EXPECT_TRUE(wait_until([] { return sink_ctl()->pool_size() == 1; }));
        close(control);
        miracast_quit();
        sink.join();
    }
    close(listener);
    EXPECT_TRUE(wait_until([] { return sink_threads_running() == 0; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(dropped != nullptr && dropped == shown);
    }
    sink_hooks() = SinkHooks{};
    spMirrorCtrlPtr.reset();
    unsetenv("BOX_ROOT");
}

} // namespace
