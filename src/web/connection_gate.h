#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "log_budget.h"

// The web server's connections, at most a few per client address. The
// server hands each connection to one of its workers, which then waits for
// the request; clients that send nothing, or a head or a body a byte at a
// time, would each hold a worker that long, and one address opening enough
// of them would leave none for anyone else. A browser opens six or so.
//
// The server tells its workers' hook nothing of the peer before a request
// has been read, so the gate looks at the process's own sockets: the
// connected ones of the server's port, by peer address. Each is let in
// while its address has fewer than kPerAddress let in; any other is shut
// down at once, whether a worker holds it already or it still waits for
// one, so that it costs a worker no time. Any thread.
class ConnectionGate {
public:
    static constexpr int kPerAddress = 8;

    // The port whose connections are counted; set before the server starts.
    void watch(int port);
    // A worker has taken a connection: the port's sockets not seen before
    // are let in, or shut down when their address has its fill.
    void connection_taken();

private:
    struct Seen {
        std::string address; // the peer's; empty: not a connection of the port
        bool let_in = false;
    };

    // Looks over the sockets once; one thread at a time (looking_).
    void look();

    std::mutex lock_;
    std::condition_variable looked_;
    bool looking_ = false;
    uint64_t begun_ = 0; // looks begun
    uint64_t done_ = 0;  // the last look ended
    // Used by the one looking.
    int port_ = 0;
    std::unordered_map<ino_t, Seen> seen_; // every socket by inode, as last looked at
    LogBudget refusals_{"web server: refused connections"};
};
