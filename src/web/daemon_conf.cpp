/*
 * Reads one key's value from a box daemon file and judges whether a Wi-Fi channel number belongs
 * to a band.
 */
#include "web/daemon_conf.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "boxroot/box_root.h"
#include "config/kv_config.h"

std::string daemon_conf_get(const char* file, const char* key, const char* def)
{
    char value[512] = {};
    // Any result but 1, as for a missing file or key, yields def.
    if (ReadConfig(box_path(file).c_str(), key, value, sizeof(value)) != 1) return def;
    return value;
}

bool channel_fits_band(const std::string& hw_mode, const std::string& channel)
{
    const size_t n = channel.size();
    // Digits only, at most three, so atoi sees no sign or space and cannot overflow; "036" counts
    // as 36.
    if (n == 0 || n > 3 || channel.find_first_not_of("0123456789") != std::string::npos) return false;
    const int number = atoi(channel.c_str());
    if (strcasecmp(hw_mode.c_str(), "b") == 0 || strcasecmp(hw_mode.c_str(), "g") == 0)
        return number >= 1 && number <= 14;
    if (hw_mode.empty() || strcasecmp(hw_mode.c_str(), "a") == 0) {
        // 5 GHz channels are 20 MHz apart, four channel numbers: 36, 40 ...
        // 64; 100 ... 144; 149 ... 165. The numbers between name none.
        auto every_fourth = [number](int first, int last) {
            // 52 gives (52-36)%4 = 0 and is taken; 38 leaves 2 and is refused.
            return number >= first && number <= last && (number - first) % 4 == 0;
        };
        return every_fourth(36, 64) || every_fourth(100, 144) || every_fourth(149, 165);
    }
    return true;
}
