#pragma once

// The message server's record of a sender's connection, looked up on the
// server's loop by the sender's whole address ("ip:port"): senders bound to
// different local addresses may well be given the same port.

#include <memory>
#include <string>

#include "common/run_on_loop.h"
#include "msgsrv/msg_server.h"

// The record of the connection from `peer`, or empty when it has none.
inline std::shared_ptr<CConnInfo> record_from(evpp::EventLoop* loop, const MsgServer& server, const std::string& peer)
{
    return run_on_loop(loop, [&] {
        for (const auto& [conn, info] : server.conn_map())
            if (conn->remote_addr() == peer) return info;
        return std::shared_ptr<CConnInfo>();
    });
}
