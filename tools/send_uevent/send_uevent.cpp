// send_uevent: sends one uevent text to the box running under a root
// folder, through the socket run/uevent there. The text is the event's
// first line, "<action>@<device path>", followed by its KEY=VALUE pairs,
// each ended by a NUL byte as the kernel sends them.
//
//   send_uevent [-r ROOT] ACTION@DEVPATH [KEY=VALUE ...]
//
// ROOT defaults to $BOX_ROOT. Example, after writing "connected" into the
// root's sys/class/drm/card0-HDMI-A-1/status:
//   send_uevent -r run-root change@/devices/platform/display-subsystem/drm/card0
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boxroot/root_socket.h"

namespace {

constexpr size_t kUeventMaxSize = 2048;

int usage()
{
    fprintf(stderr, "usage: send_uevent [-r ROOT] ACTION@DEVPATH [KEY=VALUE ...]\n"
                    "Sends the event to the box running under ROOT (default: $BOX_ROOT).\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root = getenv("BOX_ROOT") ? getenv("BOX_ROOT") : "";
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-r") == 0) {
        root = argv[2];
        first = 3;
    }
    if (first >= argc || root.empty() || !strchr(argv[first], '@')) return usage();

    std::string text;
    for (int i = first; i < argc; ++i) text.append(argv[i]).push_back('\0');
    if (text.size() > kUeventMaxSize) {
        fprintf(stderr, "send_uevent: the event has %zu bytes, more than the %zu a uevent holds\n", text.size(),
                kUeventMaxSize);
        return 1;
    }

    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (send_root_datagram(root, "/run/uevent", text.data(), text.size()) != 0) {
        fprintf(stderr, "send_uevent: %s/run/uevent: %s (is the box running under this root?)\n", root.c_str(),
                strerror(errno));
        return 1;
    }
    return 0;
}
