// The AirPlay receiver stand-in: senders are played by the test driver, each
// on a thread of its own that makes every callback for it in order.
#include "airplay/skyloom_receiver.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airplay/skyloom_driver.h"
#include "boxroot/box_root.h"
#include "standin_driver/driver_socket.h"

namespace {

using namespace std::chrono_literals;

// How long a driver call waits for the program's callback to return.
constexpr auto kCallTimeout = 30s;

// One connected sender and the thread that serves it.
struct Session {
    int id = 0;
    // Filled in by connect (truncated to the fields' sizes) and passed to PlayerCreate; Kickout
    // matches on its ip.
    _SkyloomSenderInfo_s info = {};
    void* player = nullptr; // the program's player, while it lives
    bool decided = false;   // PlayerCreate has returned
    bool leaving = false;   // its destroy is queued; nothing else is taken
    bool ended = false;     // destroyed or refused; the thread is done
    std::deque<std::function<void()>> tasks;
    std::thread thread;
};

// The handle given to the program is a pointer to this, and every callback gets it as its ctx.
struct Receiver {
    SkyloomParameters_t params;
    bool started = false;
    int next_id = 1;
    std::map<int, std::shared_ptr<Session>> sessions;
    std::vector<std::string> kickouts;
    DriverSocket socket;
};

// One receiver at a time; the lock guards it and every session's fields.
std::mutex g_lock;
// Notified on every change the waits below depend on: a queued task, a finished task, a decision.
std::condition_variable g_changed;
Receiver* g_receiver = nullptr;
// A kick-out returns only once the sender's player is destroyed (as a stop
// does), instead of at once.
bool g_kickout_waits = false;

// The session's thread runs queued tasks one at a time with g_lock released, so a task and the
// program's callbacks can take the lock themselves. The loop ends only after a task sets `ended`
// (a refused create or a destroy); tasks queued later never run. Each finished task wakes all
// waiters so created, disconnect, Stop and Kickout re-check their conditions.
void run_session(std::shared_ptr<Session> session)
{
    std::unique_lock<std::mutex> lock(g_lock);
    while (!session->ended) {
        g_changed.wait(lock, [&] { return !session->tasks.empty(); });
        std::function<void()> task = std::move(session->tasks.front());
        session->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
        g_changed.notify_all();
    }
}

// Queues a callback on the session's thread (g_lock held).
void queue_task(Session& session, std::function<void()> task)
{
    session.tasks.push_back(std::move(task));
    g_changed.notify_all();
}

// Destroys the session's player on its thread (g_lock held); false when it
// is already leaving or has no player.
bool queue_destroy(Receiver& receiver, const std::shared_ptr<Session>& session)
{
    // A session still being created cannot be destroyed yet; Stop waits for the decision first.
    // Setting `leaving` now makes call_player refuse new calls, while calls queued earlier still
    // run before the destroy, with the live player.
    if (session->leaving || session->ended || !session->decided || !session->player) return false;
    session->leaving = true;
    SkyloomParameters_t* params = &receiver.params;
    // The task keeps `receiver` by reference; SkyloomReceiverDestroy joins every session thread
    // (through Stop) before deleting it.
    queue_task(*session, [params, session, &receiver] {
        void* player;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            player = session->player;
        }
        if (params->PlayerDestroy) params->PlayerDestroy(&receiver, player);
        std::lock_guard<std::mutex> guard(g_lock);
        session->player = nullptr;
        session->ended = true;
    });
    return true;
}

// Needs g_lock held; null when no receiver exists or the id is unknown, 0 included, as ids start
// at 1.
std::shared_ptr<Session> find_session(int id)
{
    if (!g_receiver) return nullptr;
    auto it = g_receiver->sessions.find(id);
    return it == g_receiver->sessions.end() ? nullptr : it->second;
}

// Runs `call` with the session's player on its thread and waits for its
// result; -1 when the session has no live player.
int call_player(int id, const std::function<int(const SkyloomParameters_t&, void* ctx, void* player)>& call)
{
    // The promise is shared with the task so it can still be set after the caller gave up waiting;
    // the copied `call` likewise outlives this frame.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> done = result->get_future();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        std::shared_ptr<Session> session = find_session(id);
        if (!session || !session->decided || !session->player || session->leaving || session->ended) return -1;
        Receiver* receiver = g_receiver;
        queue_task(*session, [receiver, session, result, call] {
            void* player;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                player = session->player;
            }
            // The player is read again when the task runs; the callback's context is the receiver
            // handle.
            result->set_value(player ? call(receiver->params, receiver, player) : -1);
        });
    }
    // -1 after 30 s without an answer; the task may still run later.
    if (done.wait_for(kCallTimeout) != std::future_status::ready) return -1;
    return done.get();
}

// Takes ended sessions (or all, when `all`) out of the map under the lock, then joins their
// threads with the lock released, since a thread's last steps take g_lock; the lock is held again
// on return, but the receiver may have changed meanwhile.
void join_ended_sessions(std::unique_lock<std::mutex>& lock, bool all)
{
    std::vector<std::shared_ptr<Session>> finished;
    for (auto it = g_receiver->sessions.begin(); it != g_receiver->sessions.end();) {
        if (it->second->ended || all) {
            finished.push_back(it->second);
            it = g_receiver->sessions.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (auto& session : finished)
        if (session->thread.joinable()) session->thread.join();
    lock.lock();
}

// Splits off the first count-1 whitespace-separated words and keeps the rest of the line, spaces
// included, as the last one: words("connect A My Phone", 3) gives connect, A and "My Phone".
std::vector<std::string> words(const std::string& line, size_t count)
{
    std::vector<std::string> found;
    std::istringstream in(line);
    std::string word;
    while (found.size() + 1 < count && in >> word) found.push_back(word);
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (!rest.empty()) found.push_back(rest);
    return found;
}

// The driver socket's requests, as the driver calls.
std::string handle_request(const DriverRequest& request)
{
    // Five parts cover the longest numeric form (video ID W H). A missing or non-numeric id
    // becomes 0, which no session has, so such requests answer -1; a missing number becomes 0.0.
    std::vector<std::string> w = words(request.line, 5);
    if (w.empty()) return "-1";
    const std::string& cmd = w[0];
    auto id = [&] { return w.size() > 1 ? atoi(w[1].c_str()) : 0; };
    auto num = [&](size_t i) { return w.size() > i ? atof(w[i].c_str()) : 0.0; };
    const auto* data = reinterpret_cast<const uint8_t*>(request.payload.data());
    const int len = static_cast<int>(request.payload.size());
    int result = -1;
    if (cmd == "connect" && w.size() >= 3) {
        // Split again into three so the name may contain spaces.
        std::vector<std::string> named = words(request.line, 3);
        result = skyloom_driver::connect(named[1], named[2]);
    } else if (cmd == "created") {
        result = skyloom_driver::created(id(), static_cast<int>(num(2)));
    } else if (cmd == "video") {
        result = skyloom_driver::video(id(), data, len, static_cast<int>(num(2)), static_cast<int>(num(3)));
    } else if (cmd == "audio") {
        result = skyloom_driver::audio(id(), data, len);
    } else if (cmd == "mode") {
        result = skyloom_driver::mode(id(), static_cast<int>(num(2)));
    } else if (cmd == "volume") {
        result = skyloom_driver::volume(id(), num(2));
    } else if (cmd == "rotate") {
        result = skyloom_driver::rotate(id(), static_cast<int>(num(2)));
    } else if (cmd == "url" && w.size() >= 4) {
        // Split into four so the URL keeps any spaces; the position is the third word.
        std::vector<std::string> url = words(request.line, 4);
        result = skyloom_driver::send_url(id(), url[3], num(2));
    } else if (cmd == "play") {
        result = skyloom_driver::play(id(), static_cast<int>(num(2)));
    } else if (cmd == "seek") {
        result = skyloom_driver::seek(id(), num(2));
    } else if (cmd == "disconnect") {
        result = skyloom_driver::disconnect(id());
    } else if (cmd == "alive") {
        result = skyloom_driver::alive(id()) ? 1 : 0;
    } else if (cmd == "kickouts") {
        // These two answer with text rather than a number: the addresses one per line, and the
        // program's preferred resolution.
        std::string all;
        for (const std::string& address : skyloom_driver::kickouts()) all += address + "\n";
        return all;
    } else if (cmd == "resolution") {
        return skyloom_driver::prefer_resolution();
    } else if (cmd == "rotation") {
        result = skyloom_driver::rotation_disabled() ? 1 : 0;
    }
    // Unknown commands, and connect or url with too few words, answer -1.
    return std::to_string(result);
}

} // namespace

int SkyloomReceiverInit(SkyloomParameters_t params, void** handle)
{
    // Both player callbacks are required, since connect calls PlayerCreate without a null check.
    // Only one receiver may exist at a time.
    if (!handle || !params.PlayerCreate || !params.PlayerDestroy) return SKYLOOM_ERR_ARGUMENT;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_receiver) return SKYLOOM_ERR_STATE;
    auto* receiver = new (std::nothrow) Receiver;
    if (!receiver) return SKYLOOM_ERR_RESOURCES;
    receiver->params = params;
    g_receiver = receiver;
    *handle = receiver;
    return 0;
}

int SkyloomReceiverStart(void* handle)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!handle || handle != g_receiver || g_receiver->started) return SKYLOOM_ERR_STATE;
    // The driver socket is opened only when box_root() is non-empty; without it Start succeeds
    // with only the in-process driver calls.
    if (!box_root().empty() && g_receiver->socket.start(box_path("/run/airplay"), handle_request) != 0)
        return SKYLOOM_ERR_RESOURCES;
    g_receiver->started = true;
    return 0;
}

int SkyloomReceiverStop(void* handle)
{
    std::unique_lock<std::mutex> lock(g_lock);
    if (!handle || handle != g_receiver) return SKYLOOM_ERR_STATE;
    Receiver* receiver = g_receiver;
    receiver->started = false;
    // The socket is stopped without g_lock because a request being handled takes g_lock, and stop
    // waits for it to finish.
    lock.unlock();
    receiver->socket.stop(); // no new driver request; one under way has finished
    lock.lock();
    // Every sender is let go; a sender still being decided on is let go once decided.
    for (auto& [id, session] : receiver->sessions) {
        std::shared_ptr<Session> s = session;
        // The wait releases g_lock so a pending PlayerCreate can record its decision.
        g_changed.wait(lock, [&] { return s->decided || s->ended; });
        queue_destroy(*receiver, s); // nothing when refused, gone or already leaving
    }
    // Joins every session thread; each has ended or has a destroy queued.
    join_ended_sessions(lock, true);
    return 0;
}

int SkyloomReceiverDestroy(void* handle)
{
    if (!handle) return SKYLOOM_ERR_ARGUMENT;
    // Stop first, so no session thread still uses the receiver when it is deleted; the handle is
    // checked again because Stop ran partly without the lock.
    SkyloomReceiverStop(handle);
    std::lock_guard<std::mutex> guard(g_lock);
    if (handle != g_receiver) return SKYLOOM_ERR_STATE;
    delete g_receiver;
    g_receiver = nullptr;
    return 0;
}

int SkyloomReceiverKickout(void* handle, const char* address)
{
    if (!handle || !address) return SKYLOOM_ERR_ARGUMENT;
    std::unique_lock<std::mutex> lock(g_lock);
    if (handle != g_receiver) return SKYLOOM_ERR_STATE;
    g_receiver->kickouts.push_back(address);
    // Only the matching sender with the lowest id and a live player is destroyed; another from the
    // same address stays. With g_kickout_waits the wait releases g_lock so the session thread can
    // finish the destroy; a timeout gives SKYLOOM_ERR_STATE. The address is recorded even when no
    // sender matches.
    for (auto& [id, session] : g_receiver->sessions) {
        if (strcmp(session->info.ip, address) != 0 || !queue_destroy(*g_receiver, session)) continue;
        if (!g_kickout_waits) return 0;
        std::shared_ptr<Session> kicked = session;
        return g_changed.wait_for(lock, kCallTimeout, [&] { return kicked->ended; }) ? 0 : SKYLOOM_ERR_STATE;
    }
    return SKYLOOM_ERR_NO_SENDER;
}

const char* SkyloomReceiverVersion_r(void) { return "standin-1.0"; }

const char* SkyloomReceiverStrError_r(int code)
{
    switch (code) {
    case 0: return "no error";
    case SKYLOOM_ERR_ARGUMENT: return "bad argument";
    case SKYLOOM_ERR_STATE: return "receiver not in the right state";
    case SKYLOOM_ERR_NO_SENDER: return "no such sender";
    case SKYLOOM_ERR_RESOURCES: return "out of resources";
    default: return "unknown error";
    }
}

namespace skyloom_driver {

int connect(const std::string& ip, const std::string& name)
{
    std::unique_lock<std::mutex> lock(g_lock);
    if (!g_receiver || !g_receiver->started) return -1;
    // Reaps the threads of refused and departed senders; this drops the lock, so the receiver is
    // checked again after.
    join_ended_sessions(lock, false);
    if (!g_receiver || !g_receiver->started) return -1;
    auto session = std::make_shared<Session>();
    session->id = g_receiver->next_id++;
    snprintf(session->info.ip, sizeof(session->info.ip), "%s", ip.c_str());
    snprintf(session->info.name, sizeof(session->info.name), "%s", name.c_str());
    Receiver* receiver = g_receiver;
    // PlayerCreate is the first task, queued before the thread starts; a null player marks the
    // sender refused and ends its thread.
    queue_task(*session, [receiver, session] {
        void* player = receiver->params.PlayerCreate(receiver, &session->info);
        std::lock_guard<std::mutex> guard(g_lock);
        session->player = player;
        session->decided = true;
        if (!player) session->ended = true; // refused: the sender is turned away
    });
    session->thread = std::thread(run_session, session);
    receiver->sessions[session->id] = session;
    return session->id;
}

int created(int id, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_lock);
    std::shared_ptr<Session> session = find_session(id);
    if (!session) return -1;
    if (!g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return session->decided; }))
        return -1;
    // `leaving` keeps the answer 1 for a sender that had a player and is being or has been
    // destroyed; once connect reaps an ended session its id is unknown and the answer is -1.
    return session->player || session->leaving ? 1 : 0;
}

int video(int id, const uint8_t* data, int len, int width, int height)
{
    // The payload is copied because the call runs on the session's thread and may outlive this
    // call after a timeout; a non-positive len gives an empty payload.
    std::string copy(reinterpret_cast<const char*>(data), static_cast<size_t>(len > 0 ? len : 0));
    return call_player(id, [copy, width, height](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.WriteMirrorVideoData ? p.WriteMirrorVideoData(ctx, player, copy.data(), static_cast<int>(copy.size()),
                                                               0, width, height)
                                      : -1;
    });
}

int audio(int id, const uint8_t* data, int len)
{
    std::string copy(reinterpret_cast<const char*>(data), static_cast<size_t>(len > 0 ? len : 0));
    return call_player(id, [copy](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.WriteMirrorAudioData
                   ? p.WriteMirrorAudioData(ctx, player, copy.data(), static_cast<int>(copy.size()), 0)
                   : -1;
    });
}

int mode(int id, int mode)
{
    return call_player(id, [mode](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.PlayerModeSet ? p.PlayerModeSet(ctx, player, static_cast<_SkyloomPlayerMode_e>(mode), 0) : -1;
    });
}

int volume(int id, double volume)
{
    return call_player(id, [volume](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.PlayerVolumeSet ? p.PlayerVolumeSet(ctx, player, volume) : -1;
    });
}

int rotate(int id, int angle)
{
    return call_player(id, [angle](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.RotateMirrorVideo ? p.RotateMirrorVideo(ctx, player, angle) : -1;
    });
}

int send_url(int id, const std::string& url, double position)
{
    return call_player(id, [url, position](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.VideoSendUrl ? p.VideoSendUrl(ctx, player, url.c_str(), 1.0, position) : -1;
    });
}

int play(int id, int play)
{
    return call_player(id, [play](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.VideoPlay ? p.VideoPlay(ctx, player, play) : -1;
    });
}

int seek(int id, double seconds)
{
    return call_player(id, [seconds](const SkyloomParameters_t& p, void* ctx, void* player) {
        return p.VideoSeek ? p.VideoSeek(ctx, player, seconds) : -1;
    });
}

int disconnect(int id)
{
    std::unique_lock<std::mutex> lock(g_lock);
    std::shared_ptr<Session> session = find_session(id);
    // -1 also for a refused, undecided or already leaving sender, so a second disconnect fails;
    // the wait releases g_lock so the destroy can run.
    if (!session || !g_receiver || !queue_destroy(*g_receiver, session)) return -1;
    if (!g_changed.wait_for(lock, kCallTimeout, [&] { return session->ended; })) return -1;
    return 0;
}

bool alive(int id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::shared_ptr<Session> session = find_session(id);
    return session && session->decided && session->player && !session->leaving && !session->ended;
}

void kickout_waits(bool waits)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_kickout_waits = waits;
}

std::vector<std::string> kickouts()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_receiver ? g_receiver->kickouts : std::vector<std::string>();
}

std::string prefer_resolution()
{
    // The callback pointer is read under g_lock but called without it, so a callback that calls
    // back into the receiver does not deadlock; a null answer becomes an empty string.
    SkyloomPreferResolution ask = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_receiver) ask = g_receiver->params.PreferResolution;
    }
    const char* text = ask ? ask() : nullptr;
    return text ? text : "";
}

bool rotation_disabled()
{
    // Same pattern as prefer_resolution; false when no callback is set.
    SkyloomRotationDisabled ask = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_receiver) ask = g_receiver->params.RotationTemporarilyDisabled;
    }
    return ask && ask();
}

bool parameters(void* block, unsigned size)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The caller's size must equal sizeof(SkyloomParameters_t) exactly; nothing is copied
    // otherwise.
    if (!g_receiver || size != sizeof(SkyloomParameters_t)) return false;
    memcpy(block, &g_receiver->params, size);
    return true;
}

} // namespace skyloom_driver
