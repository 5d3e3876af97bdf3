// The web server's gate on connections per address, over real sockets of
// this process: a listening one and the connections it accepted from
// several loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "web/connection_gate.h"

namespace {

sockaddr_in ipv4(const char* ip, int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// A listening socket on 127.0.0.1 and the connections it accepted.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = ipv4("127.0.0.1", 0);
        socklen_t size = sizeof(any);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&any), size) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &size) != 0)
            return;
        port_ = ntohs(any.sin_port);
    }
    ~Listener()
    {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // A connection from `from`: the index of the accepted end, -1 on failure.
    int connect_from(const char* from)
    {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in own = ipv4(from, 0), to = ipv4("127.0.0.1", port_);
        if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0 ||
            connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            if (client >= 0) close(client);
            return -1;
        }
        fds_.push_back(client);
        fds_.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<int>(fds_.size()) - 1;
    }
    // Whether the accepted end was shut down: its reading ends at once.
    bool shut(int index) const
    {
        char byte;
        return recv(fds_[index], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    void close_accepted(int index)
    {
        close(fds_[index]);
        fds_[index] = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fds_; // client and accepted ends, in turn
};

// Of the connections, those shut down.
int shut_of(const Listener& listener, const std::vector<int>& connections)
{
    int shut = 0;
    for (int index : connections) shut += listener.shut(index);
    return shut;
}

TEST(ConnectionGate, AnAddressHasAFewConnectionsLetInAndAnyFurtherOneShutAtOnce)
{
    Listener web, other;
    ASSERT_GT(web.port(), 0);
    ASSERT_GT(other.port(), 0);
    ConnectionGate gate;
    gate.watch(web.port());

    // Ten from one address, two from another, and ten from the first to
    // another port of the process.
    std::vector<int> first, second, elsewhere;
    for (int i = 0; i < 10; ++i) first.push_back(web.connect_from("127.0.0.2"));
    for (int i = 0; i < 2; ++i) second.push_back(web.connect_from("127.0.0.3"));
    for (int i = 0; i < 10; ++i) elsewhere.push_back(other.connect_from("127.0.0.2"));
    for (const auto& list : {first, second, elsewhere})
        for (int index : list) ASSERT_GE(index, 0);
    gate.connection_taken();
    EXPECT_EQ(shut_of(web, first), 2);
    EXPECT_EQ(shut_of(web, second), 0);
    EXPECT_EQ(shut_of(other, elsewhere), 0);
    // Looked at again: those let in stay so.
    gate.connection_taken();
    EXPECT_EQ(shut_of(web, first), 2);

    // Three of those let in end: three more are let in, the fourth not;
    // those shut before count for nothing.
    int ended = 0;
    for (int index : first)
        if (ended < 3 && !web.shut(index)) {
            web.close_accepted(index);
            ++ended;
        }
    std::vector<int> later;
    for (int i = 0; i < 4; ++i) later.push_back(web.connect_from("127.0.0.2"));
    gate.connection_taken();
    EXPECT_EQ(shut_of(web, later), 1);
    EXPECT_EQ(shut_of(web, second), 0);
}

} // namespace
