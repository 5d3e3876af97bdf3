// The access point's four-digit PIN.
#include "netutil/netutil.h"

#include "boxroot/box_root.h"
#include "log/Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int pin_checksum(unsigned long pin)
{
    // Wi-Fi Protected Setup rule: digits weighted 3, 1, 3, 1 ... from the units up.
    unsigned long sum = 0;
    while (pin) {
        sum += 3 * (pin % 10);
        pin /= 10;
        sum += pin % 10;
        pin /= 10;
    }
    return static_cast<int>((10 - sum % 10) % 10);
}

static void seed_from_urandom()
{
    uint64_t seed = 0;
    int fd = open(box_path("/dev/urandom").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, &seed, sizeof(seed)) : -1;
    if (got != static_cast<ssize_t>(sizeof(seed))) {
        LOG_ERROR.format("Could not load seed from /dev/urandom: %s", strerror(got < 0 ? errno : EIO));
        seed = static_cast<uint64_t>(time(nullptr));
    }
    if (fd >= 0) close(fd);
    srand(static_cast<unsigned int>(seed ^ (seed >> 32)));
}

// The PIN is a secret: neither the draws nor the code are printed.
void generate_pincode(char* out, int length)
{
    if (!out || length < 0) return;
    seed_from_urandom();
    int draw;
    do {
        draw = rand() % 10000;
    } while (draw < 1100 || draw % 1000 <= 100);
    int base = draw % 1000;
    char code[12]; // four digits; sized for any int so nothing can be cut
    snprintf(code, sizeof(code), "%d", base * 10 + pin_checksum(base));
    strncpy(out, code, length);
    out[length] = '\0';
}
