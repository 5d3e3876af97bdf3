/*
 * Runs one thread that polls an eventfd, used only to stop it, and an optional descriptor. It
 * calls on_readable when that descriptor is ready and on_tick once a period. stop writes the
 * eventfd, joins the thread and closes the eventfd, so start may be called again afterwards.
 */
#include "multicast/poll_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool PollThread::start(const std::string& name, int fd, std::chrono::milliseconds period,
                       std::function<void()> on_readable, std::function<void()> on_tick)
{
    if (thread_.joinable() || period.count() <= 0) return false;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    fd_ = fd;
    period_ = period;
    on_readable_ = std::move(on_readable);
    on_tick_ = std::move(on_tick);
    // Thread names are limited to 15 characters plus the NUL.
    name_ = name.substr(0, 15);
    thread_ = std::thread([this] { run(); });
    return true;
}

void PollThread::stop()
{
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow.
    ssize_t written = write(wake_, &one, sizeof one);
    (void)written;
    thread_.join();
    close(wake_);
    wake_ = -1;
}

void PollThread::run()
{
    pthread_setname_np(pthread_self(), name_.c_str());
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_tick = Clock::now() + period_;
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
        // The wait is rounded up by 1 ms because the cast truncates: 999.6 ms left becomes 999 and
        // then 1000, so poll does not return just before the tick.
        const int ret = poll(fds, fd_ >= 0 ? 2 : 1, wait.count() > 0 ? static_cast<int>(wait.count()) + 1 : 0);
        if (ret < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (fd_ >= 0 && (fds[1].revents & POLLNVAL)) return;
        // An error pending on the socket is read (and so cleared) like data.
        if (fd_ >= 0 && fds[1].revents && on_readable_) on_readable_();
        if (Clock::now() >= next_tick) {
            if (on_tick_) on_tick_();
            // The next tick counts from after this one, so a slow tick delays later ones rather
            // than bunching them.
            next_tick = Clock::now() + period_;
        }
    }
}
