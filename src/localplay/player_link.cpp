/*
 * Runs the link to the external player. It uses a bound unix datagram socket for control records
 * and a UDP socket on the loopback for the player's PCM, both kept in ctx.player_socks (0 control,
 * 1 audio), so open_player_sockets must run before any send or follow. start_external_player
 * spawns the player and remembers its pid in g_player_pid, which stop_any_external_player and
 * follow_external_player read later. follow_external_player polls both sockets, copies PCM into
 * the audio buffer and watches the player's start and tick records until it quits, goes silent,
 * dies unstarted or keep_going fails.
 */
#include "localplay/player_link.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "main.h"
#include "netutil/netutil.h"
#include "receive/frame_queue.h"
#include "rkdrm/display.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;

// Compared against whole monotonic seconds, both for the silence after a start and for the wait
// for the start record.
constexpr int64_t kPlayerSilenceSeconds = 5;

// The player the box started last (0: none).
std::atomic<pid_t> g_player_pid{0};

// The zeroed struct supplies the terminating zero, so the mapped path must be at least one byte
// shorter than sun_path or false is returned.
bool unix_address(const char* absolute, sockaddr_un* addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    std::string path = box_path(absolute);
    if (path.size() >= sizeof(addr->sun_path)) return false;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// Waits in 10 ms steps, at most `limit`, until the pid is no longer a running child.
bool wait_child_gone(pid_t pid, std::chrono::milliseconds limit)
{
    // With a 500 ms limit the child is checked up to 50 times, then once more after the last
    // sleep.
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (!spawned_child_running(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return !spawned_child_running(pid);
}

// Control records are taken only from the player's own socket.
bool from_player(const sockaddr_un& from, socklen_t len)
{
    sockaddr_un player;
    if (!unix_address(kPlayerClientSocket, &player)) return false;
    // Comparing path_len + 1 bytes takes in the terminating zero, so a longer path that merely
    // begins with the player's does not match; a sender with no path, whose length does not reach
    // sun_path, is refused.
    size_t path_len = strlen(player.sun_path);
    return len > offsetof(sockaddr_un, sun_path) && from.sun_family == AF_UNIX &&
           strncmp(from.sun_path, player.sun_path, path_len + 1) == 0;
}

} // namespace

int open_player_sockets(CMirrorCtrl& ctx)
{
    sockaddr_un addr;
    // SOCK_CLOEXEC closes this socket in any program exec'd from the box.
    int control = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0 || !unix_address(kPlayerServerSocket, &addr)) {
        LOG_ERROR << " bind Failed ";
        if (control >= 0) close(control);
        return -1;
    }
    // A socket file left by an earlier run would make bind fail, so it is removed first; a failed
    // unlink when no file exists is ignored.
    unlink(addr.sun_path);
    if (bind(control, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LOG_ERROR << " bind Failed ";
        close(control);
        return -1;
    }
    int audio = hh_socket_creat(1, kPlayerAudioPort, "127.0.0.1");
    if (audio < 0) {
        LOG_ERROR << " CreateUDPServer Failed ";
        close(control);
        return -1;
    }
    LOG_DEBUG << " rkffplay sockfd " << audio;
    // Stored only once both exist, so the context never holds one socket without the other.
    ctx.player_socks[0] = control;
    ctx.player_socks[1] = audio;
    return 0;
}

int player_send(const CMirrorCtrl& ctx, int command, int argument)
{
    int sock = ctx.player_socks[0].load();
    sockaddr_un to;
    if (sock <= 0 || !unix_address(kPlayerClientSocket, &to)) return -1;
    // Little-endian words, for example command 11 with argument 0 gives 0B 00 00 00 00 00 00 00;
    // going through uint32_t turns an argument of -1 into FF FF FF FF.
    uint8_t record[8];
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<uint8_t>(static_cast<uint32_t>(command) >> (8 * i));
        record[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(argument) >> (8 * i));
    }
    // MSG_DONTWAIT makes a send to an absent or busy player fail with -1 rather than block the
    // caller.
    return static_cast<int>(
        sendto(sock, record, sizeof(record), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

int notify_player(const CMirrorCtrl& ctx, int command, int argument)
{
    // Only while a USB-disk or URL playback runs, and only 10 to 17; anything else returns -1
    // unsent.
    if (!(ctx.local_playing || ctx.url_playing)) return -1;
    if (command < PLAYER_QUIT || command > PLAYER_SEEK) return -1;
    return player_send(ctx, command, argument);
}

pid_t start_external_player(const CMirrorCtrl& ctx, const char* target, long long position)
{
    int width = 0;
    int height = 0;
    // Without a display the player is given width and height 0.
    if (std::shared_ptr<Display> display = ctx.display.load()) display->get_output_res(width, height);
    pid_t pid = spawn_player_process(box_path(kPlayerProgram).c_str(), target, width, height, position);
    // Only a successful spawn replaces the remembered pid, so after a failed start
    // stop_any_external_player still targets the previous one.
    if (pid > 0) g_player_pid = pid;
    return pid;
}

bool stop_external_player(pid_t pid)
{
    if (pid <= 0 || !spawned_child_running(pid)) return false;
    LOG_DEBUG << "====>rkffplay still running,pid " << pid;
    // SIGTERM first, then SIGKILL after 500 ms and another 500 ms wait; true is returned even if
    // the child outlives both.
    signal_spawned_child(pid, SIGTERM);
    if (!wait_child_gone(pid, 500ms)) {
        signal_spawned_child(pid, SIGKILL);
        wait_child_gone(pid, 500ms);
    }
    return true;
}

bool stop_any_external_player()
{
    if (stop_external_player(g_player_pid.load())) return true;
    // Reached when the remembered player is not running: any process with the player's name is
    // killed by name, followed by a fixed 500 ms pause.
    int other = getProcIdByName(kPlayerName);
    if (other <= 0) return false;
    LOG_DEBUG << "====>rkffplay still running,pid " << other;
    ExecCommand((std::string("killall ") + kPlayerName).c_str());
    std::this_thread::sleep_for(500ms);
    return true;
}

PlayerEnd follow_external_player(CMirrorCtrl& ctx, const std::function<bool()>& keep_going)
{
    const int control = ctx.player_socks[0].load();
    const int audio = ctx.player_socks[1].load();
    bool started = false;
    int64_t noted = monotonic_seconds();
    int64_t looked = noted;
    std::unique_ptr<uint8_t[]> pcm(new uint8_t[kPlayerAudioMax]);
    while (!ctx.quit_flag && keep_going()) {
        pollfd fds[2] = {{control, POLLIN, 0}, {audio, POLLIN, 0}};
        // The 10 ms timeout lets quit_flag and keep_going be checked about every 10 ms even when
        // nothing arrives.
        int ready = poll(fds, 2, 10);
        // A datagram longer than kPlayerAudioMax is cut to that size by recv.
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            ssize_t got = recv(audio, pcm.get(), kPlayerAudioMax, MSG_DONTWAIT);
            if (got > 0) pcm_append(ctx, pcm.get(), static_cast<size_t>(got));
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint8_t record[16];
            sockaddr_un from = {};
            socklen_t from_len = sizeof(from);
            ssize_t got = recvfrom(control, record, sizeof(record), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
            // Only exactly 8-byte records from the player's own socket count; any other record
            // ends the turn without the silence check.
            if (got != 8 || !from_player(from, from_len)) continue;
            // Only the first word is read; the argument of records from the player is ignored.
            int32_t command = static_cast<int32_t>(record[0] | record[1] << 8 | record[2] << 16 |
                                                   static_cast<uint32_t>(record[3]) << 24);
            if (command == PLAYER_TICK) {
                noted = monotonic_seconds();
            } else if (command == PLAYER_STARTED) {
                LOG_DEBUG << " rkffplay start!! ";
                // A started player is answered with a tick, and its silence clock restarts from
                // now.
                player_send(ctx, PLAYER_TICK, 0);
                noted = monotonic_seconds();
                started = true;
            } else if (command == PLAYER_QUIT) {
                LOG_DEBUG << " rkffplay quit!! ";
                return PlayerEnd::Quit;
            }
            continue;
        }
        const int64_t now = monotonic_seconds();
        // noted starts at the call's time, so a new player has 5 s to send its start record before
        // the checks below run.
        if (now - noted < kPlayerSilenceSeconds) continue;
        if (started) {
            LOG_DEBUG << " rkffplay tick timeout!! ";
            return PlayerEnd::TickTimeout;
        }
        // One slow to start is waited for while it runs (looked at once a
        // second); one that ended first (missing, or failing at once) is
        // given up.
        if (now != looked) {
            looked = now;
            if (!spawned_child_running(g_player_pid.load())) {
                LOG_ERROR << " rkffplay ended before it started!! ";
                return PlayerEnd::NeverStarted;
            }
        }
    }
    // Reached only when quit_flag or keep_going ends the loop.
    return PlayerEnd::Stopped;
}
