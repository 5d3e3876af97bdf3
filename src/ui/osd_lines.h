#pragma once

// The information lines of the home screen, built from the settings, the
// access point's file, the interfaces' addresses and the PIN.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CMirrorCtrl;

// What the lines are made of.
struct OsdInputs {
    long wired_on = 1;
    bool eth_link = false;
    std::string eth_ip; // empty: no address
    std::string sta_ip;
    std::string version;
    int32_t windows = 0;
    long wifi_on = 1;
    long multishow_on = 0;
    long multishow_mode = 0;
    long multishow_type = 0;
    std::string ssid;
    std::string passphrase;
    long pwd_show = 1;
    bool pin_on = false;
    std::string pin;
};

struct OsdLine {
    std::string text; // as drawn
    std::string logged; // as written to the log: secrets masked
};

struct OsdLines {
    std::vector<OsdLine> lines;
    // 1 when the first line shows the version because there was no address.
    uint32_t no_address = 0;
};

OsdLines build_osd_lines(const OsdInputs& in);

// Interface queries, replaceable by tests: the address of an interface (1
// when found, text into 16 bytes) and its carrier (1 link).
struct OsdNetwork {
    std::function<int(const char* ifname, char* ip)> card_ip;
    std::function<int(const char* ifname)> link_status;
};
OsdNetwork& osd_network();

// Reads the inputs as the box has them now.
OsdInputs read_osd_inputs(const CMirrorCtrl& ctx);
