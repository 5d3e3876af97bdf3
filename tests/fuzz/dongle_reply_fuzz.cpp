// Fuzz target: the pairing exchange with a casting dongle, the dongle's
// replies coming from the input. The input is a list of replies, each a
// 2-byte big-endian length and its bytes; they wait on the far end of a
// datagram socket pair standing in for the hidraw device, which then reports
// end of file. The box's files lie under an empty root. The exchange's
// one-second pauses after a failed read are skipped here, so that a run
// takes microseconds instead of seconds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/temp_dir.h"
#include "hotplug/dongle_pairing.h"
#include "log/Logging.h"

extern "C" unsigned int sleep(unsigned int) { return 0; }

namespace {

constexpr size_t kMostReplies = 16;
// Longer than a read takes, so that cut replies are reached too.
constexpr size_t kLongestReply = 1500;

void drop_log(const char*, size_t) {}

void set_up()
{
    static bool done = [] {
        // Removed with everything the box wrote in it when the process ends.
        static TempDir root;
        if (!root.made()) abort();
        setenv("BOX_ROOT", root.path().c_str(), 1);
        Logger::setOutput(drop_log);
        return true;
    }();
    (void)done;
}

bool is_reply(const std::vector<uint8_t>& reply, uint8_t command)
{
    const uint8_t head[5] = {0xAA, 0xBB, 0xCC, 0xDD, 0x03};
    if (reply.size() < 16) return false;
    for (size_t i = 0; i < 5; ++i)
        if (reply[i] != head[i]) return false;
    return reply[15] == command;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_up();
    std::vector<std::vector<uint8_t>> replies;
    for (size_t at = 0; at + 2 <= size && replies.size() < kMostReplies;) {
        size_t length = (size_t{data[at]} << 8 | data[at + 1]) % (kLongestReply + 1);
        at += 2;
        if (length > size - at) length = size - at;
        replies.emplace_back(data + at, data + at + length);
        at += length;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) abort();
    for (const std::vector<uint8_t>& reply : replies)
        if (send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) abort();
    shutdown(fds[1], SHUT_WR);
    const int result = do_hid_pairing(fds[0]);
    // Paired only when the dongle accepted the request and then the network
    // data, in that order.
    if (result == 0) {
        size_t accepted = 0;
        while (accepted < replies.size() && !is_reply(replies[accepted], kPairAccepted)) ++accepted;
        size_t joined = accepted + 1;
        while (joined < replies.size() && !is_reply(replies[joined], kPairNetworkAccepted)) ++joined;
        if (joined >= replies.size()) abort();
    } else if (result != -1) {
        abort();
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
