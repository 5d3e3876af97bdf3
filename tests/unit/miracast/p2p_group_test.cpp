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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/search_path.h"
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
int listen_control_port(const char* ip = kSourceIp)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7236);
    inet_pton(AF_INET, ip, &addr.sin_addr);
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

// The source opens the session (M1): true once the sink answers and asks
// the source's options in turn, as a sink that serves the session does.
bool session_opened(int control)
{
    const std::string m1 = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nRequire: org.wfa.wfd1.0\r\n\r\n";
    send(control, m1.data(), m1.size(), MSG_NOSIGNAL);
    const std::string answer = read_until(control, "OPTIONS * RTSP/1.0");
    return answer.find("RTSP/1.0 200 OK") != std::string::npos && answer.find("OPTIONS * RTSP/1.0") != std::string::npos;
}

// A connection the sink made to a listener, within `timeout`; -1 without one.
int accept_sink(int listener, std::chrono::milliseconds timeout)
{
    pollfd pfd = {listener, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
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
        int control = accept_sink(listener, 20s);
        ASSERT_GE(control, 0);
        EXPECT_TRUE(session_opened(control));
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

// Counts the connection attempts (TCP SYN without ACK) that reach an
// address and port of the test's network, as the kernel delivers them.
class SynCounter {
public:
    SynCounter(const char* ip, uint16_t port) : port_(port)
    {
        inet_pton(AF_INET, ip, &ip_);
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    }
    ~SynCounter()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    int count()
    {
        uint8_t packet[512];
        ssize_t n;
        while ((n = recv(fd_, packet, sizeof packet, 0)) > 0) {
            const size_t header = (packet[0] & 0x0f) * 4u;
            if (static_cast<size_t>(n) < header + 14) continue;
            uint32_t to = 0;
            memcpy(&to, packet + 16, 4);
            const uint16_t to_port = static_cast<uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
            const uint8_t flags = packet[header + 13];
            if (to == ip_.s_addr && to_port == port_ && (flags & 0x02) && !(flags & 0x10)) ++count_;
        }
        return count_;
    }

private:
    in_addr ip_ = {};
    uint16_t port_;
    int fd_ = -1;
    int count_ = 0;
};

// The box as a P2P client (single-sink mode): the source negotiates to own
// the group, and the box must learn the source's address on it (from its
// DHCP client's output, else from the ARP table) to open the session.
class P2pClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.made());
        for (const char* dir : {"var", "var/run", "var/run/wpa_supplicant", "tmp", "proc", "proc/net", "bin"})
            mkdir(root_.path(dir).c_str(), 0755);
        arp_table("");
        box_root_ = std::make_unique<ScopedEnv>("BOX_ROOT", root_.path());
        path_ = std::make_unique<ScopedEnv>("PATH", search_path_after(root_.path("bin")));
        stub("ip", "");
        ctx_ = std::make_shared<CMirrorCtrl>();
        ctx_->dec_ch_num = 1;
        ctx_->miracast_sink_num = 1;
        ctx_->miracast_type = 1;
        spMirrorCtrlPtr = ctx_;
        supplicant_ = std::make_unique<FakeSupplicant>(root_.path("var/run/wpa_supplicant/p2p0"));
        ASSERT_TRUE(supplicant_->bound());
        sink_ = std::thread([] { miracast_run(1, 3); });
        ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000"));
    }
    void TearDown() override
    {
        for (int fd : fds_) close(fd);
        if (sink_.joinable()) {
            miracast_quit();
            sink_.join();
        }
        EXPECT_TRUE(wait_until([] { return sink_threads_running() == 0; }));
        supplicant_.reset();
        spMirrorCtrlPtr.reset();
    }

    // A stand-in program first in the box's PATH: it notes its command
    // line, then runs `body` (shell).
    void stub(const std::string& name, const std::string& body)
    {
        root_.write("bin/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> \"$BOX_ROOT/commands.log\"\n" + body, 0755);
    }
    void arp_table(const std::string& rows)
    {
        root_.write("proc/net/arp",
                    "IP address       HW type     Flags       HW address            Mask     Device\n" + rows);
    }
    std::string commands() const { return root_.read("commands.log"); }
    int keep(int fd)
    {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    // The source, intent 15, negotiates to own the group; the box joins the
    // group's link as client, and the group starts.
    void join_group()
    {
        supplicant_->event("P2P-DEVICE-FOUND " + kDevice + " p2p_dev_addr=" + kDevice +
                           " pri_dev_type=10-0050F204-5 name='Phone' config_methods=0x188");
        supplicant_->event("P2P-PROV-DISC-PBC-REQ " + kDevice + " p2p_dev_addr=" + kDevice);
        supplicant_->event("P2P-GO-NEG-REQUEST " + kDevice + " dev_passwd_id=4 go_intent=15");
        ASSERT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kDevice + " pbc go_intent=14"));
        supplicant_->event("P2P-GO-NEG-SUCCESS role=client freq=2437 ht40=0 peer_dev=" + kDevice +
                           " peer_iface=" + kInterface + " wps_method=PBC");
        supplicant_->event("CTRL-EVENT-CONNECTED - Connection to " + kInterface + " completed [id=0 id_str=]");
        supplicant_->event("P2P-GROUP-STARTED p2p-p2p0-0 client ssid=\"DIRECT-Ph\" freq=2437 "
                           "psk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef go_dev_addr=" +
                           kDevice + " [PERSISTENT]");
    }

    // The source listening at `ip` and the group joined: the sink's control
    // connection there, with the session opened on it; -1 without one.
    int session_at(const char* ip)
    {
        const int source = keep(listen_control_port(ip));
        if (source < 0) return -1;
        join_group();
        const int control = keep(accept_sink(source, 30s));
        return control >= 0 && session_opened(control) ? control : -1;
    }

    TempDir root_;
    std::unique_ptr<ScopedEnv> box_root_, path_;
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::unique_ptr<FakeSupplicant> supplicant_;
    std::thread sink_;
    std::vector<int> fds_;
};

TEST_F(P2pClient, TheSourceIsReachedAtTheAddressTheDhcpClientNamesAndLeftWhenItsLinkGoes)
{
    // The DHCP client names the group owner on a line with "server ", or,
    // failing that, as the DNS server it adds; the first such line counts.
    // The ARP table would name another address.
    stub("udhcpc", "echo 'udhcpc: started, v1.36.1'\n"
                   "echo 'udhcpc: broadcasting discover'\n"
                   "echo 'udhcpc: lease of 192.168.100.20 obtained from 192.168.100.2, lease time 3600'\n"
                   "echo 'server 192.168.100.2'\n"
                   "echo 'adding dns 192.168.100.3'\n");
    arp_table("192.168.100.3    0x1         0x2         " + kInterface + "     *        p2p-p2p0-0\n");
    const int control = session_at("192.168.100.2");
    ASSERT_GE(control, 0) << commands();
    const std::string ran = commands();
    EXPECT_NE(ran.find("ip addr flush dev p2p-p2p0-0\n"), std::string::npos) << ran;
    EXPECT_NE(ran.find("udhcpc -b -i p2p-p2p0-0 -p " + root_.path("var/run/udhcpc.pid") + "\n"), std::string::npos)
        << ran;

    // The link to another box goes down: the session stays. Events are
    // handled in order: the listening that a failed negotiation starts
    // shows that the line before it was seen.
    char byte;
    supplicant_->event("CTRL-EVENT-DISCONNECTED bssid=02:99:88:77:e6:55 reason=3 locally_generated=1");
    supplicant_->event("P2P-GO-NEG-FAILURE status=1");
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000", 2));
    EXPECT_NE(recv(control, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0) << "the session ended";
    // The group owner's link goes down (named by its interface address):
    // the session ends, and with no session left the box listens again once
    // the group is gone.
    supplicant_->event("CTRL-EVENT-DISCONNECTED bssid=" + kInterface + " reason=3 locally_generated=1");
    EXPECT_TRUE(wait_until([&] { return recv(control, &byte, 1, MSG_DONTWAIT) == 0; }));
    supplicant_->event("P2P-GROUP-REMOVED p2p-p2p0-0 client reason=GO_ENDING_SESSION");
    EXPECT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000", 3));
}

TEST_F(P2pClient, WithoutAServerLineTheAddedDnsServerIsTheSource)
{
    stub("udhcpc", "echo 'udhcpc: lease of 192.168.100.20 obtained from 192.168.100.3, lease time 3600'\n"
                   "echo 'adding dns 192.168.100.2'\n"
                   "echo 'udhcpc: server 192.168.100.3'\n");
    EXPECT_GE(session_at("192.168.100.2"), 0) << commands();
}

// A suite of its own: it waits out the DHCP client's time.
class P2pClientSlow : public P2pClient {};

TEST_F(P2pClientSlow, ASilentDhcpClientIsGivenUpAfter15sAndTheSourceIsRetriedUntilItListens)
{
    // The DHCP client never names the source (and never ends): after 15 s
    // the ARP table names it. The source listens only after three attempts
    // were refused, two seconds apart: the fourth reaches it.
    stub("udhcpc", "date +%s%N > \"$BOX_ROOT/udhcpc.started\"\necho 'udhcpc: broadcasting discover'\nexec sleep 120\n");
    arp_table("192.168.100.3    0x1         0x2         " + kInterface + "     *        p2p-p2p0-0\n");
    SynCounter attempts("192.168.100.3", 7236);
    ASSERT_TRUE(attempts.open());
    join_group();
    ASSERT_TRUE(wait_until([&] { return attempts.count() >= 1; }, 60s)) << commands();
    // The attempt is seen here after it was made: the time measured is, if
    // anything, longer than the box's wait.
    const std::string started = root_.read("udhcpc.started");
    ASSERT_FALSE(started.empty());
    const auto since_start = std::chrono::system_clock::now().time_since_epoch() -
                             std::chrono::nanoseconds(std::stoll(started));
    EXPECT_GE(since_start, 12s) << "the DHCP client was given up before its time";
    ASSERT_TRUE(wait_until([&] { return attempts.count() >= 3; }, 60s));
    const int source = keep(listen_control_port("192.168.100.3"));
    ASSERT_GE(source, 0);
    const int control = keep(accept_sink(source, 60s));
    ASSERT_GE(control, 0);
    EXPECT_EQ(attempts.count(), 4);
    EXPECT_TRUE(session_opened(control));
}

} // namespace
