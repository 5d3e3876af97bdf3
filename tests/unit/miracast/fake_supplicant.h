#pragma once

// The P2P supplicant's control interface for the sink tests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"

// The P2P supplicant's control interface as the sink sees it: a datagram
// socket under the control directory that answers every command, records
// it, and sends event lines to the attached client.
class FakeSupplicant {
public:
    explicit FakeSupplicant(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeSupplicant()
    {
        quit_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }

    bool bound() const { return bound_; }

    void event(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::string line = "<3>" + text;
        sendto(fd_, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&monitor_), monitor_len_);
    }

    bool attached()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return monitor_len_ > 0;
    }

    size_t count(const std::string& command)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), command));
    }

    // From now on `command` is answered with `reply` (no answer at all when
    // empty) instead of the usual one, after `first` (whole datagrams, such
    // as event lines "<3>...") sent to the asking client.
    void script(const std::string& command, std::optional<std::string> reply, std::vector<std::string> first = {})
    {
        std::lock_guard<std::mutex> guard(lock_);
        scripts_[command] = Script{std::move(reply), std::move(first)};
    }

    // Waits for the n-th sending of a command.
    bool wait_for(const std::string& command, size_t n = 1)
    {
        return wait_until([&] { return count(command) >= n; });
    }

    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return commands_;
    }

private:
    void serve()
    {
        while (!quit_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) continue;
            char buf[4096];
            sockaddr_un from = {};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) continue;
            std::string command(buf, static_cast<size_t>(n));
            std::string reply = "OK\n";
            if (command == "PING") reply = "PONG\n";
            if (command == "LIST_NETWORKS") reply = "network id / ssid / bssid / flags\n";
            if (command == "BSS RANGE=ALL MASK=0x2") reply = "";
            std::optional<std::string> answer = reply;
            std::vector<std::string> first;
            {
                std::lock_guard<std::mutex> guard(lock_);
                commands_.push_back(command);
                if (command == "ATTACH") {
                    monitor_ = from;
                    monitor_len_ = from_len;
                }
                if (auto scripted = scripts_.find(command); scripted != scripts_.end()) {
                    answer = scripted->second.reply;
                    first = scripted->second.first;
                }
            }
            for (const std::string& datagram : first)
                sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            if (answer) sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    struct Script {
        std::optional<std::string> reply;
        std::vector<std::string> first;
    };

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> commands_;
    sockaddr_un monitor_ = {};
    socklen_t monitor_len_ = 0;
    std::map<std::string, Script> scripts_;
};

