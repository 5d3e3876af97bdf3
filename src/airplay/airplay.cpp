#include "airplay/airplay.h"

#include <algorithm>
#include <new>

#include "msgsrv/conn_info.h"

CAirplay::CAirplay() = default;

namespace {

void free_player_copy(_Player_s* player)
{
    delete player->info;
    delete player;
}

} // namespace

CAirplay::~CAirplay()
{
    deinit();
    for (const Retired& retired : retired_) free_player_copy(retired.player);
}

void CAirplay::deinit()
{
    void* handle;
    {
        MutexLockGuard guard(lock_);
        handle = handle_;
        handle_ = nullptr;
    }
    if (!handle) return;
    // Without the lock: stopping destroys every player through the callbacks.
    SkyloomReceiverStop(handle);
    {
        // A kick-out that took the handle before it was cleared ends first.
        std::unique_lock<std::mutex> wait(kickouts_lock_);
        kickouts_over_.wait(wait, [this] { return kickouts_running_ == 0; });
    }
    SkyloomReceiverDestroy(handle);
}

bool CAirplay::running() const
{
    MutexLockGuard guard(lock_);
    return handle_ != nullptr;
}

std::shared_ptr<CConnInfo> CAirplay::find_player(_Player_s* player) const
{
    const AirplaySourceCalls& calls = airplay_source_calls();
    return calls.find && player ? calls.find(player) : nullptr;
}

size_t CAirplay::player_count() const
{
    const AirplaySourceCalls& calls = airplay_source_calls();
    return calls.count ? static_cast<size_t>(std::max(calls.count(), 0)) : 0;
}

void CAirplay::add_live(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    live_.push_back(player);
    free_released();
}

void CAirplay::remove_live(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    live_.erase(std::remove(live_.begin(), live_.end(), player), live_.end());
}

_Player_s* CAirplay::live_player(const std::string& ip) const
{
    MutexLockGuard guard(lock_);
    for (_Player_s* player : live_)
        if (ip == player_address(player)) return player;
    return nullptr;
}

void CAirplay::add_video_player(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    video_players_[player] = player;
}

bool CAirplay::remove_video_player(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    return video_players_.erase(player) != 0;
}

bool CAirplay::is_video_player(_Player_s* player) const
{
    MutexLockGuard guard(lock_);
    return video_players_.count(player) != 0;
}

int CAirplay::kickout(const _Player_s* player) { return kickout(std::string(player_address(player))); }

int CAirplay::kickout(const std::string& address)
{
    void* handle;
    {
        MutexLockGuard guard(lock_);
        if (!handle_) return -1;
        handle = handle_;
        ++kickouts_running_; // deinit destroys the receiver only after this call
    }
    // Without the lock: the library may destroy the player before it
    // returns, and PlayerDestroy takes the lock.
    const int code = SkyloomReceiverKickout(handle, address.c_str());
    {
        std::lock_guard<std::mutex> guard(kickouts_lock_);
        --kickouts_running_;
    }
    kickouts_over_.notify_all();
    return code;
}

void CAirplay::mark_dropping(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    dropping_.push_back(player);
}

bool CAirplay::take_dropping(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    auto it = std::find(dropping_.begin(), dropping_.end(), player);
    if (it == dropping_.end()) return false;
    dropping_.erase(it);
    return true;
}

void CAirplay::retire(_Player_s* player, std::shared_ptr<CConnInfo> source)
{
    // The library frees the sender's information once the player is gone:
    // the record keeps a copy of its own.
    player->info = player->info ? new (std::nothrow) _SkyloomSenderInfo_s(*player->info) : nullptr;
    MutexLockGuard guard(lock_);
    free_released();
    retired_.push_back({player, std::move(source)});
}

size_t CAirplay::retired_count() const
{
    MutexLockGuard guard(lock_);
    return retired_.size();
}

void CAirplay::free_released()
{
    // The message server passes a player and its source together, in its
    // list and in every call posted to its loop: once the copy here is the
    // source's only owner, nothing there can reach the player any more.
    std::erase_if(retired_, [](const Retired& retired) {
        if (retired.source && retired.source.use_count() > 1) return false;
        free_player_copy(retired.player);
        return true;
    });
}

const char* player_address(const _Player_s* player)
{
    return player && player->info ? player->info->ip : "";
}

const char* getModeSetString(uint32_t mode)
{
    switch (mode) {
    case SKYLOOM_PLAYER_MODE_NONE: return "SKYLOOM_PLAYER_MODE_NONE";
    case SKYLOOM_PLAYER_MODE_AUDIO: return "SKYLOOM_PLAYER_MODE_AUDIO";
    case SKYLOOM_PLAYER_MODE_VIDEO: return "SKYLOOM_PLAYER_MODE_VIDEO";
    case SKYLOOM_PLAYER_MODE_PHOTO: return "SKYLOOM_PLAYER_MODE_PHOTO";
    case SKYLOOM_PLAYER_MODE_MIRROR_V: return "SKYLOOM_PLAYER_MODE_MIRROR_V";
    case SKYLOOM_PLAYER_MODE_MIRROR_A: return "SKYLOOM_PLAYER_MODE_MIRROR_A";
    default: return "SKYLOOM_PLAYER_MODE_UNKOWN";
    }
}

AirplaySourceCalls& airplay_source_calls()
{
    static AirplaySourceCalls calls;
    return calls;
}
