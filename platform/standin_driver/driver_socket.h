#pragma once

// A stand-in library that plays the outside world (a closed receiver library
// with its senders, a casting library with another box) is driven by tests:
// in the same process through its driver calls, and from outside the program
// through a unix stream socket under the root that takes the same requests.
//
// A request and its reply are frames of a 4-byte little-endian length and a
// body. A request body is one text line (the command and its words, ended by
// "\n") followed by any binary payload; the reply is text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Largest request taken (a whole encoded frame and its line).
constexpr size_t kDriverMaxRequest = 4 * 1024 * 1024;

struct DriverRequest {
    std::string line;         // the command line without its "\n"
    std::string_view payload; // the bytes after it
};

// Serves one client at a time on its own thread until stopped.
class DriverSocket {
public:
    using Handler = std::function<std::string(const DriverRequest& request)>;

    DriverSocket() = default;
    ~DriverSocket();
    DriverSocket(const DriverSocket&) = delete;
    DriverSocket& operator=(const DriverSocket&) = delete;

    // Listens at `path` (an old socket file there is replaced, mode 0600).
    // 0, or -1 when the socket cannot be made.
    int start(const std::string& path, Handler handler);
    // Ends the thread and removes the socket file. Not from the handler.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void serve();
    void serve_client(int client);

    Handler handler_;
    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// The client side, for tests and tools: sends one request and returns the
// reply; false when the socket cannot be reached or the link breaks.
bool driver_request(const std::string& path, const std::string& line, std::string_view payload, std::string* reply);
