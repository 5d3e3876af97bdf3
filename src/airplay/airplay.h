#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "airplay/skyloom_receiver.h"
#include "mutex_lock.h"

struct CConnInfo;

// The AirPlay receiver of the box: the wrapper CAirplay builds the receiver
// library's parameter block and starts and stops the receiver; the player
// callbacks (airplay_player.h) turn each AirPlay sender into a source of the
// message server. Its lists are read and changed only under the wrapper's
// lock, from the library's threads and the message server's loop alike.
class CAirplay {
public:
    CAirplay();
    ~CAirplay();
    CAirplay(const CAirplay&) = delete;
    CAirplay& operator=(const CAirplay&) = delete;

    // Fills the parameter block and starts the receiver: 0, or -1 (logged).
    int init();
    // Stops and destroys a running receiver.
    void deinit();
    bool running() const;

    // The senders that are sources, as the message server keeps them
    // (airplay_source_calls()): the source of a player (empty when it is
    // none) and their number.
    std::shared_ptr<CConnInfo> find_player(_Player_s* player) const;
    size_t player_count() const;

    // The players the library holds: from their creation until they are
    // destroyed. The first one whose sender has the address `ip`, or null.
    void add_live(_Player_s* player);
    void remove_live(_Player_s* player);
    _Player_s* live_player(const std::string& ip) const;

    // Players in URL playback.
    void add_video_player(_Player_s* player);
    // False when the player was not in URL playback.
    bool remove_video_player(_Player_s* player);
    bool is_video_player(_Player_s* player) const;

    // Ends the sender of `player` in the receiver library: 0, or the
    // library's error code (-1 while no receiver runs).
    int kickout(const _Player_s* player);
    int kickout(const std::string& address);

    // The AirPlay volume index: 0..255 while a player owns the audio, -1
    // until the first volume callback and after an AirPlay player lost it.
    std::atomic<int32_t> volume{-1};
    // URL playback ("video mode") allowed: [airplay] mirror_force is 0.
    std::atomic<uint32_t> url_allowed{0};
    // A player is in URL playback.
    std::atomic<uint32_t> url_active{0};

    // A player whose source was asked to end by the glue itself (a sender
    // that came back from the same address): its destroy must not ask again.
    void mark_dropping(_Player_s* player);
    bool take_dropping(_Player_s* player);

    // A player record that cannot be freed yet: the message server may still
    // hold it, always together with its source. It gets a copy of its
    // sender's information and is freed once nothing but this list holds
    // the source any more (looked at whenever a player is added or retired)
    // or with the wrapper.
    void retire(_Player_s* player, std::shared_ptr<CConnInfo> source);
    size_t retired_count() const;

private:
    mutable MutexLock lock_;
    std::vector<_Player_s*> live_;
    std::map<_Player_s*, void*> video_players_;
    std::vector<_Player_s*> dropping_;
    struct Retired {
        _Player_s* player;
        std::shared_ptr<CConnInfo> source;
    };
    // Frees the retired records nobody else holds. Under lock_.
    void free_released();

    std::vector<Retired> retired_;
    void* handle_ = nullptr; // the receiver, under lock_
    // Kick-outs under way with the handle, which deinit destroys only once
    // they are over: counted up under lock_, down under kickouts_lock_.
    std::atomic<int> kickouts_running_{0};
    std::mutex kickouts_lock_;
    std::condition_variable kickouts_over_;
};

// The address text of a player's sender ("" for none).
const char* player_address(const _Player_s* player);

// The receiver library's name for a player mode; "SKYLOOM_PLAYER_MODE_UNKOWN"
// for any other value.
const char* getModeSetString(uint32_t mode);

// What the AirPlay glue asks of the message server, which starts and stops
// its sources on its own loop. Installed at start-up; a call returns false
// (and posts nothing) while there is no message server.
struct AirplaySourceCalls {
    std::function<bool(_Player_s* player, std::shared_ptr<CConnInfo> info)> start;
    std::function<bool(_Player_s* player, std::shared_ptr<CConnInfo> info, bool keep_screen)> drop;
    std::function<bool(_Player_s* player, std::shared_ptr<CConnInfo> info)> drop_others;
    std::function<bool(bool hold, bool keep_screen, bool oldest_only)> notify_quit;
    std::function<std::shared_ptr<CConnInfo>(const _Player_s* player)> find;
    std::function<int()> count;
};
AirplaySourceCalls& airplay_source_calls();
