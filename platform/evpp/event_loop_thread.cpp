/*
 * Runs one EventLoop on a thread of its own: Start spawns Body, which makes the loop under the
 * shared mutex, signals `made` and then runs it. The thread holds its own reference to the Shared
 * block. That lets the loop outlive this object when the object is destroyed on the loop thread. A
 * Stop that comes before the loop exists is recorded in stop_requested, and Body applies it as
 * soon as it makes the loop.
 */
#include "evpp/event_loop_thread.h"

#include "log/CurrentThread.h"

namespace evpp {

EventLoopThread::EventLoopThread() = default;

EventLoopThread::~EventLoopThread()
{
    Stop(true);
    // Destroyed on its own thread: the thread ends by itself, and frees the
    // loop once it has returned.
    if (thread_.joinable()) thread_.detach();
}

bool EventLoopThread::Start(bool wait_thread_started)
{
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (started_) return false;
    started_ = true;
    thread_ = std::thread([shared = shared_, name = name_] { Body(shared, name); });
    // The mutex has been held since before the thread began, so Body can only make the loop and
    // notify once this wait releases it; no notification is lost.
    if (wait_thread_started) shared_->made.wait(lock, [this] { return shared_->loop != nullptr; });
    return true;
}

void EventLoopThread::Body(const std::shared_ptr<Shared>& shared, const std::string& name)
{
    if (!name.empty()) CurrentThread::setName(name.c_str());
    EventLoop* loop;
    {
        std::lock_guard<std::mutex> guard(shared->mu);
        shared->loop = std::make_unique<EventLoop>();
        loop = shared->loop.get();
        if (shared->stop_requested) loop->Stop();
    }
    shared->made.notify_all();
    loop->Run();
}

void EventLoopThread::Stop(bool wait_thread_exit)
{
    {
        std::lock_guard<std::mutex> guard(shared_->mu);
        shared_->stop_requested = true;
        if (shared_->loop) shared_->loop->Stop();
    }
    if (wait_thread_exit) Join();
}

void EventLoopThread::Join()
{
    // Joining from the thread itself would deadlock, so a call made on the loop thread returns
    // without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

EventLoop* EventLoopThread::loop() const
{
    std::lock_guard<std::mutex> guard(shared_->mu);
    return shared_->loop.get();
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
