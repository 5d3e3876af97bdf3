#include "evpp/event_loop_thread.h"

#include "log/CurrentThread.h"

namespace evpp {

EventLoopThread::EventLoopThread() = default;

EventLoopThread::~EventLoopThread()
{
    Stop(true);
    // Destroyed on its own thread: the thread ends by itself.
    if (thread_.joinable()) thread_.detach();
}

bool EventLoopThread::Start(bool wait_thread_started)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (started_) return false;
    started_ = true;
    thread_ = std::thread([this] { Body(); });
    if (wait_thread_started) made_.wait(lock, [this] { return loop_ != nullptr; });
    return true;
}

void EventLoopThread::Body()
{
    if (!name_.empty()) CurrentThread::setName(name_.c_str());
    EventLoop* loop;
    {
        std::lock_guard<std::mutex> guard(mu_);
        loop_ = std::make_unique<EventLoop>();
        loop = loop_.get();
        if (stop_requested_) loop->Stop();
    }
    made_.notify_all();
    loop->Run();
}

void EventLoopThread::Stop(bool wait_thread_exit)
{
    {
        std::lock_guard<std::mutex> guard(mu_);
        stop_requested_ = true;
        if (loop_) loop_->Stop();
    }
    if (wait_thread_exit) Join();
}

void EventLoopThread::Join()
{
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

EventLoop* EventLoopThread::loop() const
{
    std::lock_guard<std::mutex> guard(mu_);
    return loop_.get();
}

bool EventLoopThread::IsRunning() const
{
    EventLoop* l = loop();
    return l && l->IsRunning();
}

bool EventLoopThread::IsStopped() const
{
    EventLoop* l = loop();
    return l && l->IsStopped();
}

} // namespace evpp
