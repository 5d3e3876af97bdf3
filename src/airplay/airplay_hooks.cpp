/*
 * Fills the hook tables of the AirPlay glue, the message server, the services and the display with
 * lambdas that reach the message server or the AirPlay receiver through the main context. Each
 * lambda looks its target up again on every call. A hook called before the server or receiver
 * exists, or after it is gone, therefore does nothing and reports false, nullptr, 0 or -1. Source
 * starts, drops and quits are only queued on the server's loop. Only stop_all_airplay waits for
 * the loop to carry its work out.
 */
#include "airplay/airplay_hooks.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "airplay/airplay.h"
#include "evpp/event_loop.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/source_hooks.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "thread_util.h"

namespace {

// The message server ends every AirPlay source in far less.
constexpr auto kStopAllWait = std::chrono::seconds(10);

// Copies the shared context pointer first, so the context stays alive while its msg_server member
// is read; null when there is no context or no server yet.
std::shared_ptr<MsgServer> msg_server()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->msg_server.load() : nullptr;
}

// The same lookup for the receiver: null without a context or before one is stored.
std::shared_ptr<CAirplay> airplay()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->airplay.load() : nullptr;
}

} // namespace

void install_airplay_hooks()
{
    AirplaySourceCalls& calls = airplay_source_calls();
    // True only says a server took the request; the start itself runs later on the server's loop.
    calls.start = [](_Player_s* player, std::shared_ptr<CConnInfo> info) {
        std::shared_ptr<MsgServer> server = msg_server();
        if (server) server->asyncAirplayStartMedia(player, std::move(info));
        return server != nullptr;
    };
    calls.drop = [](_Player_s* player, std::shared_ptr<CConnInfo> info, bool keep_screen) {
        std::shared_ptr<MsgServer> server = msg_server();
        if (server) server->asyncAirplayDropMedia(player, std::move(info), keep_screen);
        return server != nullptr;
    };
    calls.drop_others = [](_Player_s* player, std::shared_ptr<CConnInfo> info) {
        std::shared_ptr<MsgServer> server = msg_server();
        if (server) server->asyncAirplayDropOthers(player, std::move(info), false);
        return server != nullptr;
    };
    // The three flags go unchanged to asyncNotifyQuit; false means no server was there to ask.
    calls.notify_quit = [](bool hold, bool keep_screen, bool oldest_only) {
        std::shared_ptr<MsgServer> server = msg_server();
        if (server) server->asyncNotifyQuit(hold, keep_screen, oldest_only);
        return server != nullptr;
    };
    calls.find = [](const _Player_s* player) {
        std::shared_ptr<MsgServer> server = msg_server();
        return server ? server->airplay_source(player) : nullptr;
    };
    // Reports 0 players when there is no server to count them.
    calls.count = [] {
        std::shared_ptr<MsgServer> server = msg_server();
        return server ? server->airplay_player_count() : 0;
    };

    SourceHooks& sources = source_hooks();
    // The player's address, copied into a std::string so it outlives the player's own buffer.
    sources.airplay_address = [](const _Player_s* player) { return std::string(player_address(player)); };
    sources.airplay_kickout = [](const std::string& address) {
        std::shared_ptr<CAirplay> receiver = airplay();
        // -1 without a receiver; otherwise kickout's own result.
        return receiver ? receiver->kickout(address) : -1;
    };
    sources.set_airplay_volume = [](int volume) {
        // Stored as given; SW_Change_Vol clamps the index to 0..255 when it reads it.
        if (std::shared_ptr<CAirplay> receiver = airplay()) receiver->volume = volume;
    };

    ServiceHooks& services = service_hooks();
    // Returns once every AirPlay source has ended (the receiver's restart
    // follows), or after kStopAllWait while the loop does not get to it.
    services.stop_all_airplay = [] {
        std::shared_ptr<MsgServer> server = msg_server();
        std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
        // Both are needed: the server to queue the stop, the context for the quit-aware sleep.
        if (!server || !ctx) return;
        // Shared with the loop task, so the flag outlives this call when the wait gives up first.
        auto done = std::make_shared<std::atomic<bool>>(false);
        server->loop()->RunInLoop([server, done] {
            server->stop_all_airplay(nullptr);
            *done = true;
        });
        const auto until = std::chrono::steady_clock::now() + kStopAllWait;
        while (!*done && std::chrono::steady_clock::now() < until)
            if (sleep_unless_quit(*ctx, std::chrono::milliseconds(5))) return;
        if (!*done) LOG_ERROR << " airplay sources not stopped in time";
    };
    services.restart_airplay = [] {
        std::shared_ptr<CAirplay> receiver = airplay();
        // -1 without a receiver; otherwise the receiver is torn down and init's result returned.
        if (!receiver) return -1;
        receiver->deinit();
        return receiver->init();
    };
    services.airplay_volume = [] {
        std::shared_ptr<CAirplay> receiver = airplay();
        // 0 when there is no receiver.
        return receiver ? receiver->volume.load() : 0;
    };
    // The display keeps still AirPlay pictures while the receiver runs.
    display_hooks().airplay_players = [] {
        std::shared_ptr<CAirplay> receiver = airplay();
        // -1 both when there is no receiver and when it is not running; otherwise its player
        // count.
        return receiver && receiver->running() ? static_cast<int>(receiver->player_count()) : -1;
    };
}
