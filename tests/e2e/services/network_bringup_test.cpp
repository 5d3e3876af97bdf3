// Network bring-up at start: the access point's name reconciled across its
// files, hostapd, and the wired or Wi-Fi station uplink, as the settings say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_harness.h"

using namespace e2e;
using Lines = std::vector<std::string>;

namespace {

// wlan0 with a known MAC and an address (so the box need not wait for it),
// eth0 and sta0.
const char* kWlan0 = "wlan0,mac=02:00:00:0a:1b:2c,ip=192.168.118.1/24";

class NetworkBringup : public ::testing::Test {
protected:
    // The command lines of start-up's network bring-up, in order: those run
    // before the pid file was written, without the sibling program.
    static Lines bringup_lines(const TestRoot& root, const BoxProcess& box)
    {
        EXPECT_TRUE(wait_until([&] { return root.exists("/tmp/VKT305.pid") && box.running(); }, 30s))
            << box.output();
        Lines lines;
        for (const std::string& line : root.commands())
            if (line != "ZD310K_rk3566") lines.push_back(line);
        return lines;
    }
    static std::string kv(const std::string& text, const std::string& key)
    {
        size_t at = ("\n" + text).find("\n" + key + "=");
        if (at == std::string::npos) return "(none)";
        size_t start = at + key.size() + 1;
        return text.substr(start, text.find('\n', start) - start);
    }
};

TEST_F(NetworkBringup, AccessPointAndWiredUplinkByDhcp)
{
    TestRoot root;
    root.set_setting("wifi_ap", "wifi_on", "1");
    root.set_setting("mpp", "odm_name", "KAVRO");
    root.write("/params/conf/etc/hostapd.conf", "interface=wlan0\nssid=Meeting Room #2\nchannel=36\n");
    BoxProcess box(root, {{kWlan0, "eth0,ip=10.0.0.2/24", "sta0"}});
    Lines lines = bringup_lines(root, box);

    const std::string name = "KAVRO_0A1B2C";
    EXPECT_EQ(kv(root.read("/params/conf/mpp.ini"), "ssid"), name);
    EXPECT_EQ(root.read("/params/conf/etc/hostapd.conf"), "interface=wlan0\nssid=" + name + "\nchannel=36\n");
    EXPECT_EQ(kv(root.read("/params/conf/etc/p2p_supplicant.conf"), "device_name"), name);
    // Miracast is off: the station's file is left alone.
    EXPECT_EQ(root.read("/params/conf/etc/wpa_supplicant.conf"), root.read("/params/conf_def/etc/wpa_supplicant.conf"));

    EXPECT_EQ(lines, (Lines{"killall hostapd", "hostapd " + root.path("/params/conf/etc/hostapd.conf") + " -B",
                            "aS40eth-mac", "ifconfig eth0 up", "killall dhcpcd", "ip address flush eth0",
                            "aS41dhcpcd start " + root.path("/params/conf/etc/dhcpcd-eth0.conf")}));
}

// An mpp.ini without wifi_on: the access point is off, as it is stored off,
// and hostapd is not started (wlan0 is there, the box would not wait).
TEST_F(NetworkBringup, NoStoredAccessPointSwitchStartsNoAccessPoint)
{
    TestRoot root;
    std::string mpp = root.read("/params/conf/mpp.ini");
    const size_t at = mpp.find("\nwifi_on=");
    ASSERT_NE(at, std::string::npos);
    mpp.erase(at + 1, mpp.find('\n', at + 1) - at);
    root.write("/params/conf/mpp.ini", mpp);
    BoxProcess box(root, {{kWlan0, "eth0,ip=10.0.0.2/24", "sta0"}});
    Lines lines = bringup_lines(root, box);

    EXPECT_EQ(lines, (Lines{"aS40eth-mac", "ifconfig eth0 up", "killall dhcpcd", "ip address flush eth0",
                            "aS41dhcpcd start " + root.path("/params/conf/etc/dhcpcd-eth0.conf")}));
}

TEST_F(NetworkBringup, WiredStaticWithMiracastKeepsTheStationAssociated)
{
    TestRoot root;
    root.set_setting("wired", "wired_use_dhcp", "0");
    root.set_setting("mpp", "miracast_on", "1");
    root.set_setting("mpp", "miracast_type", "2");
    // The names differ (empty in the settings): every file gets the default name.
    root.write("/params/conf/etc/hostapd.conf", "ssid=Old\n");
    BoxProcess box(root, {{kWlan0, "eth0,ip=10.0.0.2/24", "sta0"}});
    Lines lines = bringup_lines(root, box);

    EXPECT_EQ(kv(root.read("/params/conf/mpp.ini"), "ssid"), "_0A1B2C");
    EXPECT_EQ(root.read("/params/conf/etc/hostapd.conf"), "ssid=_0A1B2C\n");
    EXPECT_EQ(kv(root.read("/params/conf/etc/wpa_supplicant.conf"), "ssid"), "\"_0A1B2C\"");

    const std::string wpa = "wpa_supplicant -B -i sta0 -c " + root.path("/params/conf/etc/wpa_supplicant.conf");
    EXPECT_EQ(lines, (Lines{"aS40eth-mac", "ifconfig eth0 up", "ifconfig sta0 up", "killall wpa_supplicant",
                            "killall dhcpcd", "ip address flush eth0", wpa,
                            "aS41dhcpcd start " + root.path("/params/conf/etc/dhcpcd-static.conf")}));
}

TEST_F(NetworkBringup, StationUplinkWithAndWithoutKey)
{
    struct Case {
        const char* psk_on;
        const char* conf;
    } cases[] = {{"1", "/params/conf/etc/wpa_supplicant.conf"}, {"0", "/params/conf/etc/wpa_supplicant-nopsk.conf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        TestRoot root;
        root.set_setting("wired", "wired_on", "0");
        root.set_setting("wifi_sta", "psk_on", c.psk_on);
        BoxProcess box(root, {{"sta0,ip=192.168.50.3/24"}});
        Lines lines = bringup_lines(root, box);
        EXPECT_EQ(lines, (Lines{"ifconfig sta0 up", "killall wpa_supplicant", "killall dhcpcd",
                                "ip address flush sta0", "wpa_supplicant -B -i sta0 -c " + root.path(c.conf),
                                "aS41dhcpcd start " + root.path("/params/conf/etc/dhcpcd-sta0.conf")}));
    }
}

TEST_F(NetworkBringup, RestartWithoutRebootLeavesTheNetworkAlone)
{
    TestRoot root;
    root.set_setting("wifi_ap", "wifi_on", "1");
    root.write("/tmp/VKT305.pid", "4242\n");
    BoxProcess box(root, {{kWlan0, "eth0,ip=10.0.0.2/24"}});
    ASSERT_TRUE(wait_until([&] { return root.read("/tmp/VKT305.pid") == std::to_string(box.own_pid()) + "\n"; }, 30s))
        << box.output();
    EXPECT_EQ(bringup_lines(root, box), Lines{});
}

} // namespace
