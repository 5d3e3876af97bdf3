#pragma once

// The test driver of the AirPlay receiver stand-in: it plays the senders.
// A sender connects (its player is created on a thread of its own, as the
// real library serves each sender), then mirrors frames and PCM, changes
// mode, volume and rotation, hands over a URL, and leaves. Every call for a
// sender runs on that sender's thread, in order, and returns what the
// program's callback returned (-1 when the sender has no player, or the
// receiver is not running).
//
// While the receiver runs and BOX_ROOT is set, the same calls are taken on
// the socket "<root>/run/airplay" (standin_driver/driver_socket.h), one line
// each: "connect IP NAME", "created ID MS", "video ID W H" + frame,
// "audio ID" + PCM, "mode ID M", "volume ID V", "rotate ID A",
// "url ID POSITION URL", "play ID P", "seek ID S", "disconnect ID",
// "alive ID", "kickouts", "resolution", "rotation".

#include <cstdint>
#include <string>
#include <vector>

namespace skyloom_driver {

// A sender at `ip` named `name` connects: its player is being made. The
// sender's id (> 0), or -1 when no receiver runs.
int connect(const std::string& ip, const std::string& name);
// Waits up to timeout_ms for the program to decide on the sender: 1 taken
// (a player was made), 0 refused, -1 still undecided or unknown.
int created(int id, int timeout_ms);
int video(int id, const uint8_t* data, int len, int width, int height);
int audio(int id, const uint8_t* data, int len);
int mode(int id, int mode);
int volume(int id, double volume);
int rotate(int id, int angle);
int send_url(int id, const std::string& url, double position);
int play(int id, int play);
int seek(int id, double seconds);
// The sender leaves: its player is destroyed. 0, or -1 when it had none.
int disconnect(int id);
// The sender is connected with a live player (not refused, left or kicked out).
bool alive(int id);
// Addresses the program kicked out, in order.
std::vector<std::string> kickouts();
// Whether a kick-out returns only once the sender's player is destroyed on
// its thread, as a stop does (at most 30 s), instead of at once (the default).
void kickout_waits(bool waits);
// What the program answers the library's questions.
std::string prefer_resolution();
bool rotation_disabled();
// A copy of the block the receiver was made with; false when none runs.
bool parameters(void* block, unsigned size);

} // namespace skyloom_driver
