// Interface queries read from the kernel's text files: routes, the
// interface list and the operational state.
#include "netutil/netutil.h"

#include "boxroot/box_root.h"
#include "log/Logging.h"

#include <net/route.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The interface name of a /proc/net/dev line: the text before the colon,
// except that an alias "eth0:1:" keeps its ":1".
std::string dev_line_name(const char* line)
{
    const char* p = line;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    std::string name;
    while (*p && !isspace(static_cast<unsigned char>(*p))) {
        if (*p == ':') {
            const char* digits = p + 1;
            while (isdigit(static_cast<unsigned char>(*digits))) digits++;
            if (digits > p + 1 && *digits == ':') name.append(p, digits);
            break;
        }
        name += *p++;
    }
    return name;
}

} // namespace

int GetIPV4Gateway(const char* interface, char* gateway, int size, unsigned int* raw)
{
    if (!interface || !gateway || size <= 0) return -1;
    FILE* file = fopen(box_path("/proc/net/route").c_str(), "re");
    if (!file) return -1;
    int result = -1;
    char line[256];
    while (fgets(line, sizeof(line), file)) {
        char name[64];
        unsigned int destination, via, flags, mask;
        // The heading line does not scan and is skipped like any other.
        if (sscanf(line, "%63s %x %x %x %*x %*x %*x %x", name, &destination, &via, &flags, &mask) != 5) continue;
        if (strcmp(name, interface) != 0 || !(flags & RTF_GATEWAY)) continue;
        // The kernel writes the address in memory order: lowest byte first.
        char text[16];
        snprintf(text, sizeof(text), "%u.%u.%u.%u", via & 0xff, (via >> 8) & 0xff, (via >> 16) & 0xff, via >> 24);
        if (static_cast<int>(strlen(text)) >= size) break;
        strcpy(gateway, text);
        if (raw) *raw = via;
        result = 0;
        break;
    }
    fclose(file);
    return result;
}

int interface_up_chk(const char* interface)
{
    if (!interface) return -1;
    std::string path = box_path("/sys/class/net/") + interface + "/operstate";
    FILE* file = fopen(path.c_str(), "re");
    if (!file) return -1;
    char state[32] = "";
    int scanned = fscanf(file, "%31s", state);
    fclose(file);
    if (scanned != 1) return -1;
    LOG_INFO.format("=====>interface %s is %s!!!", interface, state);
    if (strcmp(state, "up") == 0) return 1;
    if (strcmp(state, "down") == 0) return 0;
    return -1;
}

int InterfaceChk(const char* interface)
{
    if (!interface) return -1;
    std::string path = box_path("/proc/net/dev");
    FILE* file = fopen(path.c_str(), "re");
    if (!file) {
        LOG_WARN.format("Warning: cannot open %s (%s). Limited output.", path.c_str(), strerror(errno));
        return -1;
    }
    int result = -1;
    char line[512];
    // Two heading lines come first.
    for (int line_number = 0; fgets(line, sizeof(line), file); line_number++) {
        if (line_number < 2) continue;
        if (dev_line_name(line) == interface) {
            result = 0;
            break;
        }
    }
    fclose(file);
    return result;
}
