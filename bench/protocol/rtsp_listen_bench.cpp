// The RTSP server over TCP on loopback: connections accepted (each asks one
// OPTIONS), requests answered on kept connections, and the round trip of
// one request, each against a plain blocking server thread that answers
// the same bytes, whose difference is what the asynchronous sockets and the
// RTSP layer add. Run a build without sanitizers for figures worth comparing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/loopback_peer.h"
#include "protocol/aio_socket.h"
#include "protocol/rtsp_server_listen.h"

namespace {

const std::string kRequest = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";

int on_close(void*) { return 0; }
int on_error(void*, rtsp_server_t*, int) { return 0; }

// The listener on its four workers, as the restreaming server runs it.
class Server {
public:
    Server()
    {
        aio_worker_init(4);
        rtsp_listen_handler_t handler{};
        handler.onclose = on_close;
        handler.onerror = on_error;
        listener_ = rtsp_server_listen("127.0.0.1", 0, &handler, nullptr);
        port_ = listener_ ? rtsp_server_listen_port(listener_) : 0;
    }
    ~Server()
    {
        if (listener_) rtsp_server_unlisten(listener_);
        // Let the listening socket go before the workers stop.
        loopback::wait_until([&] { return loopback::nobody_listens(port_); });
        aio_worker_clean(4);
    }
    int port() const { return port_; }

private:
    rtsp_server_listener_t* listener_ = nullptr;
    int port_ = 0;
};

Server& server()
{
    static Server shared;
    return shared;
}

// Reads one reply (headers only: OPTIONS replies carry no body).
bool read_reply(int fd, std::string& buffer)
{
    buffer.clear();
    char chunk[1024];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool ask(int fd, std::string& buffer)
{
    return loopback::write_all(fd, kRequest) && read_reply(fd, buffer);
}

// The server's reply, for the plain answerers to send the same bytes.
std::string real_reply()
{
    std::string reply;
    int sample = loopback::connect_tcp(server().port());
    ask(sample, reply);
    close(sample);
    return reply;
}

void BM_AcceptAndAnswer(benchmark::State& state)
{
    std::string buffer;
    for (auto _ : state) {
        int fd = loopback::connect_tcp(server().port());
        if (fd < 0 || !ask(fd, buffer)) {
            state.SkipWithError("no reply");
            if (fd >= 0) close(fd);
            break;
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptAndAnswer)->UseRealTime();

void BM_RequestReply(benchmark::State& state)
{
    int fd = loopback::connect_tcp(server().port());
    std::string buffer;
    for (auto _ : state) {
        if (!ask(fd, buffer)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestReply)->UseRealTime();
BENCHMARK(BM_RequestReply)->Threads(4)->UseRealTime();

// The same exchange with a thread that reads the request and writes a
// reply of the same size: the loopback round trip by itself.
void BM_PlainLoopbackRoundTrip(benchmark::State& state)
{
    int listener = loopback::listen_tcp(0);
    int client = loopback::connect_tcp(loopback::local_port(listener));
    int served = accept(listener, nullptr, nullptr);
    const std::string reply = real_reply();
    std::atomic<bool> running{true};
    std::thread answerer([&] {
        std::string buffer;
        while (running && read_reply(served, buffer)) loopback::write_all(served, reply);
    });
    std::string buffer;
    for (auto _ : state) {
        if (!ask(client, buffer)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    running = false;
    shutdown(served, SHUT_RDWR);
    answerer.join();
    close(client);
    close(served);
    close(listener);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoopbackRoundTrip)->UseRealTime();

// The same for a connection each: a thread that accepts, reads the request,
// writes a reply of the real size and closes.
void BM_PlainAcceptAndAnswer(benchmark::State& state)
{
    int listener = loopback::listen_tcp(0);
    const int port = loopback::local_port(listener);
    const std::string reply = real_reply();
    std::atomic<bool> running{true};
    std::thread answerer([&] {
        std::string buffer;
        while (running) {
            int served = accept(listener, nullptr, nullptr);
            if (served < 0) break;
            if (read_reply(served, buffer)) loopback::write_all(served, reply);
            close(served);
        }
    });
    std::string buffer;
    for (auto _ : state) {
        int fd = loopback::connect_tcp(port);
        if (fd < 0 || !ask(fd, buffer)) {
            state.SkipWithError("no reply");
            if (fd >= 0) close(fd);
            break;
        }
        close(fd);
    }
    running = false;
    shutdown(listener, SHUT_RDWR);
    answerer.join();
    close(listener);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAcceptAndAnswer)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
