#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evpp/any.h"

namespace evpp {

class EventLoopThread;

namespace detail {
class EventWatcher;
class LoopCore;
} // namespace detail

namespace udp {

// A datagram receiver with a fixed set of slots, each bound on demand to an
// already open UDP socket with a context, all served by one thread. Every
// datagram (up to 65,507 bytes, whole) goes to the one message handler with
// its slot and that slot's context.
class UdpServer {
public:
    // Called on the server's thread. data is writable and holds len bytes;
    // it is reused after the handler returns.
    using MessageHandler =
        std::function<void(int slot, unsigned char* data, long len, std::shared_ptr<evpp::Any> ctx)>;

    UdpServer();
    // Quits; the sockets stay open (they belong to the caller).
    ~UdpServer();
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    // The number of slots (0 .. socket_count - 1); set before Init.
    int socket_count = 0;

    // Set before Init.
    void SetMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }

    // Starts the server's thread under the given name (at most 15
    // characters reach the kernel). False when socket_count is not positive
    // or Init ran before.
    bool Init(const std::string& name);

    // Any thread, the handler too: from now on datagrams on fd reach slot
    // with ctx. A slot already started is rebound; a socket bound to another
    // slot leaves it. The socket stays the caller's. False for a slot out of
    // range or a negative fd.
    bool Start(int slot, int fd, int port, std::shared_ptr<evpp::Any> ctx);

    // Any thread, the handler too: slot receives nothing more. From another
    // thread it returns once the server thread has let go of the socket (a
    // datagram being handled is finished first), so the caller may then
    // close or reuse it. Do not call it while holding a lock that the
    // handler takes.
    void Stop(int slot);

    // Ends the server's thread and waits for it (unless called on it). No
    // datagram is handled afterwards, also when the handler itself quits.
    void Quit();

    // Server's thread, inside the handler: the address the datagram being
    // handled came from.
    const struct sockaddr_storage& remote_addr() const { return remote_; }

private:
    struct Slot {
        int fd = -1;
        int port = 0;
        std::shared_ptr<evpp::Any> ctx;
        std::unique_ptr<detail::EventWatcher> watcher;
        uint64_t generation = 0;
    };

    void StartInLoop(int slot, int fd, int port, std::shared_ptr<evpp::Any> ctx);
    void StopInLoop(int slot);
    void OnReadable(int slot);
    bool ValidSlot(int slot) const { return slot >= 0 && static_cast<size_t>(slot) < slots_.size(); }

    MessageHandler handler_;
    // Sized by Init, then only the server's thread changes the entries (or
    // the caller once the thread has ended).
    std::vector<Slot> slots_;
    std::unique_ptr<unsigned char[]> datagram_;
    struct sockaddr_storage remote_ = {};
    std::unique_ptr<EventLoopThread> thread_;
    std::shared_ptr<detail::LoopCore> core_;
    std::atomic<bool> quit_{false};
};

} // namespace udp
} // namespace evpp
