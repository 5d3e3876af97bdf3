#pragma once

#include <functional>
#include <memory>

namespace evpp {

class Buffer;
class TCPConn;

using TCPConnPtr = std::shared_ptr<TCPConn>;
// Called on the loop thread when a connection comes up and when it goes
// down (conn->IsConnected() tells which).
using ConnectionCallback = std::function<void(const TCPConnPtr&)>;
// Called on the loop thread when bytes arrived; the buffer holds everything
// not yet taken off it.
using MessageCallback = std::function<void(const TCPConnPtr&, Buffer*)>;

} // namespace evpp
