/*
 * Runs a single-threaded event loop on epoll that calls back registered socket handlers, timeouts
 * sorted by due time, and signal handlers deferred out of signal context. All state sits in the
 * one global `eloop`. Sockets go into one of three tables by event type, and dispatch goes through
 * fd_table, indexed by descriptor. Timeouts may be added or cancelled from any thread under
 * timeout_lock, and an eventfd wakes the sleeping loop. eloop_init must come before any
 * registration, eloop_run dispatches until terminated or until nothing is registered, and
 * eloop_destroy releases everything.
 */
#include "miracast/wpa_p2p/eloop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

namespace {

// One registration: the handler is called with the socket and both context pointers when epoll
// reports the event.
struct eloop_sock {
    int sock = -1;
    void* eloop_data = nullptr;
    void* user_data = nullptr;
    eloop_sock_handler handler = nullptr;
};

// The sockets registered for one event type; `changed` is set by every add or remove so that
// eloop_run can stop walking a batch of events that may be stale.
struct eloop_sock_table {
    std::vector<eloop_sock> table;
    bool changed = false;
    eloop_event_type type = EVENT_TYPE_READ;
};

// `time` is an absolute os_get_reltime instant, not a delay, so the list stays sorted by when each
// entry is due.
struct eloop_timeout {
    struct os_reltime time;
    void* eloop_data;
    void* user_data;
    eloop_timeout_handler handler;
};

// Fixed slots: the signal handler reads them, so they never move.
constexpr int kMaxSignals = 8;

struct eloop_signal {
    int sig = 0;
    void* user_data = nullptr;
    eloop_signal_handler handler = nullptr;
    std::atomic<int> signaled{0}; // lock-free: safe in the handler
    bool installed = false; // the loop's handler replaced `previous`
    struct sigaction previous = {};
};

// max_sock is the highest descriptor ever registered, and fd_table is sized to reach it.
// epoll_events is the buffer handed to epoll_wait.
struct eloop_data {
    int max_sock = 0;
    int count = 0; // registered sockets of the three tables
    std::vector<eloop_sock> fd_table;
    int epollfd = -1;
    std::vector<struct epoll_event> epoll_events;
    eloop_sock_table readers, writers, exceptions;

    // Other threads add and cancel timeouts; the lock guards the list and
    // `ready`, and wake_fd rouses a loop that sleeps.
    std::mutex timeout_lock;
    std::list<eloop_timeout> timeout;
    bool ready = false;
    std::atomic<int> wake_fd{-1};

    eloop_signal signals[kMaxSignals];
    int signal_count = 0;
    std::atomic<int> signaled{0};
    // Set on the first SIGINT or SIGTERM, while a two-second alarm is pending, and cleared once
    // the loop has handled the signals.
    std::atomic<int> pending_terminate{0};
    std::atomic<int> terminate{0};
};

eloop_data eloop;

bool reltime_before(const struct os_reltime& a, const struct os_reltime& b)
{
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

// Borrows one second when the microseconds go negative: {5, 100} minus {3, 900000} gives {2,
// -899900}, which becomes {1, 100100}.
struct os_reltime reltime_sub(const struct os_reltime& a, const struct os_reltime& b)
{
    struct os_reltime res = {a.sec - b.sec, a.usec - b.usec};
    if (res.usec < 0) {
        res.sec--;
        res.usec += 1000000;
    }
    return res;
}

// Turns a delay into an absolute due time, carrying whole seconds out of usecs. A delay of 2500000
// usecs adds 2 s and 500000 us, and the while loop then normalises any overflow from the current
// usec.
struct os_reltime due_in(unsigned int secs, unsigned int usecs)
{
    struct os_reltime t;
    os_get_reltime(&t);
    t.sec += static_cast<long>(secs) + static_cast<long>(usecs / 1000000);
    t.usec += static_cast<long>(usecs % 1000000);
    while (t.usec >= 1000000) {
        t.sec++;
        t.usec -= 1000000;
    }
    return t;
}

// Other threads call it holding timeout_lock, so that the descriptor is
// not closed under them; the signal handler only while the loop exists.
void wake_loop()
{
    // A negative value means init has not run or destroy has closed the descriptor; nothing is
    // written then.
    int fd = eloop.wake_fd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

eloop_sock_table* get_sock_table(eloop_event_type type)
{
    switch (type) {
    case EVENT_TYPE_READ:
        return &eloop.readers;
    case EVENT_TYPE_WRITE:
        return &eloop.writers;
    case EVENT_TYPE_EXCEPTION:
        return &eloop.exceptions;
    }
    return nullptr;
}

uint32_t epoll_flags(eloop_event_type type)
{
    switch (type) {
    case EVENT_TYPE_READ:
        return EPOLLIN;
    case EVENT_TYPE_WRITE:
        return EPOLLOUT;
    case EVENT_TYPE_EXCEPTION:
        // epoll reports EPOLLERR and EPOLLHUP for every registered descriptor anyway, so read and
        // write registrations are also woken by them.
        return EPOLLERR | EPOLLHUP;
    }
    return 0;
}

// Removes and returns the first timeout when it is due.
bool take_due_timeout(eloop_timeout* out)
{
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    if (eloop.timeout.empty()) return false;
    struct os_reltime now;
    os_get_reltime(&now);
    if (reltime_before(now, eloop.timeout.front().time)) return false;
    *out = eloop.timeout.front();
    eloop.timeout.pop_front();
    return true;
}

// Milliseconds until the first timeout: 0 when it is due, -1 without one.
int wait_ms()
{
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    if (eloop.timeout.empty()) return -1;
    struct os_reltime now;
    os_get_reltime(&now);
    if (!reltime_before(now, eloop.timeout.front().time)) return 0;
    struct os_reltime left = reltime_sub(eloop.timeout.front().time, now);
    // Rounds up so the loop does not wake just before the due time and spin: 1500 us left gives
    // (1500 + 999) / 1000 = 2 ms. The cap keeps the result within int.
    long ms = left.sec * 1000 + (left.usec + 999) / 1000;
    return static_cast<int>(std::min<long>(ms, 1 << 30));
}

bool timeouts_left()
{
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    return !eloop.timeout.empty();
}

void handle_alarm(int)
{
    static const char text[] = "eloop: could not process SIGINT or SIGTERM in two seconds. Looks like there\n"
                               "is a bug that ends up in a busy loop that prevents clean shutdown.\n"
                               "Killing program forcefully.\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    // _exit rather than exit, because only async-signal-safe calls may be made here.
    _exit(1);
}

// Only counters and the wake-up descriptor: safe in a signal handler.
void handle_signal(int sig)
{
    // Only the first terminate signal arms the watchdog. If process_pending_signals does not clear
    // it within two seconds, handle_alarm kills the process.
    if ((sig == SIGINT || sig == SIGTERM) && !eloop.pending_terminate) {
        eloop.pending_terminate = 1;
        signal(SIGALRM, handle_alarm);
        alarm(2);
    }
    eloop.signaled.fetch_add(1);
    for (int i = 0; i < eloop.signal_count; i++) {
        if (eloop.signals[i].sig == sig) {
            eloop.signals[i].signaled.fetch_add(1);
            break;
        }
    }
    // write() in wake_loop may change errno, and the interrupted code may be in the middle of
    // checking it.
    int saved = errno;
    wake_loop();
    errno = saved;
}

void process_pending_signals()
{
    // The global counter is a quick test; the per-signal counters decide which handlers run. Each
    // handler runs once per pass, however many times its signal arrived.
    if (eloop.signaled == 0) return;
    eloop.signaled = 0;
    if (eloop.pending_terminate) {
        // Cancels the watchdog alarm armed in handle_signal, because the loop is evidently still
        // responsive.
        alarm(0);
        eloop.pending_terminate = 0;
    }
    for (int i = 0; i < eloop.signal_count; i++) {
        if (eloop.signals[i].signaled) {
            eloop.signals[i].signaled = 0;
            eloop.signals[i].handler(eloop.signals[i].sig, eloop.signals[i].user_data);
        }
    }
}

bool any_table_changed()
{
    return eloop.readers.changed || eloop.writers.changed || eloop.exceptions.changed;
}

void drain_wake_fd()
{
    uint64_t count;
    // The eventfd is non-blocking, so the loop ends at EAGAIN once the counter has been reset to
    // zero.
    while (read(eloop.wake_fd.load(), &count, sizeof(count)) > 0) {
    }
}

void destroy_table(eloop_sock_table* table)
{
    // Only reports registrations that were never removed. The epoll set is closed later in
    // eloop_destroy.
    for (const eloop_sock& entry : table->table)
        wpa_printf(MSG_INFO, "ELOOP: remaining socket: sock=%d eloop_data=%p user_data=%p handler=%p", entry.sock,
                   entry.eloop_data, entry.user_data, reinterpret_cast<void*>(entry.handler));
    table->table.clear();
}

} // namespace

int eloop_init()
{
    // Holds the lock so that no thread adding a timeout sees the list half reset. `ready` becomes
    // true only after both descriptors exist, and until then eloop_register_timeout refuses.
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    eloop.max_sock = 0;
    eloop.count = 0;
    eloop.fd_table.clear();
    eloop.readers = eloop_sock_table{{}, false, EVENT_TYPE_READ};
    eloop.writers = eloop_sock_table{{}, false, EVENT_TYPE_WRITE};
    eloop.exceptions = eloop_sock_table{{}, false, EVENT_TYPE_EXCEPTION};
    eloop.timeout.clear();
    eloop.signal_count = 0;
    eloop.signaled = 0;
    eloop.pending_terminate = 0;
    eloop.terminate = 0;
    eloop.epoll_events.assign(8, epoll_event{});

    eloop.epollfd = epoll_create1(EPOLL_CLOEXEC);
    if (eloop.epollfd < 0) {
        wpa_printf(MSG_ERROR, "%s: epoll_create1 failed. %s", __func__, strerror(errno));
        return -1;
    }
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    // The wake-up descriptor shares the epoll set with the sockets and is told apart in eloop_run
    // by comparing against wake_fd.
    if (wake_fd < 0 || epoll_ctl(eloop.epollfd, EPOLL_CTL_ADD, wake_fd, &ev) < 0) {
        wpa_printf(MSG_ERROR, "%s: wake-up descriptor failed. %s", __func__, strerror(errno));
        if (wake_fd >= 0) close(wake_fd);
        close(eloop.epollfd);
        eloop.epollfd = -1;
        return -1;
    }
    eloop.wake_fd = wake_fd;
    eloop.ready = true;
    return 0;
}

int eloop_register_sock(int sock, eloop_event_type type, eloop_sock_handler handler, void* eloop_data,
                        void* user_data)
{
    eloop_sock_table* table = get_sock_table(type);
    if (!table || sock < 0 || eloop.epollfd < 0) return -1;

    // Grows fd_table so that index `sock` is valid: registering fd 12 when max_sock is 5 resizes
    // it to 13.
    if (sock > eloop.max_sock || eloop.fd_table.size() <= static_cast<size_t>(sock))
        eloop.fd_table.resize(static_cast<size_t>(std::max(sock, eloop.max_sock)) + 1);
    // Room for every registered socket and the wake-up descriptor.
    if (static_cast<size_t>(eloop.count) + 1 >= eloop.epoll_events.size())
        eloop.epoll_events.resize(eloop.epoll_events.size() * 2);

    eloop_sock entry{sock, eloop_data, user_data, handler};
    struct epoll_event ev = {};
    ev.events = epoll_flags(type);
    ev.data.fd = sock;
    // The tables are touched only after epoll accepts the descriptor, so a failure leaves no
    // partial registration.
    if (epoll_ctl(eloop.epollfd, EPOLL_CTL_ADD, sock, &ev) < 0) {
        wpa_printf(MSG_ERROR, "%s: epoll_ctl(ADD) for fd=%d failed: %s", __func__, sock, strerror(errno));
        return -1;
    }
    table->table.push_back(entry);
    table->changed = true;
    if (sock > eloop.max_sock) eloop.max_sock = sock;
    eloop.count++;
    eloop.fd_table[static_cast<size_t>(sock)] = entry;
    return 0;
}

int eloop_register_read_sock(int sock, eloop_sock_handler handler, void* eloop_data, void* user_data)
{
    return eloop_register_sock(sock, EVENT_TYPE_READ, handler, eloop_data, user_data);
}

void eloop_unregister_sock(int sock, eloop_event_type type)
{
    eloop_sock_table* table = get_sock_table(type);
    if (!table) return;
    // Removes only the first entry with this socket in the given table; count drops only when one
    // is found.
    auto found = std::find_if(table->table.begin(), table->table.end(),
                              [sock](const eloop_sock& entry) { return entry.sock == sock; });
    if (found == table->table.end()) return;
    table->table.erase(found);
    table->changed = true;
    eloop.count--;
    if (epoll_ctl(eloop.epollfd, EPOLL_CTL_DEL, sock, nullptr) < 0)
        wpa_printf(MSG_ERROR, "%s: epoll_ctl(DEL) for fd=%d failed: %s", __func__, sock, strerror(errno));
    if (static_cast<size_t>(sock) < eloop.fd_table.size()) eloop.fd_table[static_cast<size_t>(sock)] = eloop_sock{};
}

void eloop_unregister_read_sock(int sock) { eloop_unregister_sock(sock, EVENT_TYPE_READ); }

int eloop_sock_requeue() { return 0; }

int eloop_register_timeout(unsigned int secs, unsigned int usecs, eloop_timeout_handler handler, void* eloop_data,
                           void* user_data)
{
    // The due time is computed before locking, so the lock is held only for the list update.
    eloop_timeout entry{due_in(secs, usecs), eloop_data, user_data, handler};
    {
        std::lock_guard<std::mutex> guard(eloop.timeout_lock);
        if (!eloop.ready) return -1;
        // After every entry due at the same time: equal times run in order.
        auto later = std::find_if(eloop.timeout.begin(), eloop.timeout.end(),
                                  [&entry](const eloop_timeout& t) { return reltime_before(entry.time, t.time); });
        eloop.timeout.insert(later, entry);
        wake_loop();
    }
    return 0;
}

namespace {

bool data_matches(void* wanted, void* have) { return wanted == ELOOP_ALL_CTX || wanted == have; }

std::list<eloop_timeout>::iterator find_exact(eloop_timeout_handler handler, void* eloop_data, void* user_data)
{
    return std::find_if(eloop.timeout.begin(), eloop.timeout.end(), [&](const eloop_timeout& t) {
        return t.handler == handler && t.eloop_data == eloop_data && t.user_data == user_data;
    });
}

} // namespace

// The handler must match exactly, while either context pointer may be ELOOP_ALL_CTX to match any
// value. Returns how many entries were removed.
int eloop_cancel_timeout(eloop_timeout_handler handler, void* eloop_data, void* user_data)
{
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    size_t before = eloop.timeout.size();
    eloop.timeout.remove_if([&](const eloop_timeout& t) {
        return t.handler == handler && data_matches(eloop_data, t.eloop_data) && data_matches(user_data, t.user_data);
    });
    return static_cast<int>(before - eloop.timeout.size());
}

int eloop_cancel_timeout_one(eloop_timeout_handler handler, void* eloop_data, void* user_data,
                             struct os_reltime* remaining)
{
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    // `remaining` stays 0 when nothing matched or the entry was already overdue; only the first
    // exact match is removed.
    remaining->sec = remaining->usec = 0;
    auto found = find_exact(handler, eloop_data, user_data);
    if (found == eloop.timeout.end()) return 0;
    struct os_reltime now;
    os_get_reltime(&now);
    if (reltime_before(now, found->time)) *remaining = reltime_sub(found->time, now);
    eloop.timeout.erase(found);
    return 1;
}

int eloop_is_timeout_registered(eloop_timeout_handler handler, void* eloop_data, void* user_data)
{
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    return find_exact(handler, eloop_data, user_data) != eloop.timeout.end() ? 1 : 0;
}

namespace {

// Re-registers an exact match with the requested time when `better` says
// it should move: 1 moved, 0 kept, -1 absent.
int move_timeout(unsigned int req_secs, unsigned int req_usecs, eloop_timeout_handler handler, void* eloop_data,
                 void* user_data, bool sooner)
{
    // With `sooner` the entry moves only if the request is due earlier (deplete); without it, only
    // if it is due later (replenish).
    struct os_reltime requested = due_in(req_secs, req_usecs);
    {
        std::lock_guard<std::mutex> guard(eloop.timeout_lock);
        auto found = find_exact(handler, eloop_data, user_data);
        if (found == eloop.timeout.end()) return -1;
        bool move = sooner ? reltime_before(requested, found->time) : reltime_before(found->time, requested);
        if (!move) return 0;
        eloop.timeout.erase(found);
    }
    // Runs after the lock is released, because eloop_register_timeout takes the same lock; it
    // computes a fresh due time from the same delay.
    eloop_register_timeout(req_secs, req_usecs, handler, eloop_data, user_data);
    return 1;
}

} // namespace

int eloop_deplete_timeout(unsigned int req_secs, unsigned int req_usecs, eloop_timeout_handler handler,
                          void* eloop_data, void* user_data)
{
    return move_timeout(req_secs, req_usecs, handler, eloop_data, user_data, true);
}

int eloop_replenish_timeout(unsigned int req_secs, unsigned int req_usecs, eloop_timeout_handler handler,
                            void* eloop_data, void* user_data)
{
    return move_timeout(req_secs, req_usecs, handler, eloop_data, user_data, false);
}

int eloop_register_signal(int sig, eloop_signal_handler handler, void* user_data)
{
    // Slots fill in order and are never freed one by one, so at most kMaxSignals registrations
    // exist until eloop_destroy.
    if (eloop.signal_count >= kMaxSignals || !handler) return -1;
    eloop_signal& entry = eloop.signals[eloop.signal_count];
    entry.sig = sig;
    entry.user_data = user_data;
    entry.handler = handler;
    entry.signaled = 0;
    entry.installed = false;

    sigset_t blocked;
    // When the calling thread blocks the signal, the entry is recorded but no handler is
    // installed. `installed` stays false, and eloop_destroy leaves that signal's disposition
    // alone.
    bool taken_elsewhere = pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, sig) == 1;
    // Counted before sigaction so that handle_signal already finds the slot, and taken back if
    // sigaction fails.
    eloop.signal_count++;
    if (taken_elsewhere) return 0;

    struct sigaction action = {};
    action.sa_handler = handle_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, &entry.previous) != 0) {
        eloop.signal_count--;
        return -1;
    }
    entry.installed = true;
    return 0;
}

int eloop_register_signal_terminate(eloop_signal_handler handler, void* user_data)
{
    int ret = eloop_register_signal(SIGINT, handler, user_data);
    // If SIGTERM fails, the SIGINT registration made just before stays in place.
    if (ret == 0) ret = eloop_register_signal(SIGTERM, handler, user_data);
    return ret;
}

int eloop_register_signal_reconfig(eloop_signal_handler handler, void* user_data)
{
    return eloop_register_signal(SIGHUP, handler, user_data);
}

void eloop_run()
{
    // Ends on eloop_terminate or once no timeout and no socket is left.
    while (!eloop.terminate && (timeouts_left() || eloop.count > 0)) {
        // Handles a terminate signal already pending before sleeping again, so its handler can
        // stop the loop without waiting for the next event.
        if (eloop.pending_terminate && eloop.signaled) {
            process_pending_signals();
            if (eloop.terminate) break;
        }

        // Sleeps until the first timeout, a socket or a wake-up (a timeout
        // added by another thread, a signal, a terminate).
        int timeout_ms = wait_ms();
        int res = epoll_wait(eloop.epollfd, eloop.epoll_events.data(), static_cast<int>(eloop.epoll_events.size()),
                             timeout_ms);
        // EINTR leaves res at -1, so no socket is dispatched, but signals and timeouts are still
        // processed below.
        if (res < 0 && errno != EINTR) {
            wpa_printf(MSG_ERROR, "eloop: %s: %s", "epoll", strerror(errno));
            break;
        }

        // Cleared before any handler runs, so a true flag later in this pass means a handler in
        // this pass added or removed a socket.
        eloop.readers.changed = false;
        eloop.writers.changed = false;
        eloop.exceptions.changed = false;

        process_pending_signals();
        if (eloop.terminate) break;

        eloop_timeout due;
        // At most one timeout runs per pass; further due ones make wait_ms return 0, so the next
        // epoll_wait does not sleep.
        if (take_due_timeout(&due)) due.handler(due.eloop_data, due.user_data);

        for (int i = 0; i < res; i++) {
            int fd = eloop.epoll_events[static_cast<size_t>(i)].data.fd;
            if (fd == eloop.wake_fd) {
                drain_wake_fd();
                continue;
            }
            if (fd < 0 || static_cast<size_t>(fd) >= eloop.fd_table.size()) continue;
            // Copied so that a handler unregistering its own socket does not clear the fields
            // being used for this call.
            eloop_sock entry = eloop.fd_table[static_cast<size_t>(fd)];
            if (entry.handler) entry.handler(entry.sock, entry.eloop_data, entry.user_data);
            // A handler changed the tables: the rest of this batch may be stale.
            if (any_table_changed()) break;
        }
    }
    // Reset so that a later eloop_run starts afresh.
    eloop.terminate = 0;
}

void eloop_terminate()
{
    // The lock keeps eloop_destroy from closing wake_fd between the load and the write in
    // wake_loop.
    std::lock_guard<std::mutex> guard(eloop.timeout_lock);
    eloop.terminate = 1;
    wake_loop();
}

// Also true while a SIGINT or SIGTERM waits to be processed, so long work in a handler can stop
// early.
int eloop_terminated() { return eloop.terminate || eloop.pending_terminate; }

void eloop_destroy()
{
    std::list<eloop_timeout> left;
    {
        std::lock_guard<std::mutex> guard(eloop.timeout_lock);
        // Cleared first, so any eloop_register_timeout from now on returns -1. The list is swapped
        // out under the lock and logged without holding it.
        eloop.ready = false;
        left.swap(eloop.timeout);
    }
    struct os_reltime now;
    os_get_reltime(&now);
    for (const eloop_timeout& t : left) {
        struct os_reltime remaining = reltime_before(now, t.time) ? reltime_sub(t.time, now) : os_reltime{0, 0};
        wpa_printf(MSG_INFO, "ELOOP: remaining timeout: %d.%06d eloop_data=%p user_data=%p handler=%p",
                   static_cast<int>(remaining.sec), static_cast<int>(remaining.usec), t.eloop_data, t.user_data,
                   reinterpret_cast<void*>(t.handler));
    }
    destroy_table(&eloop.readers);
    destroy_table(&eloop.writers);
    destroy_table(&eloop.exceptions);
    eloop.count = 0;
    eloop.fd_table.clear();
    eloop.epoll_events.clear();
    for (int i = 0; i < eloop.signal_count; i++)
        if (eloop.signals[i].installed) sigaction(eloop.signals[i].sig, &eloop.signals[i].previous, nullptr);
    eloop.signal_count = 0;
    if (eloop.epollfd >= 0) close(eloop.epollfd);
    eloop.epollfd = -1;
    {
        // A thread that registers a timeout now finds the loop gone first.
        std::lock_guard<std::mutex> guard(eloop.timeout_lock);
        int wake_fd = eloop.wake_fd.exchange(-1);
        if (wake_fd >= 0) close(wake_fd);
    }
}

void eloop_wait_for_read_sock(int sock)
{
    if (sock < 0) return;
    struct pollfd pfd = {sock, POLLIN, 0};
    // Blocks with no time limit until the socket is readable, retrying only on EINTR; any other
    // poll error returns at once.
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}
