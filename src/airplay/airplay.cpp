#include "airplay/airplay.h"

#include <algorithm>

#include "msgsrv/conn_info.h"

CAirplay::CAirplay() = default;

CAirplay::~CAirplay()
{
    deinit();
    for (_Player_s* player : retired_) delete player;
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
    SkyloomReceiverDestroy(handle);
}

bool CAirplay::running() const
{
    MutexLockGuard guard(lock_);
    return handle_ != nullptr;
}

void CAirplay::add_player(_Player_s* player, std::shared_ptr<CConnInfo> info)
{
    MutexLockGuard guard(lock_);
    players_[player] = std::move(info);
}

void CAirplay::remove_player(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    players_.erase(player);
}

std::shared_ptr<CConnInfo> CAirplay::find_player(_Player_s* player) const
{
    MutexLockGuard guard(lock_);
    auto it = players_.find(player);
    return it == players_.end() ? nullptr : it->second;
}

CAirplay::PlayerList CAirplay::players() const
{
    MutexLockGuard guard(lock_);
    return PlayerList(players_.begin(), players_.end());
}

size_t CAirplay::player_count() const
{
    MutexLockGuard guard(lock_);
    return players_.size();
}

bool CAirplay::first_player_except(const CConnInfo* keep, _Player_s** player, std::shared_ptr<CConnInfo>* info) const
{
    MutexLockGuard guard(lock_);
    for (const auto& [key, source] : players_) {
        if (keep && source.get() == keep) continue;
        *player = key;
        *info = source;
        return true;
    }
    return false;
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

int CAirplay::kickout(const _Player_s* player)
{
    MutexLockGuard guard(lock_);
    if (!handle_) return -1;
    return SkyloomReceiverKickout(handle_, player_address(player));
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

void CAirplay::retire(_Player_s* player)
{
    MutexLockGuard guard(lock_);
    retired_.push_back(player);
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
