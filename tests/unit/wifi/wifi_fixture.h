#pragma once

// A root with the box's hostapd.conf and a fake iw first in PATH that prints
// a scan text (or hangs), for the Wi-Fi scan tests.

#include <stdlib.h>

#include <string>

#include "common/search_path.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"

class WifiFixture {
public:
    explicit WifiFixture(const std::string& own_ssid = "Box_0A1B2C")
        : root_("BOX_ROOT", dir_.path("root")),
          path_("PATH", search_path_after(dir_.path("bin")))
    {
        dir_.write("root/params/conf/etc/hostapd.conf",
                   "interface=wlan0\nssid=" + own_ssid + "\nchannel=36\nwpa_passphrase=12345678\n");
        scan("");
    }

    bool made() const { return dir_.made(); }

    // The next "iw dev <interface> scan" prints this text and ends.
    void scan(const std::string& text)
    {
        dir_.write("scan.txt", text);
        dir_.write("bin/iw", "#!/bin/sh\necho \"$*\" >> '" + dir_.path("iw.args") + "'\ncat '" + dir_.path("scan.txt") + "'\n",
                   0755);
    }
    // The next scan prints this text and then never ends.
    void hanging_scan(const std::string& text)
    {
        dir_.write("scan.txt", text);
        dir_.write("bin/iw", "#!/bin/sh\ncat '" + dir_.path("scan.txt") + "'\nexec sleep 60\n", 0755);
    }
    // The argument lines iw was run with.
    std::string iw_args() const { return dir_.read("iw.args"); }

private:
    TempDir dir_;
    ScopedEnv root_;
    ScopedEnv path_;
};

// One network of a scan as iw prints it.
inline std::string bss(const std::string& mac, int freq, const std::string& signal, const std::string& ssid)
{
    std::string block = "BSS " + mac + "(on sta0)\n\tlast seen: 1210.536s [boottime]\n";
    if (freq > 0) block += "\tfreq: " + std::to_string(freq) + "\n";
    block += "\tbeacon interval: 100 TUs\n\tcapability: ESS Privacy (0x0011)\n";
    if (!signal.empty()) block += "\tsignal: " + signal + " dBm\n";
    block += "\tlast seen: 20 ms ago\n\tSSID: " + ssid + "\n";
    return block;
}

inline std::string fixture_text(const char* name)
{
    return TempDir::read_file(source_dir() +
                              "/tests/unit/wifi/fixtures/" + name);
}
