#pragma once

#include <sys/types.h>

#include <functional>

class CMirrorCtrl;

// The link between the box and the external media player, a separate
// process the box starts for a video of a USB disk or an AirPlay URL.
// Control goes both ways as 8-byte records (command, argument: two
// little-endian 32-bit words) between the box's unix datagram socket
// "/tmp/server.sock" and the player's "/tmp/client.sock"; the player sends
// its decoded PCM to 127.0.0.1:39998, as the box plays it.

constexpr const char* kPlayerProgram = "/root/ruzirezo";
constexpr const char* kPlayerName = "ruzirezo";
constexpr const char* kPlayerServerSocket = "/tmp/server.sock";
constexpr const char* kPlayerClientSocket = "/tmp/client.sock";
constexpr int kPlayerAudioPort = 39998;
constexpr int kPlayerAudioMax = 8192;

enum PlayerCommand {
    PLAYER_QUIT = 10,    // from the player: it ends (from the display: stop for a mode change)
    PLAYER_STARTED = 11, // from the player
    PLAYER_TICK = 12,    // from the player: alive; to it: the answer to 11
    PLAYER_STOP = 13,
    PLAYER_PAUSE = 14,
    PLAYER_PLAY = 15,
    PLAYER_RESUME = 16,
    PLAYER_SEEK = 17,    // argument: the position in seconds
};

// Makes the two sockets into the main context (player_socks: control,
// audio). 0, or -1 (logged " bind Failed " or " CreateUDPServer Failed ")
// with nothing left open.
int open_player_sockets(CMirrorCtrl& ctx);
// Sends one record to the player: the send's result, -1 without a socket.
int player_send(const CMirrorCtrl& ctx, int command, int argument);
// A command (10 to 17) for the player of a running USB-disk or AirPlay URL
// playback: the send's result, -1 when nothing was sent.
int notify_player(const CMirrorCtrl& ctx, int command, int argument);

// Starts the player for `target` (a file or a URL) at the output size of
// the display and `position` seconds in: its pid, or -1.
pid_t start_external_player(const CMirrorCtrl& ctx, const char* target, long long position);
// Stops the player the box started as `pid`, if it still runs: logged with
// its pid, asked to end, given up to 500 ms and then killed, so that two
// players never run at once. True when it was running.
bool stop_external_player(pid_t pid);
// Stops the player the box started last, or, when that one has ended, a
// player of the same name that the box did not start (one left from before
// a restart). True when one was running.
bool stop_any_external_player();

// How following a started player ended.
enum class PlayerEnd {
    Quit,         // it said it ends
    TickTimeout,  // it started but went silent for 5 s
    NeverStarted, // it ended without saying it started
    Stopped,      // keep_going turned false, or the box quits
};
// Relays the player's PCM into the audio buffer and answers its control
// records, waiting at most 10 ms at a time, while keep_going() holds.
PlayerEnd follow_external_player(CMirrorCtrl& ctx, const std::function<bool()>& keep_going);
