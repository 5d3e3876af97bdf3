// Group networking and the peer's connection: an address on the group's
// interface, the source's address (ARP table as group owner, DHCP client
// output as client), the RTSP connection to the source's port 7236, an RTP
// socket from the pool, and the session thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "evpp/sockets.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/wfd_session.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "netutil/netutil.h"
#include "process/process_helpers.h"
#include "thread_util.h"

namespace {

constexpr const char* kGroupOwnerIp = "192.168.100.1";
constexpr const char* kGroupNetmask = "255.255.255.0";
// The Wi-Fi Display RTSP control port, on which the source listens.
constexpr int kSourceRtspPort = 7236;
// connect_with_retries makes at most this many attempts, starting them about retry_ms apart.
constexpr int kConnectAttempts = 8;
// The DHCP client must hand over the source's address within this time.
constexpr int kDhcpTimeoutMs = 15000;
// One listing of the ARP table.
constexpr int kArpTimeoutMs = 5000;

// Counts the detached threads started through start_counted; sink_threads_running reads it.
std::atomic<int> g_threads_running{0};

// Runs a program with its arguments (no shell) and waits for it.
void run_quiet(std::initializer_list<const char*> args)
{
    // The list gets its terminating null here. No shell is involved, so arguments pass as they
    // are, and each output line is logged.
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    run_program_lines(argv.data(), [](const char* line) { LOG_INFO << log_text(line); });
}

int kill_by_name(const char* name, const char* success_format)
{
    int killed = 0;
    for (int pid : getProcIdsByName(name)) {
        // SIGKILL cannot be caught, so each process found by that name is ended. Only successful
        // kill calls are counted and logged.
        if (kill(pid, SIGKILL) == 0) {
            LOG_INFO.format(success_format, pid);
            ++killed;
        }
    }
    return killed;
}

bool stopping(const CSinkCtl* ctl)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // `ctl` may be null; then only the box's quit flag counts.
    return (ctl && ctl->stopping.load()) || (ctx && ctx->quit_flag.load());
}

// Waits `ms`, or less when the instance or the box stops; false then.
bool pause_unless_stopping(const CSinkCtl* ctl, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The flags are checked at least every 50 ms, and the last sleep may run up to 50 ms past the
    // end. A non-positive `ms` does not sleep at all and only reports the flags.
    while (std::chrono::steady_clock::now() < end) {
        if (stopping(ctl)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
    }
    return !stopping(ctl);
}

// One connection attempt of up to `wait_ms`; the socket, or -1.
int try_connect(const sockaddr_in& address, int wait_ms)
{
    int fd = evpp::sock::CreateNonblockingSocket();
    if (fd < 0) {
        LOG_ERROR.format("socket api failed...");
        return -1;
    }
    // An immediate success returns the socket, still non-blocking.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (errno == EINPROGRESS) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ready;
        // A signal that interrupts poll restarts it with the full wait_ms.
        do {
            ready = poll(&pfd, 1, wait_ms);
        } while (ready < 0 && errno == EINTR);
        // Writability alone is not success, since a refused connection also wakes poll; SO_ERROR
        // must also be 0.
        if (ready > 0 && evpp::sock::GetSocketError(fd) == 0) return fd;
    }
    close(fd);
    return -1;
}

// Starts `body` on a detached thread counted in g_threads_running.
bool start_counted(std::function<void()> body)
{
    return start_detached_thread(std::move(body), &g_threads_running) == 0;
}

// The session runs on its own thread; false when it cannot be made (the
// pooled socket then goes back).
bool start_session(const std::shared_ptr<CP2pDevice>& peer, const std::shared_ptr<CSinkCtl>& ctl)
{
    // Cleared before the thread starts, so the thread does not see a quit request left over from
    // an earlier session.
    peer->rtsp_quit = 0;
    if (start_counted([peer] { rtsp_thread(peer); })) return true;
    LOG_ERROR.format("can't create rtsp_thread");
    // On failure the pooled socket goes back and the RTSP connection is closed. exchange(-1) makes
    // sure only one place closes that descriptor.
    ctl->return_rtp_socket(static_cast<uint32_t>(peer->rtp_port), peer->rtp_fd);
    peer->rtp_fd = peer->rtp_port = -1;
    int fd = peer->rtsp_fd.exchange(-1);
    if (fd >= 0) close(fd);
    return false;
}

// Takes a pooled RTP socket for the peer; with the pool empty the session
// is refused and its connection closed.
bool take_pool_socket(const std::shared_ptr<CP2pDevice>& peer, CSinkCtl& ctl)
{
    RtpPortEntry entry;
    if (ctl.take_rtp_socket(&entry)) {
        peer->rtp_port = static_cast<int32_t>(entry.port);
        peer->rtp_fd = entry.fd;
        return true;
    }
    LOG_ERROR.format("===>rtp pool empty, session refused");
    // The connection just made is closed, and the peer is left with no RTSP descriptor.
    int fd = peer->rtsp_fd.exchange(-1);
    if (fd >= 0) close(fd);
    return false;
}

// Some peers report one address for both: the interface address is then
// the device address with the fifth octet's top bit flipped (into vir, 24
// bytes; empty otherwise).
void derived_iface_addr(const CP2pDevice& peer, char* vir)
{
    vir[0] = '\0';
    // mac_to_vir_mac returns nonzero on failure, and `vir` is then cleared so that names_peer
    // ignores it.
    if (strcmp(peer.dev_addr, peer.iface_addr) == 0 && mac_to_vir_mac(peer.dev_addr, vir) != 0) vir[0] = '\0';
}

// Whether a line of an address table names the peer.
bool names_peer(const char* line, const CP2pDevice& peer, const char* vir)
{
    // Empty addresses are skipped, because strstr with an empty key would match every line.
    return (peer.dev_addr[0] && strstr(line, peer.dev_addr)) || (peer.iface_addr[0] && strstr(line, peer.iface_addr)) ||
           (vir[0] && strstr(line, vir));
}

// The `length` bytes at `text` as the peer's address when they are one. 0, or -1.
int take_peer_ip(CP2pDevice* peer, const char* text, size_t length)
{
    char ip[16] = {};
    // Lengths of 0, or 16 and more, cannot fit a dotted IPv4 text in 16 bytes with its terminator,
    // so they are refused before copying.
    if (length == 0 || length >= sizeof(ip)) return -1;
    memcpy(ip, text, length);
    // An address is accepted when isValidIPv4 gives 0, and peer->ip is written only then.
    if (isValidIPv4(ip) != 0) return -1;
    memcpy(peer->ip, ip, sizeof(peer->ip));
    LOG_INFO.format("get ip %s", peer->ip);
    return 0;
}

int convert_mac(const char* in, char* out, int position, int delta, const char* label)
{
    size_t length = in ? strlen(in) : 0;
    // Position 12 is the fifth octet's first digit. Example: "02:11:22:33:c4:55" with delta 8
    // gives (12 + 8) % 16 = 4, that is "02:11:22:33:44:55". Position 13 with delta -3 gives (4 - 3
    // + 16) % 16 = 1, that is "...:c1:55".
    if (length < 17) {
        LOG_ERROR.format("params err,%s %s,len %d", label, in ? in : "", static_cast<int>(length));
        return -1;
    }
    memcpy(out, in, 17);
    out[17] = '\0';
    char digit = in[position];
    // Upper- and lower-case hex digits are both read, and the digit written out is always lower
    // case. A non-hex character falls outside 0..15 and fails.
    int value = isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : tolower(digit) - 'a' + 10;
    if (value < 0 || value > 15) return -1;
    // Adding 16 keeps the sum non-negative for a negative delta. Adding 8 twice gives back the
    // original digit, so vir_mac_to_mac and mac_to_vir_mac undo each other.
    value = (value + delta + 16) % 16;
    out[position] = "0123456789abcdef"[value];
    return 0;
}

} // namespace

bool valid_ifname(const char* name)
{
    size_t length = strlen(name);
    // 15 characters plus the terminator fill a 16-byte Linux interface name. Only letters, digits,
    // '_', '-' and '.' pass, so the name stays one argument in commands.
    if (length == 0 || length > 15) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

int vir_mac_to_mac(const char* in, char* out) { return convert_mac(in, out, 12, 8, "vir_mac"); }

int mac_to_vir_mac(const char* in, char* out) { return convert_mac(in, out, 12, 8, "mac"); }

int vir_mac_to_mac_pc(const char* in, char* out) { return convert_mac(in, out, 13, -3, "vir_mac"); }

int kill_dnsmasq() { return kill_by_name("p2p_dnsmasq", "===>kill p2p_dnsmasq pid %d success\n"); }

int kill_udhcpc() { return kill_by_name("udhcpc", "===>kill udhcpc pid %d success\n"); }

void dnsmasq_spawn(const char* ifname)
{
    if (!valid_ifname(ifname)) return;
    // The fixed address is set first. Both DHCP programs are then killed, so only the new dnsmasq
    // serves the group.
    run_quiet({"ifconfig", ifname, kGroupOwnerIp, "netmask", kGroupNetmask});
    kill_udhcpc();
    kill_dnsmasq();
    std::string command = "p2p_dnsmasq -C " + box_shell_path("/etc/p2p_dnsmasq.conf");
    ExecCommand(command.c_str());
    LOG_INFO.format("===>start p2p_dnsmasq");
}

int udhcpc_spawn(const char* ifname, char* out)
{
    if (!valid_ifname(ifname)) return -1;
    // Any old address on the interface is flushed, and both DHCP programs are killed, before a new
    // client starts.
    run_quiet({"ip", "addr", "flush", "dev", ifname});
    kill_dnsmasq();
    kill_udhcpc();
    std::string pidfile = box_path("/var/run/udhcpc.pid");
    LOG_INFO.format("===>exec udhcpc -b -i %s -p %s", ifname, pidfile.c_str());
    if (!out) return -1;

    const char* argv[] = {"udhcpc", "-b", "-i", ifname, "-p", pidfile.c_str(), nullptr};
    bool found = false;
    // Output is read for at most 15 seconds. The first line naming a server or a DNS address whose
    // first word is a valid IPv4 address sets `out`.
    run_program_lines_for(
        argv,
        [out, &found](const char* line) {
            LOG_INFO << "stdout: " << log_text(line);
            const char* at = strstr(line, "server ");
            const char* value = at ? at + strlen("server ") : nullptr;
            if (!value && (at = strstr(line, "adding dns "))) value = at + strlen("adding dns ");
            if (!value) return false;
            // The address is the first word after the key.
            char text[16] = {};
            // The address must be 1 to 15 characters, up to the first blank, tab or line end.
            size_t length = strcspn(value, " \t\r\n");
            if (length >= sizeof(text) || length == 0) return false;
            memcpy(text, value, length);
            if (isValidIPv4(text) != 0) return false;
            memcpy(out, text, sizeof(text));
            found = true;
            return true;
        },
        kDhcpTimeoutMs);
    return found ? 0 : -1;
}

int proc_arp_get_ip(const std::shared_ptr<CP2pDevice>& peer, const CSinkCtl* ctl, int passes, int interval_ms)
{
    if (!peer) return -1;
    char vir[24] = {};
    derived_iface_addr(*peer, vir);
    const std::string arp = box_path("/proc/net/arp");
    // There is no pause before the first pass. A stop request during a pause between passes gives
    // -1.
    for (int pass = 0; pass < passes; ++pass) {
        if (pass > 0 && !pause_unless_stopping(ctl, interval_ms)) return -1;
        FILE* file = fopen(arp.c_str(), "r");
        if (!file) {
            LOG_ERROR.format("Could not open pipe.");
            return -1;
        }
        char line[256];
        while (fgets(line, sizeof(line), file)) {
            LOG_INFO << log_text(line);
            if (!names_peer(line, *peer, vir)) continue;
            // The table's first column is the address.
            if (take_peer_ip(peer.get(), line, strcspn(line, " \t")) != 0) continue;
            // The file is closed before each return.
            fclose(file);
            return 0;
        }
        fclose(file);
    }
    return -1;
}

int arp_get_ip(const std::shared_ptr<CP2pDevice>& peer, const CSinkCtl* ctl, int passes, int interval_ms)
{
    if (!peer) return -1;
    char vir[24] = {};
    derived_iface_addr(*peer, vir);
    // The table comes from the arp program for p2p0, and each pass waits up to 5 seconds for it.
    const char* argv[] = {"arp", "-i", "p2p0", "-a", nullptr};
    for (int pass = 0; pass < passes; ++pass) {
        if (pass > 0 && !pause_unless_stopping(ctl, interval_ms)) return -1;
        bool found = false;
        run_program_lines_for(
            argv,
            [&](const char* line) {
                LOG_INFO << "arp buffer: " << log_text(line);
                // "? (192.168.100.2) at 02:11:22:33:c4:55 [ether] on p2p0"
                const char* open = strchr(line, '(');
                const char* close = open ? strchr(open, ')') : nullptr;
                // A line counts only when it has a parenthesised part and names the peer, and the
                // text between the parentheses must be a valid IPv4 address.
                found = close && names_peer(line, *peer, vir) &&
                        take_peer_ip(peer.get(), open + 1, static_cast<size_t>(close - open - 1)) == 0;
                return found;
            },
            kArpTimeoutMs);
        if (found) return 0;
    }
    return -1;
}

int dhcpcd_spawn(const char* ifname)
{
    if (!valid_ifname(ifname)) return -1;
    run_quiet({"ip", "addr", "flush", "dev", ifname});
    // Any running p2p_dhcpcd is killed, so start-stop-daemon starts a fresh one.
    kill_by_name("p2p_dhcpcd", "===>kill p2p_dhcpcd pid %d success\n");
    const std::string program = box_path("/sbin/p2p_dhcpcd");
    const std::string pidfile = box_path("/var/run/p2p_dhcpcd.pid");
    const std::string conf = box_path("/params/conf/etc/dhcpcd-p2p0.conf");
    const char* argv[] = {"start-stop-daemon", "-S", "-x", program.c_str(), "-p", pidfile.c_str(),
                          "--", "-f", conf.c_str(), nullptr};
    // Only the result of the launch is reported; no address is read here.
    return ExecArgv(argv) == 0 ? 0 : -1;
}

int connect_with_retries(const char* ip, int port, const char* what, const CSinkCtl* ctl, int retry_ms)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The port must be 1 to 65535 and the address dotted IPv4. Both are checked before any socket
    // is made.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        LOG_ERROR.format("inet_pton failed...");
        return -1;
    }
    // Each attempt gets a fresh socket and up to retry_ms to connect.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        int fd = try_connect(address, retry_ms);
        if (fd >= 0) return fd;
        LOG_ERROR.format("%d:%s sock connect failed,retrying...", kConnectAttempts - attempt, what);
        if (attempt + 1 == kConnectAttempts) break;
        // Example: with retry_ms 1000 and a failed attempt that took 300 ms, the pause is 700 ms,
        // so attempts start about a second apart. A stop request ends the loop.
        int spent = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
        if (!pause_unless_stopping(ctl, std::max(0, retry_ms - spent))) break;
    }
    return -1;
}

int connect_peer(const std::shared_ptr<CP2pDevice>& peer, const CSinkCtl* ctl, int retry_ms)
{
    LOG_INFO.format("conncet to server ip %s,port %d", peer->ip, kSourceRtspPort);
    // peer->ip must already hold the source's address, from DHCP or from the ARP table.
    int fd = connect_with_retries(peer->ip, kSourceRtspPort, "rtsp", ctl, retry_ms);
    if (fd < 0) return -1;
    peer->rtsp_fd = fd;
    return 0;
}

void sink_go_thread(std::shared_ptr<CP2pDevice> peer, std::shared_ptr<CSinkCtl> ctl)
{
    LOG_INFO.format("===>%s start...", "sink_go_thread");
    // On this group-owner path the source's address comes from the ARP table. A failure to find
    // the address or to connect takes the group down.
    if (proc_arp_get_ip(peer, ctl.get()) < 0) {
        sink_stop_go();
        LOG_ERROR.format("===>proc_arp_get_ip failed");
        return;
    }
    if (connect_peer(peer, ctl.get()) < 0) {
        sink_stop_go();
        sink_set_listen();
        LOG_ERROR.format("===>connect_peer failed");
        return;
    }
    LOG_INFO.format("===>conn_fd %d, ip=%s", peer->rtsp_fd.load(), peer->ip);
    // Set before the pool is asked, and cleared again when no RTP socket is left.
    peer->rtsp_running = 1;
    if (!take_pool_socket(peer, *ctl)) {
        peer->rtsp_running = 0;
        return;
    }
    // The RTP descriptor doubles as the session number, which names the session thread.
    peer->session_no = peer->rtp_fd;
    // The group-owner path counts its session here, once a connection and an RTP socket are both
    // held.
    ctl->session_count++;
    start_session(peer, ctl);
}

void sink_client_thread(std::shared_ptr<CP2pDevice> peer, std::shared_ptr<CSinkCtl> ctl)
{
    LOG_INFO.format("===>%s start...", "sink_client_thread");
    char ip[16] = {};
    // DHCP output is tried first for the source's address, with the ARP table as the fallback.
    // When both fail, the thread ends without setting the sink back to listening.
    if (udhcpc_spawn(ctl->group_ifname, ip) == 0) {
        memcpy(peer->ip, ip, sizeof(peer->ip));
    } else if (proc_arp_get_ip(peer, ctl.get()) < 0) {
        return;
    }
    if (connect_peer(peer, ctl.get()) < 0) {
        sink_set_listen();
        return;
    }
    LOG_INFO.format("===>conn_fd %d, ip=%s", peer->rtsp_fd.load(), peer->ip);
    // CTRL-EVENT-CONNECTED counted this peer already.
    if (!take_pool_socket(peer, *ctl)) return;
    start_session(peer, ctl);
}

void rtsp_thread(std::shared_ptr<CP2pDevice> peer)
{
    char name[32];
    // Example: session 7 gives the thread name "mirartspth7".
    snprintf(name, sizeof(name), "mirartspth%d", peer->session_no.load());
    CurrentThread::setName(name);
    rtsp_proc(peer);
    LOG_INFO.format("%s-%d quit!!!!", "rtsp_thread", peer->session_no.load());
}

bool start_sink_thread(void (*body)(std::shared_ptr<CP2pDevice>, std::shared_ptr<CSinkCtl>),
                       std::shared_ptr<CP2pDevice> peer, std::shared_ptr<CSinkCtl> ctl)
{
    // A null peer starts nothing.
    if (!peer) return false;
    // The lambda holds copies of both shared pointers, so the peer and the instance live as long
    // as the thread.
    return start_counted([body, peer, ctl] { body(peer, ctl); });
}

int sink_threads_running() { return g_threads_running.load(); }
