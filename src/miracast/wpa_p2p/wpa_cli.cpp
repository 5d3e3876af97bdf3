// One sink instance: the P2P supplicant started and driven through its
// control interface from the event loop, until miracast_quit.
#include "miracast/wpa_p2p/wpa_cli.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/miracast_play.h"
#include "miracast/wpa_p2p/eloop.h"
#include "miracast/wpa_p2p/wpa_ctrl.h"
#include "miracast/wpa_p2p/wpa_utils.h"
#include "process/process_helpers.h"

namespace {

constexpr const char* kCtrlDir = "/var/run/wpa_supplicant";
constexpr const char* kSupplicant = "/usr/sbin/p2p_supplicant";
constexpr const char* kSupplicantConf = "/params/conf/etc/p2p_supplicant.conf";
constexpr const char* kStationIfname = "sta0";
// Device information subelement: primary sink, session available, RTSP
// control port 7236, at most 200 Mbit/s.
constexpr const char* kWfdDeviceInfo = "000600111c4400c8";

// The request connection: commands come from the loop thread and from the
// peer threads, one exchange at a time, under this lock.
std::mutex g_request_lock;
// The request connection. It is null whenever the instance is not connected, which is what
// sink_connected reports. It is set and cleared only under g_request_lock.
struct wpa_ctrl* ctrl_conn = nullptr;
// Loop thread only.
struct wpa_ctrl* mon_conn = nullptr;
// Heap copy from strdup in wpa_cli_get_default_ifname. It is freed and reset at the end of
// wpa_cli_run.
char* ctrl_ifname = nullptr;
int interactive = 0;
int wpa_cli_attached = 0;
// Filled by update_bssid_list and update_networks. Flushed once the loop ends.
cli_txt_list p2p_peers, p2p_groups, bsses, ifnames, networks;

// The running supplicant, ended at the end of the instance.
pid_t g_supplicant_pid = -1;
// A quit asked for while the instance starts: taken up once its loop runs.
std::atomic<bool> g_quit_requested{false};

bool all_digits(const char* text, size_t length)
{
    // An empty reply is not treated as a PIN, so it is logged rather than masked.
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i)
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// A request as the log shows it: the PIN of a WPS_PIN or P2P_CONNECT
// request (the word after the address) masked, as every secret is.
void write_shown_cmd(char* buf, size_t len, const char* cmd, int argc, const char* const argv[])
{
    std::vector<const char*> shown(argv, argv + argc);
    // "pbc" (push button) carries no PIN and stays visible. For argv {address, "12345670"} the log
    // shows "[REMOVED]" in the second place.
    if ((strcmp(cmd, "WPS_PIN") == 0 || strcmp(cmd, "P2P_CONNECT") == 0) && argc >= 2 && strcmp(argv[1], "pbc") != 0)
        shown[1] = "[REMOVED]";
    // If the masked command cannot be written, only the command name is logged, so no argument
    // leaks.
    if (write_cmd(buf, len, cmd, argc, shown.data()) < 0) snprintf(buf, len, "%s", cmd);
}

void print_unsolicited(char* msg, size_t len) { LOG_INFO << log_text(std::string_view(msg, len)); }

char* wpa_cli_get_default_ifname()
{
    // Takes the first socket entry in directory order, skipping the station's. DT_UNKNOWN is
    // accepted because the entry type is not always reported. Returns a strdup'd name, or nullptr
    // when the directory is missing or holds no candidate.
    DIR* dir = opendir(box_path(kCtrlDir).c_str());
    if (!dir) return nullptr;
    char* ifname = nullptr;
    while (struct dirent* dent = readdir(dir)) {
        if (dent->d_type != DT_SOCK && dent->d_type != DT_UNKNOWN) continue;
        if (strcmp(dent->d_name, ".") == 0 || strcmp(dent->d_name, "..") == 0) continue;
        // The station's own supplicant.
        if (strcmp(dent->d_name, kStationIfname) == 0) continue;
        LOG_INFO.format("Selected interface '%s'", dent->d_name);
        ifname = strdup(dent->d_name);
        break;
    }
    closedir(dir);
    return ifname;
}

std::string ctrl_path(const char* ifname) { return box_path(kCtrlDir) + "/" + ifname; }

void wpa_cli_mon_receive(int, void*, void*) { wpa_cli_recv_pending(mon_conn); }

void wpa_cli_close_connection()
{
    if (mon_conn) {
        // The monitor fd leaves the event loop before it is detached and closed, so the loop never
        // reads a closed descriptor.
        eloop_unregister_read_sock(wpa_ctrl_get_fd(mon_conn));
        if (wpa_cli_attached) wpa_ctrl_detach(mon_conn);
        wpa_cli_attached = 0;
        wpa_ctrl_close(mon_conn);
        mon_conn = nullptr;
    }
    // The request connection is closed under the lock, so no other thread is mid-exchange on it.
    std::lock_guard<std::mutex> guard(g_request_lock);
    wpa_ctrl_close(ctrl_conn);
    ctrl_conn = nullptr;
}

int wpa_cli_open_connection(const char* ifname)
{
    if (!ifname) return -1;
    std::string path = ctrl_path(ifname);
    {
        std::lock_guard<std::mutex> guard(g_request_lock);
        ctrl_conn = wpa_ctrl_open(path.c_str());
        if (!ctrl_conn) return -1;
    }
    // A second connection on the same path is attached for unsolicited events and read by the
    // loop. If it cannot attach, both connections are closed and -1 tells try_connection to retry.
    mon_conn = wpa_ctrl_open(path.c_str());
    if (mon_conn && wpa_ctrl_attach(mon_conn) == 0) {
        wpa_cli_attached = 1;
        eloop_register_read_sock(wpa_ctrl_get_fd(mon_conn), wpa_cli_mon_receive, nullptr, nullptr);
        return 0;
    }
    LOG_WARN.format("Warning: Failed to attach to wpa_supplicant.");
    wpa_cli_close_connection();
    return -1;
}

// Sends a command and hands each line of the reply to `on_line`.
void command_lines(const char* cmd, void (*on_line)(const char* line))
{
    std::lock_guard<std::mutex> guard(g_request_lock);
    if (!ctrl_conn) return;
    char reply[4096];
    // One byte is kept for the terminator. No connection or a failed request calls `on_line` zero
    // times.
    size_t len = sizeof(reply) - 1;
    if (wpa_ctrl_request(ctrl_conn, cmd, strlen(cmd), reply, &len, nullptr) != 0) return;
    reply[len] = '\0';
    char* save = nullptr;
    for (char* line = strtok_r(reply, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) on_line(line);
}

void update_bssid_list()
{
    // A lambda without captures converts to the plain function pointer command_lines takes. Only
    // "bssid=" lines are added, with the prefix stripped.
    command_lines("BSS RANGE=ALL MASK=0x2", [](const char* line) {
        if (strncmp(line, "bssid=", 6) == 0) cli_txt_list_add(&bsses, line + 6);
    });
}

void update_networks()
{
    // The flag is static because a captureless lambda cannot capture it. It is reset before each
    // call, so the first line of every reply is skipped.
    static bool header;
    header = true;
    command_lines("LIST_NETWORKS", [](const char* line) {
        // The first line names the columns.
        if (header) {
            header = false;
            return;
        }
        cli_txt_list_add_word(&networks, line, '\t');
    });
}

void try_connection(void*, void*)
{
    LOG_INFO.format("===>try_connection: %s", sink_connected() ? "connected" : "not connected");
    if (!sink_connected()) {
        if (!ctrl_ifname) ctrl_ifname = wpa_cli_get_default_ifname();
        if (wpa_cli_open_connection(ctrl_ifname) != 0) {
            LOG_ERROR.format("Could not connect to wpa_supplicant: %s - re-trying",
                             ctrl_ifname ? ctrl_ifname : "(nil)");
            // On failure it runs again after one second, until it connects or the loop ends;
            // wpa_cli_run then cancels the pending retry.
            eloop_register_timeout(1, 0, try_connection, nullptr, nullptr);
            return;
        }
        update_bssid_list();
        update_networks();
        LOG_INFO.format("Connection established.");
    }

    LOG_INFO.format("===>wpa_cli conn ok...");
    const char* wfd_argv[] = {"0", kWfdDeviceInfo};
    // The device-information subelement is set on every successful pass, followed by a 100 ms
    // pause before the group or listen command.
    sink_command("WFD_SUBELEM_SET", 2, wfd_argv);
    usleep(100 * 1000);

    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // With miracast_type 2, the sink starts its own group and records itself as group owner.
    // Otherwise it waits findable in listen mode.
    if (ctx && ctx->miracast_type.load() == 2) {
        sink_command("P2P_GROUP_ADD", 0, nullptr);
        if (std::shared_ptr<CSinkCtl> ctl = sink_ctl()) ctl->role = SINK_ROLE_GO;
    } else {
        sink_set_listen();
    }
}

void miracast_quit_priv(void*, void*)
{
    // Clears the request, so a quit already taken up is not replayed.
    g_quit_requested = false;
    // The group and the session are stopped before eloop_terminate, while the request connection
    // is still open for their commands.
    sink_stop_go();
    sink_stop_play();
    eloop_terminate();
}

void wpa_cli_terminate(int, void*) { eloop_terminate(); }

int wpa_cli_run()
{
    interactive = 1;
    if (eloop_init() != 0) {
        interactive = 0;
        return -1;
    }
    eloop_register_signal_terminate(wpa_cli_terminate, nullptr);
    if (!ctrl_ifname) ctrl_ifname = wpa_cli_get_default_ifname();
    eloop_register_timeout(0, 0, try_connection, nullptr, nullptr);
    // A quit requested while the instance was starting is replayed here as a zero-delay timeout,
    // queued after the first connection attempt.
    if (g_quit_requested) eloop_register_timeout(0, 0, miracast_quit_priv, nullptr, nullptr);
    eloop_run();

    // Teardown after eloop_run returns: pending retries are cancelled, lists flushed and
    // connections closed. Only then are the name freed and the loop destroyed.
    eloop_cancel_timeout(try_connection, nullptr, nullptr);
    cli_txt_list_flush(&p2p_peers);
    cli_txt_list_flush(&p2p_groups);
    cli_txt_list_flush(&bsses);
    cli_txt_list_flush(&ifnames);
    cli_txt_list_flush(&networks);
    wpa_cli_close_connection();
    LOG_INFO.format("after wpa_cli_interactive!!!");
    free(ctrl_ifname);
    ctrl_ifname = nullptr;
    eloop_destroy();
    interactive = 0;
    return 0;
}

int start_p2p_supplicant(int level)
{
    // Any supplicant already running is ended first. The one-second pause happens only when
    // something was actually ended.
    if (stop_p2p_supplicant() > 0) sleep(1);
    std::string program = box_path(kSupplicant);
    std::string level_text = std::to_string(level);
    std::string conf = box_path(kSupplicantConf);
    const char* argv[] = {program.c_str(), "-d", level_text.c_str(), "-i", "p2p0", "-c", conf.c_str(), nullptr};
    g_supplicant_pid = start_program(argv);
    if (g_supplicant_pid < 0) {
        LOG_ERROR.format("supplicant spawned failed");
        return -1;
    }
    LOG_INFO.format("supplicant spawned as pid:%d", static_cast<int>(g_supplicant_pid));
    // Gives the new supplicant time to create its control socket before the loop's first
    // connection attempt. try_connection keeps retrying each second if the socket is not there
    // yet.
    usleep(500 * 1000);
    return 0;
}

} // namespace

int wpa_cli_cmd(struct wpa_ctrl* ctrl, const char* cmd, int min_args, int argc, const char* const argv[])
{
    // Nothing is written or sent when there are too few arguments.
    if (argc < min_args) {
        LOG_ERROR.format("Invalid %s command - at least %d argument%s required.", cmd, min_args,
               min_args > 1 ? "s are" : " is");
        return -1;
    }
    char buf[4096];
    if (write_cmd(buf, sizeof(buf), cmd, argc, argv) < 0) return -1;
    if (!ctrl) {
        LOG_ERROR.format("Not connected to wpa_supplicant - command dropped.");
        return -1;
    }
    char reply[4096];
    size_t len = sizeof(reply) - 1;
    // print_unsolicited logs event messages that arrive during the request. -2 from the request is
    // a timeout; other negative values are failures.
    int ret = wpa_ctrl_request(ctrl, buf, strlen(buf), reply, &len, print_unsolicited);
    if (ret < 0) {
        char shown[4096];
        write_shown_cmd(shown, sizeof(shown), cmd, argc, argv);
        LOG_ERROR.format(ret == -2 ? "'%s' command timed out." : "'%s' command failed.", shown);
        return -1;
    }
    reply[len] = '\0';
    // A reply of digits alone is a PIN (WPS_PIN, P2P_CONNECT): not printed.
    size_t digits = len > 0 && reply[len - 1] == '\n' ? len - 1 : len;
    if (all_digits(reply, digits))
        LOG_INFO.format("[REMOVED]");
    else
        LOG_INFO << log_text(std::string_view(reply, digits));
    return 0;
}

int sink_command(const char* cmd, int argc, const char* const argv[])
{
    std::lock_guard<std::mutex> guard(g_request_lock);
    // min_args equals argc, so the argument check always passes here. The lock is held across the
    // whole exchange.
    return wpa_cli_cmd(ctrl_conn, cmd, argc, argc, argv);
}

bool sink_connected()
{
    std::lock_guard<std::mutex> guard(g_request_lock);
    return ctrl_conn != nullptr;
}

int sink_reopen_connection()
{
    // Reopens only the request connection. The monitor connection and its event-loop registration
    // are left as they are.
    if (!ctrl_ifname) return -1;
    std::string path = ctrl_path(ctrl_ifname);
    std::lock_guard<std::mutex> guard(g_request_lock);
    if (!ctrl_conn) ctrl_conn = wpa_ctrl_open(path.c_str());
    return ctrl_conn ? 0 : -1;
}

void sink_set_listen()
{
    // Listen for a year: the sink stays findable.
    const char* argv[] = {"31536000"};
    // 365 days × 86400 s = 31536000 s.
    sink_command("P2P_LISTEN", 1, argv);
}

void sink_stop_go()
{
    const char* argv[] = {"p2p0"};
    sink_command("P2P_GROUP_REMOVE", 1, argv);
}

void sink_stop_play()
{
    std::shared_ptr<CSinkCtl> ctl = sink_ctl();
    if (!ctl) return;
    for (auto& entry : ctl->peer_map) {
        // Iterated without a lock; the map belongs to the loop thread. It returns after stopping
        // the first running session, so at most one is stopped per call.
        if (entry.second->rtsp_running.load() == 1) {
            std::shared_ptr<CP2pDevice> peer = entry.second;
            stop_miracast_play(peer, true);
            return;
        }
    }
}

void miracast_quit()
{
    // The flag is set before the timeout is registered, so an instance still starting picks the
    // request up in wpa_cli_run.
    g_quit_requested = true;
    eloop_register_timeout(0, 0, miracast_quit_priv, nullptr, nullptr);
}

int miracast_run(int n, int level)
{
    g_quit_requested = false;
    // Constructed with nothrow new so an allocation failure shows as null. The pool may still hold
    // fewer than `n` sockets if ports ran out.
    std::shared_ptr<CSinkCtl> ctl(new (std::nothrow) CSinkCtl(n));
    if (!ctl) {
        LOG_ERROR.format("make_shared CSinkCtl failed!!!");
        return -1;
    }
    set_sink_ctl(ctl);
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Outside group-owner mode, leftover DHCP server and client processes are ended before the
    // supplicant starts.
    if (!ctx || ctx->miracast_type.load() != 2) {
        kill_dnsmasq();
        kill_udhcpc();
    }

    int ret = start_p2p_supplicant(level);
    // The loop runs only if the supplicant started. The supplicant is stopped either way.
    if (ret == 0) ret = wpa_cli_run();

    stop_p2p_supplicant();
    // stopping is raised before the global pointer is dropped, so peer threads holding their own
    // reference give up their waits. The pool's sockets close when the last holder lets go.
    ctl->stopping = true;
    set_sink_ctl(nullptr);
    return ret;
}

int stop_p2p_supplicant()
{
    int killed = 0;
    // Every process with that name is ended with SIGKILL, whoever started it. Only successful
    // kills are counted.
    for (int pid : getProcIdsByName("p2p_supplicant")) {
        if (kill(pid, SIGKILL) == 0) {
            LOG_INFO.format("===>kill p2p_supplicant (%d) success", pid);
            ++killed;
        }
    }
    // Our own child, wherever its program lies; reaped here.
    if (g_supplicant_pid > 0) {
        // The supplicant started by this instance is ended through end_program and the pid
        // forgotten, so a later call does not touch it again.
        end_program(g_supplicant_pid);
        g_supplicant_pid = -1;
    }
    // The count includes ended dnsmasq processes, which is why start_p2p_supplicant may pause even
    // when no supplicant ran.
    return killed + kill_dnsmasq();
}
