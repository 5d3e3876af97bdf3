// send_uevent hands an event text to the socket run/uevent of a root: the
// first line and each KEY=VALUE pair, each ended by a NUL byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/program.h"
#include "common/temp_dir.h"

using namespace std::string_literals;

namespace {

// Stands in for the listener the tool sends to: a datagram Unix socket bound at the given path. If
// socket() or bind() fails, fd_ is left at -1, so ok() returns false and the destructor closes
// nothing.
class UeventSocket {
public:
    explicit UeventSocket(const std::string& path)
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // Copies at most sizeof(sun_path) - 1 bytes, so the zeroed last byte always ends the name;
        // a longer path is bound under a cut-short name.
        memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1));
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // On a failed bind the descriptor is closed right away and fd_ is reset to -1, which keeps
        // the destructor from closing it a second time.
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~UeventSocket()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The next datagram, "" when none came within a few seconds.
    std::string receive() const
    {
        struct pollfd pfd = {fd_, POLLIN, 0};
        // Waits at most 5000 ms. A time-out (0) or an error (-1) gives "".
        if (poll(&pfd, 1, 5000) != 1) return "";
        char buf[4096];
        // A datagram longer than 4096 bytes comes back cut to 4096; an empty datagram or a failed
        // recv gives "".
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, n) : "";
    }

private:
    int fd_ = -1;
};

TEST(SendUevent, SendsTheTextWithItsPairsToTheRoot)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    // An empty file under run, so that run/uevent has a directory to be bound in.
    root.write("run/.keep", "");
    UeventSocket box(root.path("run/uevent"));
    ASSERT_TRUE(box.ok());

    ProgramRun run = run_program({SEND_UEVENT, "-r", root.path(), "add@/devices/usb1/1-1/0003:15A2:BD82.0001/hidraw/hidraw2",
                                  "ACTION=add", "SUBSYSTEM=hidraw"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The ""s literal keeps the embedded NULs. A plain string literal would end at the first NUL
    // and compare only the first line.
    EXPECT_EQ(box.receive(), "add@/devices/usb1/1-1/0003:15A2:BD82.0001/hidraw/hidraw2\0ACTION=add\0SUBSYSTEM=hidraw\0"s);

    // The root from the environment; a trailing slash is fine.
    ScopedEnv env("BOX_ROOT", root.path() + "/");
    // No -r here, so the root is taken from BOX_ROOT.
    run = run_program({SEND_UEVENT, "change@/devices/platform/display-subsystem/drm/card0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(box.receive(), "change@/devices/platform/display-subsystem/drm/card0\0"s);
}

// Exit status 2 is expected for text that is not an event at all (none given, or no '@'). Status 1
// is expected when the event cannot be handed over: "add@/" plus 2100 x's is 2105 bytes, and "no
// box listening" has no socket bound under root/run.
TEST(SendUevent, RefusesWhatIsNotAnEventOrHasNoBox)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"no text", {SEND_UEVENT, "-r", root.path()}, 2},
        {"a text without '@'", {SEND_UEVENT, "-r", root.path(), "hello"}, 2},
        {"too long for a uevent", {SEND_UEVENT, "-r", root.path(), "add@/" + std::string(2100, 'x')}, 1},
        {"no box listening", {SEND_UEVENT, "-r", root.path(), "add@/devices/x"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // BOX_ROOT is emptied for each run, so only the -r argument names the root.
        ScopedEnv no_root("BOX_ROOT", "");
        ProgramRun run = run_program(c.args);
        EXPECT_EQ(run.status, c.status);
        // Every refusal must say something on stderr, whichever status it gives.
        EXPECT_FALSE(run.err.empty());
    }
}

} // namespace
