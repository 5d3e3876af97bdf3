/*
 * Asks the kernel, over a NETLINK_ROUTE socket, which route it would take to an IPv4 peer and
 * which local address that route would use. ip_route_get resolves the destination, opens a
 * NetlinkSocket for the one call and sends an RTM_GETROUTE query. It takes the preferred source
 * from the reply; when the kernel names none, it dumps the IPv4 addresses and takes the first one
 * on the route's output interface. Every message goes through netlink_send and netlink_recv, and
 * walk bounds each message read from a reply.
 */
#include "protocol/ip_route.h"

#include "protocol/sockpair.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Large enough for a whole datagram of an address dump.
constexpr size_t kReplySize = 16384;

struct route_request_t {
    nlmsghdr header;
    rtmsg route;
    // Room for exactly one RTA_DST attribute carrying an IPv4 address, placed after the rtmsg.
    char attributes[RTA_SPACE(sizeof(in_addr))];
};

struct address_request_t {
    nlmsghdr header;
    ifaddrmsg address;
};

// What the route query found.
struct route_t {
    int oif = 0;
    bool has_source = false;
    in_addr source = {};
};

class NetlinkSocket {
public:
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. Binding with nl_pid
    // left at zero lets the kernel assign the port id. A failed bind closes the socket and leaves
    // fd_ at -1, which callers test.
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        sockaddr_nl local = {};
        local.nl_family = AF_NETLINK;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NetlinkSocket()
    {
        if (fd_ >= 0) close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Calls visit(message) for each whole message of a reply; stops at the end
// of the data, at a message that is too short or runs past it, or when visit
// returns false.
template <typename Visit>
void walk(const char* data, int length, Visit visit)
{
    int left = length;
    // Example: 40 bytes holding one message of length 30 give a step of 32, because NLMSG_ALIGN
    // rounds up to 4. left becomes 8, fewer than a header, so the walk ends.
    for (auto* message = reinterpret_cast<const nlmsghdr*>(data); left >= static_cast<int>(sizeof(nlmsghdr));) {
        // A length below the header size would make the step too short to advance properly. A
        // length past the data marks a cut message.
        if (message->nlmsg_len < sizeof(nlmsghdr) || static_cast<int>(message->nlmsg_len) > left) return;
        if (!visit(message)) return;
        int step = static_cast<int>(NLMSG_ALIGN(message->nlmsg_len));
        left -= step;
        message = reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(message) + step);
    }
}

int query_route(int fd, in_addr destination, route_t* route)
{
    route_request_t request = {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(sizeof(in_addr));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    // A 32-bit destination prefix asks for the route of this one host. Without NLM_F_DUMP the
    // kernel answers with a single route message.
    request.route.rtm_dst_len = 32;
    request.route.rtm_table = RT_TABLE_MAIN;
    auto* attribute = reinterpret_cast<rtattr*>(request.attributes);
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(sizeof(in_addr));
    memcpy(RTA_DATA(attribute), &destination, sizeof(in_addr));
    if (netlink_send(fd, &request, request.header.nlmsg_len) < 0) return -1;

    // Per-thread static storage keeps 16 KiB off the stack; the same buffer is reused on every
    // call made in that thread.
    static thread_local char reply[kReplySize];
    int length = netlink_recv(fd, reply, sizeof(reply));
    if (length < 0) return -1;
    int result = -1;
    // Only the first message is examined, because every path returns false. The result becomes 0
    // only when an RTA_OIF attribute was present; a preferred source alone leaves it at -1.
    walk(reply, length, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE) return false; // an error reply
        auto* body = static_cast<const rtmsg*>(NLMSG_DATA(message));
        int attributes_length = static_cast<int>(RTM_PAYLOAD(message));
        for (auto* a = RTM_RTA(body); RTA_OK(a, attributes_length); a = RTA_NEXT(a, attributes_length)) {
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                memcpy(&route->oif, RTA_DATA(a), sizeof(int));
                result = 0;
            } else if (a->rta_type == RTA_PREFSRC && RTA_PAYLOAD(a) >= sizeof(in_addr)) {
                memcpy(&route->source, RTA_DATA(a), sizeof(in_addr));
                route->has_source = true;
            }
        }
        return false;
    });
    return result;
}

// The first IPv4 address of interface `oif`.
int first_address(int fd, int oif, in_addr* found)
{
    address_request_t request = {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_ROOT asks for every address of the family. The answer may span several datagrams and
    // ends with NLMSG_DONE.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
    request.header.nlmsg_seq = 2;
    request.address.ifa_family = AF_INET;
    if (netlink_send(fd, &request, request.header.nlmsg_len) < 0) return -1;

    static thread_local char reply[kReplySize];
    bool done = false, failed = false, have = false;
    // Reading goes on to the end of the dump even after a match; once have is set, later messages
    // are skipped. An error message, or a read of zero or fewer bytes, ends the search with -1.
    while (!done && !failed) {
        int length = netlink_recv(fd, reply, sizeof(reply));
        if (length <= 0) return -1;
        walk(reply, length, [&](const nlmsghdr* message) {
            if (message->nlmsg_type == NLMSG_DONE) done = true;
            if (message->nlmsg_type == NLMSG_ERROR) failed = true;
            if (done || failed) return false;
            if (message->nlmsg_type != RTM_NEWADDR || have) return true;
            auto* body = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
            if (body->ifa_family != AF_INET || static_cast<int>(body->ifa_index) != oif) return true;
            int attributes_length = static_cast<int>(IFA_PAYLOAD(message));
            for (auto* a = IFA_RTA(body); RTA_OK(a, attributes_length); a = RTA_NEXT(a, attributes_length)) {
                if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= sizeof(in_addr)) {
                    memcpy(found, RTA_DATA(a), sizeof(in_addr));
                    have = true;
                    break;
                }
            }
            return true;
        });
    }
    return have && !failed ? 0 : -1;
}

} // namespace

int ip_route_get(const char* destination, char* local_ip)
{
    sockaddr_storage addr;
    socklen_t len;
    if (socket_addr_from(destination, &addr, &len) != 0) return -1;
    in_addr target = reinterpret_cast<sockaddr_in*>(&addr)->sin_addr;

    NetlinkSocket netlink;
    if (netlink.fd() < 0) return -errno;
    route_t route;
    if (query_route(netlink.fd(), target, &route) != 0) return -1;
    // The kernel names the source it would choose when it has one; an
    // interface can hold addresses of several subnets.
    in_addr source = route.source;
    if (!route.has_source && first_address(netlink.fd(), route.oif, &source) != 0) return -1;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &source, text, sizeof(text))) return -1;
    // The text and its terminator (at most INET_ADDRSTRLEN bytes) are copied only after every step
    // has succeeded, so local_ip is untouched on failure.
    memcpy(local_ip, text, strlen(text) + 1);
    return 0;
}

int ip_local()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    freeifaddrs(list);
    return 0;
}

int netlink_send(int socket, const void* data, size_t bytes)
{
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    // A destination with nl_pid zero addresses the kernel.
    ssize_t sent = sendto(socket, data, bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int netlink_recv(int socket, void* buffer, size_t bytes)
{
    sockaddr_nl from = {};
    iovec vec = {buffer, bytes};
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    ssize_t got;
    do {
        got = recvmsg(socket, &msg, 0);
    } while (got < 0 && errno == EINTR);
    // MSG_TRUNC means the datagram was longer than the buffer and its tail is lost, so the message
    // is refused rather than parsed in part. Reads interrupted by a signal were retried above.
    if (got < 0 || (msg.msg_flags & MSG_TRUNC)) return -1;
    return static_cast<int>(got);
}
