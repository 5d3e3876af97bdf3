#include "services/access_point.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "log/Logging.h"
#include "main.h"
#include "netutil/netutil.h"

namespace {

constexpr const char* kApInfo = "/proc/net/rtl88x2cu/sta0/ap_info";
constexpr int kPinLength = 4;

std::string mpp_ini() { return box_path(kMppIni); }

// Runs a program with its arguments, no shell; its wait status.
int run_argv(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return run_program_lines(argv.data(), [](const char*) {});
}

int start_forward(const char* uplink, const char* gateway)
{
    if (!gateway || isValidIPv4(gateway) != 0) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    run_argv({"route", "add", gateway, "dev", uplink});
    run_argv({"iptables", "-F"});
    usleep(500 * 1000);
    run_argv({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", uplink, "-j", "MASQUERADE"});
    // A multishow receiver of the unicast kind runs its access point on its own network.
    bool own_net = ctx && is_multishow_receiver(*ctx) && ctx->multishow_type.load() == 1;
    const char* clients = own_net ? "192.168.120.1/24" : "192.168.118.1/24";
    return run_argv({"iptables", "-A", "FORWARD", "-p", "tcp", "-s", clients, "-d", gateway, "-j", "ACCEPT"});
}

} // namespace

void update_pincode()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return;
    const std::string ini = mpp_ini();
    bool on = ini_getl("mpp", "pin_code_on", 0, ini.c_str()) != 0;
    ctx->pin_code_on = on ? 1 : 0;
    if (!on) return;

    char previous[512] = {};
    ini_gets("mpp", "pin_code", "", previous, sizeof(previous), ini.c_str());
    char pin[kPinLength + 1] = {};
    for (int draw = 0; draw < 5; ++draw) {
        generate_pincode(pin, kPinLength);
        if (strncmp(pin, previous, kPinLength) != 0) break;
    }
    ini_puts("mpp", "pin_code", pin, ini.c_str());
    snprintf(ctx->pin_code, sizeof(ctx->pin_code), "%s", pin);
}

std::string get_default_ssid(char* out)
{
    char odm[512] = {};
    ini_gets("mpp", "odm_name", "", odm, sizeof(odm), mpp_ini().c_str());
    char mac[13] = {};
    bool found = false;
    for (int attempt = 0; attempt < 5 && !found; ++attempt) {
        found = get_mac_addr1("wlan0", mac) == 0 && strlen(mac) == 12;
        if (!found) {
            LOG_DEBUG << "======get_mac_addr1 failed... ";
            sleep(1);
        }
    }
    if (out && found) memcpy(out, mac + 6, 6);
    return std::string(odm) + "_" + (found ? std::string(mac + 6) : "123456");
}

int get_ap_ch()
{
    FILE* fp = fopen(box_path(kApInfo).c_str(), "re");
    if (!fp) {
        LOG_DEBUG << " Could not open pipe.";
        return -1;
    }
    char line[1024];
    int channel = 0;
    while (channel <= 0 && fgets(line, sizeof(line), fp)) {
        char value[8] = {};
        if (sscanf(line, "cur_channel=%7[^,]", value) != 1) continue;
        long parsed = strtol(value, nullptr, 10);
        if (parsed > 0) {
            channel = static_cast<int>(parsed);
        } else {
            LOG_DEBUG << "===>ap_info: cur_channel err " << value;
        }
    }
    fclose(fp);
    return channel;
}

int start_ap2eth0_forward(const char* gateway) { return start_forward("eth0", gateway); }

int start_ap2sta0_forward(const char* gateway) { return start_forward("sta0", gateway); }
