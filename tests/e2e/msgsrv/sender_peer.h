#pragma once

// The test sender (tools/msg_sender) run as a peer inside a box's network
// namespace, and what it printed.

#include <sstream>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "config/ini.h"

namespace e2e {

// Sets the box's settings, starts it and waits until it listens for
// senders (default port 10000).
inline bool wait_listening(const BoxProcess& box, int port = 10000)
{
    return wait_until([&] { return box.listening(port); }, std::chrono::seconds(60));
}

inline std::vector<std::string> sender_command(const BoxProcess& box, std::vector<std::string> args)
{
    args.insert(args.begin(), MSG_SENDER);
    return box.in_network(args);
}

inline ProgramRun run_sender(const BoxProcess& box, std::vector<std::string> args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    return run_program(sender_command(box, std::move(args)), timeout);
}

// The connection code the box drew at start and keeps in its settings
// (empty when it has none).
inline std::string box_code(const TestRoot& root)
{
    char code[16] = {};
    ini_gets("mpp", "pin_code", "", code, sizeof code, root.path("/params/conf/mpp.ini").c_str());
    return code;
}

// The hex of every "recv" line, in order.
inline std::vector<std::string> received(const std::string& out)
{
    std::vector<std::string> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("recv ", 0) != 0) continue;
        frames.push_back(line.substr(5, line.find(' ', 5) - 5));
    }
    return frames;
}

} // namespace e2e
