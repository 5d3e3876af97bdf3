#include "services/access_point.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "config/kv_config.h"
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
    return ExecArgv(argv.data());
}

// The host route the box last added toward an uplink's gateway.
std::mutex g_route_lock;
std::string g_route_gateway;
std::string g_route_uplink;

// Whether the routing table holds a host route to `gateway` on `uplink`.
bool host_route_exists(const std::string& uplink, const std::string& gateway)
{
    in_addr address;
    if (inet_pton(AF_INET, gateway.c_str(), &address) != 1) return false;
    FILE* fp = fopen(box_path("/proc/net/route").c_str(), "re");
    if (!fp) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), fp)) {
        char iface[32];
        unsigned int destination, via, flags, refcnt, use, metric, mask;
        if (sscanf(line, "%31s %x %x %x %u %u %u %x", iface, &destination, &via, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        found = uplink == iface && destination == address.s_addr && mask == 0xFFFFFFFFu;
    }
    fclose(fp);
    return found;
}

// The gateway reached directly on the uplink; the route toward the last
// gateway goes when the gateway or the uplink changes, and none is added
// twice.
void route_to_gateway(const char* uplink, const char* gateway)
{
    std::lock_guard<std::mutex> guard(g_route_lock);
    bool same = g_route_gateway == gateway && g_route_uplink == uplink;
    if (!same && !g_route_gateway.empty() && host_route_exists(g_route_uplink, g_route_gateway))
        run_argv({"route", "del", g_route_gateway.c_str(), "dev", g_route_uplink.c_str()});
    if (!host_route_exists(uplink, gateway)) run_argv({"route", "add", gateway, "dev", uplink});
    g_route_gateway = gateway;
    g_route_uplink = uplink;
}

int start_forward(const char* uplink, const char* gateway)
{
    if (!gateway || isValidIPv4(gateway) != 0) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    route_to_gateway(uplink, gateway);
    run_argv({"iptables", "-F"});
    usleep(500 * 1000);
    // The box's NAT is one rule toward the uplink: its own earlier rule goes
    // first (for either uplink), and rules that others put in the chain stay.
    for (const char* earlier : {"eth0", "sta0"})
        run_argv({"iptables", "-t", "nat", "-D", "POSTROUTING", "-o", earlier, "-j", "MASQUERADE"});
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
    if (!stored_flag(box_setting::kPinCodeOn, ini.c_str())) {
        ctx->pin_code_on = 0;
        return;
    }

    char previous[512] = {};
    ini_gets("mpp", "pin_code", "", previous, sizeof(previous), ini.c_str());
    char pin[kPinLength + 1] = {};
    for (int draw = 0; draw < 5; ++draw) {
        generate_pincode(pin, kPinLength);
        if (strncmp(pin, previous, kPinLength) != 0) break;
    }
    ini_puts("mpp", "pin_code", pin, ini.c_str());
    snprintf(ctx->pin_code, sizeof(ctx->pin_code), "%s", pin);
    // The flag last: a thread that sees it set reads the whole PIN.
    ctx->pin_code_on = 1;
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

void start_publisher()
{
    ExecCommand("killall vq_publisher");
    usleep(50 * 1000);
    char ssid[512] = {};
    ReadConfig(box_path(kHostapdConf).c_str(), "ssid", ssid, sizeof(ssid));
    std::string command;
    if (ssid[0]) {
        // The name is one argument as it stands, whatever it holds; no shell
        // sees it. The helper puts itself in the background.
        const char* argv[] = {"vq_publisher", ssid, nullptr};
        ExecArgv(argv);
        command = std::string("vq_publisher ") + ssid;
    }
    LOG_DEBUG << "====== " << command;
}

bool reconcile_ap_ssid(std::string& name)
{
    char configured[512] = {};
    ini_gets("wifi_ap", "ssid", "", configured, sizeof(configured), mpp_ini().c_str());
    char in_use[512] = {};
    ReadConfig(box_path(kHostapdConf).c_str(), "ssid", in_use, sizeof(in_use));
    if (strcmp(configured, in_use) == 0) return false;
    name = get_default_ssid(nullptr);
    ini_puts("wifi_ap", "ssid", name.c_str(), mpp_ini().c_str());
    // hostapd takes the value as it stands: no quotes, nothing cut.
    AddOrAltConfig(box_path(kHostapdConf).c_str(), "ssid", name.c_str());
    return true;
}

void run_hostapd()
{
    ExecCommand(("hostapd " + box_shell_path(kHostapdConf) + " -B>" + box_shell_path("/dev/null")).c_str());
}

void start_dnsmasq(const std::function<int(const std::string& command)>& run)
{
    if (getProcIdByName("dnsmasq") >= 0) {
        LOG_DEBUG << "dnsmasq already running...";
        return;
    }
    LOG_DEBUG << "dnsmasq starting...";
    run(box_shell_path("/etc/init.d/S80dnsmasq") + " start");
}

void start_hostapd()
{
    std::string name;
    reconcile_ap_ssid(name);
    start_publisher();
    ExecCommand("killall hostapd");
    sleep(1);
    run_hostapd();
}
