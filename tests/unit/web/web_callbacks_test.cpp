// The box's web callbacks on a root made as for the program: what they store
// in the settings and configuration files and which commands they ask for.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "airplay/airplay.h"
#include "common/child_process.h"
#include "common/media_tools.h"
#include "common/search_path.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "ui/ui.h"
#include "unit/wifi/wifi_fixture.h"
#include "web/vud.h"
#include "web/web_callbacks.h"

namespace {

class WebCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string make_root = source_dir() + "/scripts/make-root " + root_.path();
        ASSERT_EQ(system(make_root.c_str()), 0);
        ctx_ = std::make_shared<CMirrorCtrl>();
        ASSERT_EQ(async_channel_open(&commands_, &command_writer_), 0);
        ctx_->async_efd = command_writer_;
        spMirrorCtrlPtr = ctx_;
    }
    void TearDown() override
    {
        spMirrorCtrlPtr.reset();
        display_hooks() = DisplayHooks{};
        close(commands_);
        close(command_writer_);
    }
    std::string file(const char* absolute) const { return root_.path(absolute + 1); }
    std::string read(const char* absolute) const { return TempDir::read_file(file(absolute)); }
    void set(const char* section, const char* key, const char* value)
    {
        ASSERT_EQ(ini_puts(section, key, value, file("/params/conf/mpp.ini").c_str()), 1);
    }
    std::string get(const char* section, const char* key, const char* absolute = "/params/conf/mpp.ini")
    {
        char text[512] = {};
        ini_gets(section, key, "<absent>", text, sizeof(text), file(absolute).c_str());
        return text;
    }
    // The in-process commands asked for so far, as "id/delay".
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        close(command_writer_);
        ctx_->async_efd = 0;
        AsyncIPCMsg msg;
        while (async_channel_read(commands_, &msg) == 1) out.push_back(std::to_string(msg.id) + "/" + std::to_string(msg.delay));
        async_channel_open(&commands_, &command_writer_);
        ctx_->async_efd = command_writer_;
        return out;
    }

    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    ScopedEnv path_{"PATH", search_path_after(root_.path("bin"))};
    std::shared_ptr<CMirrorCtrl> ctx_;
    int commands_ = -1, command_writer_ = -1;
};

char* text(std::string& s) { return s.data(); }

// Runs `save` in a child whose every file write fails, as on a full disk
// (a file size limit of 0), and gives what it returned.
ChildRun on_a_full_disk(const std::function<std::string()>& save)
{
    return run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
        return save();
    });
}

TEST_F(WebCallbacks, PasswordsAreCheckedAndStoredHashed)
{
    // The factory file holds the password itself.
    root_.write("root/web/passfile", "admin=factory\n");
    std::string admin = "admin", right = "factory", wrong = "factor", longer = "factory1";
    EXPECT_EQ(login_pwd_chk(text(admin), text(right)), 0);
    for (std::string* p : {&wrong, &longer}) EXPECT_EQ(login_pwd_chk(text(admin), text(*p)), -1) << *p;
    for (std::string user : {"ADMIN", "admin1", ""}) EXPECT_EQ(login_pwd_chk(text(user), text(right)), -1) << user;

    std::string old_wrong = "x", fresh = "n3w pass";
    EXPECT_EQ(login_pwd_modify(text(old_wrong), text(fresh)), -1);
    EXPECT_EQ(read("/root/web/passfile"), "admin=factory\n");
    EXPECT_EQ(login_pwd_modify(text(right), text(fresh)), 0);
    std::string stored = get("", "admin", "/root/web/passfile");
    EXPECT_EQ(stored.rfind("$6$", 0), 0u) << stored;
    EXPECT_EQ(read("/root/web/passfile").find("n3w"), std::string::npos);
    EXPECT_EQ(login_pwd_chk(text(admin), text(fresh)), 0);
    EXPECT_EQ(login_pwd_chk(text(admin), text(right)), -1);

    // The controller: the user is the ODM name; none means no controller login.
    root_.write("params/conf/ZXpassfile", "ACME=zx\n");
    std::string acme = "ACME", empty = "", zx = "zx";
    EXPECT_EQ(zxlogin_pwd_chk(text(acme), text(zx)), -1);
    EXPECT_EQ(zxlogin_pwd_chk(text(empty), text(empty)), -1);
    set("mpp", "odm_name", "ACME");
    EXPECT_EQ(zxlogin_pwd_chk(text(acme), text(zx)), 0);
    EXPECT_EQ(zxlogin_pwd_modify(text(zx), text(fresh)), 0);
    EXPECT_EQ(zxlogin_pwd_chk(text(acme), text(fresh)), 0);
    EXPECT_EQ(read("/params/conf/ZXpassfile").find("n3w"), std::string::npos);

    // A password not stored (no file, no key, an empty value) matches
    // nothing: no login, and no change that starts from an empty old one.
    for (const char* content : {"", "OTHER=zx\n", "ACME=\n"}) {
        if (*content) root_.write("params/conf/ZXpassfile", content);
        else std::filesystem::remove(root_.path("params/conf/ZXpassfile"));
        EXPECT_EQ(zxlogin_pwd_chk(text(acme), text(empty)), -1) << content;
        EXPECT_EQ(zxlogin_pwd_modify(text(empty), text(fresh)), -1) << content;
        EXPECT_EQ(zxlogin_pwd_chk(text(acme), text(fresh)), -1) << content;
    }
    std::filesystem::remove(root_.path("root/web/passfile"));
    EXPECT_EQ(login_pwd_chk(text(admin), text(empty)), -1);
    EXPECT_EQ(login_pwd_modify(text(empty), text(fresh)), -1);
    EXPECT_FALSE(TempDir::file_exists(file("/root/web/passfile")));
}

TEST_F(WebCallbacks, WritesRefusedDuringUpdateOrReset)
{
    tagVideoSettings video = {};
    tagWifiApSettings ap = {};
    tagNetworkSettings net = {};
    std::string ssid = "net";
    display_hooks().update_running = [] { return true; };
    EXPECT_EQ(video_set_write(&video), -1);
    EXPECT_EQ(ap_set_write(&ap), -1);
    EXPECT_EQ(net_set_write(&net), -1);
    EXPECT_EQ(wifi_sta_connect(text(ssid), nullptr), -1);
    EXPECT_EQ(ap_ch_optimize(), -1);
    EXPECT_EQ(dev_reboot(), -1);
    EXPECT_EQ(factory_reset(), -1);
    tagVideoSettings read_back = {};
    EXPECT_EQ(video_set_read(&read_back), 0);
    display_hooks().update_running = nullptr;
    ctx_->factory_resetting = 1;
    EXPECT_EQ(dev_reboot(), -1);
    ctx_->factory_resetting = 0;
    EXPECT_EQ(dev_reboot(), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"18/1000"});
}

TEST_F(WebCallbacks, ControlCharactersNeverReachAFile)
{
    std::string hostapd = read("/params/conf/etc/hostapd.conf");
    std::string mpp = read("/params/conf/mpp.ini");
    tagWifiApSettings ap = {};
    ASSERT_EQ(ap_set_read(&ap), 0);
    snprintf(ap.acSsid, sizeof(ap.acSsid), "box\nctrl_interface=/tmp/x");
    EXPECT_EQ(ap_set_write(&ap), -1);
    tagVideoSettings video = {};
    ASSERT_EQ(video_set_read(&video), 0);
    snprintf(video.acOsdColor, sizeof(video.acOsdColor), "red\r\n[wired]");
    EXPECT_EQ(video_set_write(&video), -1);
    tagNetworkSettings net = {};
    ASSERT_EQ(net_set_read(&net), 0);
    snprintf(net.acWiredIp, sizeof(net.acWiredIp), "1.2.3.4\nscript");
    EXPECT_EQ(net_set_write(&net), -1);
    std::string ssid = "x\ny", psk = "";
    EXPECT_EQ(wifi_sta_connect(text(ssid), text(psk)), -1);
    EXPECT_EQ(read("/params/conf/etc/hostapd.conf"), hostapd);
    EXPECT_EQ(read("/params/conf/mpp.ini"), mpp);
    EXPECT_TRUE(sent().empty());
}

TEST_F(WebCallbacks, AccessPointWrites)
{
    tagWifiApSettings ap = {};
    ASSERT_EQ(ap_set_read(&ap), 0);
    // The stored values again: nothing written, nothing asked.
    std::string before = read("/params/conf/etc/hostapd.conf");
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(read("/params/conf/etc/hostapd.conf"), before);
    EXPECT_TRUE(sent().empty());

    // A full-length WPA passphrase is kept whole; a new name renames the
    // Wi-Fi Direct device too; an empty passphrase keeps the stored one.
    std::string psk63(63, 'p');
    snprintf(ap.acPsk, sizeof(ap.acPsk), "%s", psk63.c_str());
    snprintf(ap.acSsid, sizeof(ap.acSsid), "Meeting room");
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(get("", "wpa_passphrase", "/params/conf/etc/hostapd.conf"), psk63);
    EXPECT_EQ(get("", "ssid", "/params/conf/etc/hostapd.conf"), "Meeting room");
    EXPECT_EQ(get("", "device_name", "/params/conf/etc/p2p_supplicant.conf"), "Meeting room");
    EXPECT_EQ(get("wifi_ap", "ssid"), "Meeting room");
    EXPECT_EQ(sent(), std::vector<std::string>{"13/1000"});
    ap.acPsk[0] = '\0';
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(get("", "wpa_passphrase", "/params/conf/etc/hostapd.conf"), psk63);
    EXPECT_TRUE(sent().empty());

    // Another band: hw_mode "a" without a reboot of its own.
    snprintf(ap.acBand, sizeof(ap.acBand), "g6");
    ini_puts("", "hw_mode", "g", file("/params/conf/etc/hostapd.conf").c_str());
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(get("", "hw_mode", "/params/conf/etc/hostapd.conf"), "a");
    EXPECT_TRUE(sent().empty());
    // Only the AP-on value changed.
    ap.bWifiEnabled = ap.bWifiEnabled ? 0 : 1;
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(get("wifi_ap", "wifi_on"), std::to_string(ap.bWifiEnabled));
    EXPECT_EQ(sent(), std::vector<std::string>{"13/1000"});
}

// hostapd and wpa_supplicant take a value as it stands behind '=': the
// callbacks read it so (no ';' or '#' starts a comment, no quote is taken
// off) and write it so (no quotes added).
TEST_F(WebCallbacks, AccessPointFilesAsTheirDaemonsReadThem)
{
    root_.write("params/conf/etc/hostapd.conf",
                "interface=wlan0\nssid=Lab;2 #1\nhw_mode=a\nchannel=40\nwpa_passphrase=\"p#ss;word\"\n");
    tagWifiApSettings ap = {};
    ASSERT_EQ(ap_set_read(&ap), 0);
    EXPECT_STREQ(ap.acSsid, "Lab;2 #1");
    EXPECT_STREQ(ap.acPsk, "\"p#ss;word\"");
    EXPECT_STREQ(ap.acChannel, "40");
    tagDeviceStatus status = {};
    ASSERT_EQ(dev_status_read(&status), 0);
    EXPECT_STREQ(status.acApSsid, "Lab;2 #1");
    tagDeviceInfo info = {};
    ASSERT_EQ(vud_deviceinfo_read(&info), 0);
    EXPECT_STREQ(info.Wifi_SSID, "Lab;2 #1");

    // Saved as read: nothing changed, nothing written, nothing asked.
    const std::string before = read("/params/conf/etc/hostapd.conf");
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(read("/params/conf/etc/hostapd.conf"), before);
    EXPECT_TRUE(sent().empty());

    snprintf(ap.acSsid, sizeof(ap.acSsid), "Room;7 #2");
    snprintf(ap.acPsk, sizeof(ap.acPsk), "a;b#c\"d e");
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(read("/params/conf/etc/hostapd.conf"),
              "interface=wlan0\nssid=Room;7 #2\nhw_mode=a\nchannel=40\nwpa_passphrase=a;b#c\"d e\n");
    EXPECT_NE(read("/params/conf/etc/p2p_supplicant.conf").find("\ndevice_name=Room;7 #2\n"), std::string::npos);
    EXPECT_EQ(get("wifi_ap", "ssid"), "Room;7 #2");
    EXPECT_EQ(sent(), std::vector<std::string>{"13/1000"});
}

// The channels hostapd has for each band, checked when the channel or the
// band is about to change: 2.4 GHz 1-14; 5 GHz 36-64 and 100-144 in steps
// of 4, and 149-165 in steps of 4 (the numbers between name no channel).
TEST_F(WebCallbacks, AccessPointChannelMustBeOfItsBand)
{
    struct {
        const char* band;
        const char* channel;
        bool taken;
    } cases[] = {{"g2_4", "1", true},    {"g2_4", "14", true},   {"g2_4", "0", false},   {"g2_4", "15", false},
                 {"g2_4", "36", false},  {"g5", "36", true},     {"g5", "40", true},     {"g5", "64", true},
                 {"g5", "100", true},    {"g5", "144", true},    {"g5", "149", true},    {"g5", "153", true},
                 {"g5", "165", true},    {"g5", "35", false},    {"g5", "37", false},    {"g5", "38", false},
                 {"g5", "50", false},    {"g5", "63", false},    {"g5", "65", false},    {"g5", "99", false},
                 {"g5", "101", false},   {"g5", "145", false},   {"g5", "148", false},   {"g5", "150", false},
                 {"g5", "164", false},   {"g5", "166", false},   {"g5", "6", false},     {"g5", "", false},
                 {"other", "44", true},  {"other", "11", false}, {"other", "46", false}};
    const std::string factory = "ssid=Box\nhw_mode=b\nchannel=6\nwpa_passphrase=12345678\n";
    for (const auto& c : cases) {
        root_.write("params/conf/etc/hostapd.conf", factory);
        tagWifiApSettings ap = {};
        ASSERT_EQ(ap_set_read(&ap), 0);
        snprintf(ap.acBand, sizeof(ap.acBand), "%s", c.band);
        snprintf(ap.acChannel, sizeof(ap.acChannel), "%s", c.channel);
        EXPECT_EQ(ap_set_write(&ap), c.taken ? 0 : -1) << c.band << " " << c.channel;
        if (c.taken) {
            EXPECT_NE(read("/params/conf/etc/hostapd.conf").find(std::string("\nchannel=") + c.channel + "\n"),
                      std::string::npos)
                << c.band << " " << c.channel;
        } else {
            EXPECT_EQ(read("/params/conf/etc/hostapd.conf"), factory) << c.band << " " << c.channel;
        }
    }
    sent();
    // A file kept as it is is not judged again: an access point stored on a
    // channel outside its band still saves a new passphrase.
    root_.write("params/conf/etc/hostapd.conf", "ssid=Box\nhw_mode=b\nchannel=44\nwpa_passphrase=12345678\n");
    tagWifiApSettings ap = {};
    ASSERT_EQ(ap_set_read(&ap), 0);
    snprintf(ap.acPsk, sizeof(ap.acPsk), "87654321");
    EXPECT_EQ(ap_set_write(&ap), 0);
    EXPECT_EQ(get("", "wpa_passphrase", "/params/conf/etc/hostapd.conf"), "87654321");
}

TEST_F(WebCallbacks, AccessPointNetmaskAndAddressDefaults)
{
    struct {
        const char* range;
        const char* mask;
    } cases[] = {{"192.168.118.2,192.168.118.240,255.255.255.0,4h", "255.255.255.0"},
                 {"10.0.0.2,10.0.0.9,255.255.0.0", "255.255.0.0"},
                 {"10.0.0.2,10.0.0.9,255.0.0.0,12h,x", "255.0.0.0,12h"},
                 {"10.0.0.2,10.0.0.9", ""}};
    for (const auto& c : cases) {
        root_.write("etc/dnsmasq.conf", std::string("listen-address=10.0.0.1\ndhcp-range=") + c.range + "\n");
        tagWifiApSettings ap = {};
        ASSERT_EQ(ap_set_read(&ap), 0);
        EXPECT_STREQ(ap.acMask, c.mask) << c.range;
        EXPECT_STREQ(ap.acIp, "10.0.0.1");
    }
    root_.write("etc/dnsmasq.conf", "");
    set("multishow", "multishow_on", "1");
    set("multishow", "multishow_mode", "0");
    tagWifiApSettings ap = {};
    ASSERT_EQ(ap_set_read(&ap), 0);
    EXPECT_STREQ(ap.acIp, "192.168.120.1");
    EXPECT_STREQ(ap.acMask, "255.255.255.0");
}

TEST_F(WebCallbacks, NetworkWrites)
{
    tagNetworkSettings net = {};
    ASSERT_EQ(net_set_read(&net), 0);
    EXPECT_STREQ(net.acStaStatus, "Offline");
    net.bWiredEnabled = 1;
    net.bWiredDhcpEnabled = 0;
    snprintf(net.acWiredIp, sizeof(net.acWiredIp), "10.1.2.3");
    EXPECT_EQ(net_set_write(&net), 0);
    EXPECT_EQ(get("", "static ip_address", "/params/conf/etc/dhcpcd-static.conf"), "10.1.2.3");
    EXPECT_EQ(get("wired", "wired_use_dhcp"), "0");
    EXPECT_EQ(sent(), std::vector<std::string>{"15/1000"});

    net.bWiredEnabled = 0;
    snprintf(net.acStaSsid, sizeof(net.acStaSsid), "Guest");
    std::string psk63(63, 'k');
    snprintf(net.acStaPsk, sizeof(net.acStaPsk), "%s", psk63.c_str());
    EXPECT_EQ(net_set_write(&net), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"16/1000"});
    EXPECT_EQ(get("wired", "wired_use_dhcp"), "0");
    EXPECT_EQ(get("wifi_sta", "psk_on"), "1");
    EXPECT_NE(read("/params/conf/etc/wpa_supplicant.conf").find("ssid=\"Guest\""), std::string::npos);
    EXPECT_NE(read("/params/conf/etc/wpa_supplicant.conf").find("psk=\"" + psk63 + "\""), std::string::npos);
    tagNetworkSettings back = {};
    ASSERT_EQ(net_set_read(&back), 0);
    EXPECT_STREQ(back.acStaSsid, "Guest");
    EXPECT_EQ(std::string(back.acStaPsk), psk63);
}

// A static field a save leaves empty keeps the stored one, and one it gives
// is written, whichever way the address is got and with the wired link
// off; static chosen with no address stored or given is refused: no file
// written, no command run or asked for.
TEST_F(WebCallbacks, StaticFieldsLeftEmptyKeepTheStoredOnes)
{
    const char* kStatic = "/params/conf/etc/dhcpcd-static.conf";
    const std::string header = "allowinterfaces eth0\ninterface eth0\n";
    const std::string full = header + "static ip_address=10.20.0.5/24\nstatic subnet_mask=255.255.255.0\n"
                                      "static routers=10.20.0.1\nstatic domain_name_servers=10.20.0.53\n";
    // The file an earlier version left after a DHCP save without them.
    const std::string emptied =
        header + "static ip_address=\nstatic routers=\nstatic domain_name_servers=\nstatic subnet_mask=\n";
    const std::string no_address = header + "static routers=10.20.0.1\n";
    using Four = std::array<const char*, 4>; // address, netmask, gateway, name server
    const Four kStored = {"10.20.0.5/24", "255.255.255.0", "10.20.0.1", "10.20.0.53"};
    const Four kNone = {"", "", "", ""};
    struct Case {
        const char* what;
        const std::string& file; // dhcpcd-static.conf before the save
        int wired, dhcp;
        Four given;
        int status;
        Four stored; // the four values after; "<absent>" for no line
        std::vector<std::string> sent;
    } cases[] = {
        {"DHCP, none given", full, 1, 1, kNone, 0, kStored, {"14/1000"}},
        {"static, none given", full, 1, 0, kNone, 0, kStored, {"15/1000"}},
        {"static, the gateway given", full, 1, 0, {"", "", "10.20.0.254", ""}, 0,
         {"10.20.0.5/24", "255.255.255.0", "10.20.0.254", "10.20.0.53"}, {"15/1000"}},
        {"static, all given", full, 1, 0, {"10.30.0.7/16", "255.255.0.0", "10.30.0.1", "10.30.0.53"}, 0,
         {"10.30.0.7/16", "255.255.0.0", "10.30.0.1", "10.30.0.53"}, {"15/1000"}},
        {"DHCP, all given", full, 1, 1, {"10.30.0.7/16", "255.255.0.0", "10.30.0.1", "10.30.0.53"}, 0,
         {"10.30.0.7/16", "255.255.0.0", "10.30.0.1", "10.30.0.53"}, {"14/1000"}},
        {"wired off, none given", full, 0, 0, kNone, 0, kStored, {"16/1000"}},
        {"wired off, all given", full, 0, 1, {"10.30.0.7/16", "255.255.0.0", "10.30.0.1", "10.30.0.53"}, 0,
         {"10.30.0.7/16", "255.255.0.0", "10.30.0.1", "10.30.0.53"}, {"16/1000"}},
        {"DHCP on an emptied file", emptied, 1, 1, kNone, 0, {"", "", "", ""}, {"14/1000"}},
        {"static on an emptied file, no address given", emptied, 1, 0, {"", "255.255.255.0", "10.20.0.1", ""}, -1,
         {"", "", "", ""}, {}},
        {"static on a file without an address, none given", no_address, 1, 0, kNone, -1,
         {"<absent>", "<absent>", "10.20.0.1", "<absent>"}, {}},
        {"static on a file without an address, one given", no_address, 1, 0, {"10.40.0.9/24", "", "", ""}, 0,
         {"10.40.0.9/24", "<absent>", "10.20.0.1", "<absent>"}, {"15/1000"}},
        {"wired off on a file without an address", no_address, 0, 0, kNone, 0,
         {"<absent>", "<absent>", "10.20.0.1", "<absent>"}, {"16/1000"}},
        // Without a mask line an address runs its prefix, or without one
        // the mask of its class: a mask given that differs is written, one
        // that is the same stays out. A line the file lacks runs as none:
        // any value given for it is written.
        {"the class mask given with an address without prefix", no_address, 1, 0,
         {"10.40.0.9", "255.0.0.0", "10.20.0.1", ""}, 0, {"10.40.0.9", "<absent>", "10.20.0.1", "<absent>"},
         {"15/1000"}},
        {"another mask given with an address without prefix", no_address, 1, 0,
         {"10.40.0.9", "255.255.255.0", "", "114.114.114.114"}, 0,
         {"10.40.0.9", "255.255.255.0", "10.20.0.1", "114.114.114.114"}, {"15/1000"}},
        {"the prefix's mask given", no_address, 1, 0, {"10.40.0.9/24", "255.255.255.0", "", ""}, 0,
         {"10.40.0.9/24", "<absent>", "10.20.0.1", "<absent>"}, {"15/1000"}},
        {"lines the file lacks given other values", no_address, 1, 0,
         {"10.40.0.9/24", "255.255.0.0", "10.20.0.1", "10.40.0.53"}, 0,
         {"10.40.0.9/24", "255.255.0.0", "10.20.0.1", "10.40.0.53"}, {"15/1000"}},
    };
    const char* keys[] = {"static ip_address", "static subnet_mask", "static routers", "static domain_name_servers"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.write(kStatic + 1, c.file);
        // Stored the other way, so that a save taken writes the choice.
        set("wired", "wired_on", c.wired ? "0" : "1");
        set("wired", "wired_use_dhcp", c.dhcp ? "0" : "1");
        const std::string mpp = read("/params/conf/mpp.ini");
        const std::string commands = read("/commands.log");
        tagNetworkSettings net = {};
        net.bWiredEnabled = c.wired;
        net.bWiredDhcpEnabled = c.dhcp;
        char* fields[] = {net.acWiredIp, net.acWiredMask, net.acWiredGateway, net.acWiredPriDns};
        for (int i = 0; i < 4; ++i) snprintf(fields[i], sizeof(net.acWiredIp), "%s", c.given[i]);

        EXPECT_EQ(net_set_write(&net), c.status);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(get("", keys[i], kStatic), c.stored[i]) << keys[i];
        EXPECT_EQ(sent(), c.sent);
        if (c.status == 0) {
            EXPECT_EQ(get("wired", "wired_on"), c.wired ? "1" : "0");
            EXPECT_EQ(read("/commands.log"), commands + (c.wired ? "ifconfig eth0 up\n" : "ifconfig sta0 up\n"));
        } else {
            EXPECT_EQ(read(kStatic), c.file);
            EXPECT_EQ(read("/params/conf/mpp.ini"), mpp);
            EXPECT_EQ(read("/commands.log"), commands);
        }
    }
}

// The factory static address carries its prefix length: every record and
// discovery's answer hold it whole, and a page saved as read keeps it.
// What does not fit a field is refused, never cut.
TEST_F(WebCallbacks, StoredValuesAreReadWholeOrRefused)
{
    const char* kFactoryAddress = "192.168.1.100/24";
    ASSERT_EQ(get("", "static ip_address", "/params/conf/etc/dhcpcd-static.conf"), kFactoryAddress);
    tagNetworkSettings net = {};
    ASSERT_EQ(net_set_read(&net), 0);
    EXPECT_STREQ(net.acWiredIp, kFactoryAddress);
    EXPECT_EQ(net_set_write(&net), 0);
    EXPECT_EQ(get("", "static ip_address", "/params/conf/etc/dhcpcd-static.conf"), kFactoryAddress);

    set("wired", "wired_on", "1");
    set("wired", "wired_use_dhcp", "0");
    tagDeviceStatus status = {};
    ASSERT_EQ(dev_status_read(&status), 0);
    EXPECT_STREQ(status.acWiredIp, kFactoryAddress);
    tagDeviceInfo info = {};
    ASSERT_EQ(vud_deviceinfo_read(&info), 0);
    EXPECT_STREQ(info.Wired_IpAddr, kFactoryAddress);

    // Too long for their fields: a network name of 64 bytes, an ODM name
    // whose device type ("..._9G") passes 31 characters.
    ini_puts("", "ssid", std::string(64, 's').c_str(), file("/params/conf/etc/hostapd.conf").c_str());
    tagWifiApSettings ap = {};
    EXPECT_EQ(ap_set_read(&ap), -1);
    EXPECT_EQ(dev_status_read(&status), -1);
    EXPECT_EQ(vud_deviceinfo_read(&info), -1);
    ini_puts("", "ssid", "Room", file("/params/conf/etc/hostapd.conf").c_str());
    ASSERT_EQ(vud_deviceinfo_read(&info), 0);
    set("mpp", "odm_name", std::string(29, 'o').c_str());
    EXPECT_EQ(vud_deviceinfo_read(&info), -1);
    tagDeviceVersion version = {};
    EXPECT_EQ(dev_ver_read(&version), -1);
    set("mpp", "odm_name", std::string(28, 'o').c_str());
    ASSERT_EQ(vud_deviceinfo_read(&info), 0);
    EXPECT_EQ(std::string(info.Device_Type), std::string(28, 'o') + "_9G");
}

TEST_F(WebCallbacks, MediaSettingsCompareWithTheirDefaults)
{
    // A file without any of the video keys (the factory one has some): they
    // read as the box runs without them, and saving that back writes
    // nothing and asks for nothing.
    for (const char* key : {"osd_on", "osd_color", "osd_wifi_pwd_show", "sound_volume", "audio_samplerate"})
        ASSERT_EQ(ini_puts("mpp", key, nullptr, file("/params/conf/mpp.ini").c_str()), 1);
    const std::string bare = read("/params/conf/mpp.ini");
    tagVideoSettings video = {};
    ASSERT_EQ(video_set_read(&video), 0);
    EXPECT_EQ(video.bOsdOn, 1);
    EXPECT_EQ(video.bAutoFullScreen, 0);
    EXPECT_EQ(video.bWifiPwdShow, 1);
    EXPECT_EQ(video.iVolume, 50);
    EXPECT_EQ(video.iAudioSampleRate, 44100);
    EXPECT_STREQ(video.acOsdColor, "black");
    EXPECT_STREQ(video.acVideoHdmiResu, "auto");
    EXPECT_STREQ(video.acVideoHdmiOutput, "RGB");
    ctx_->volume = 7;
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(read("/params/conf/mpp.ini"), bare);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ctx_->bAutoFullScreen.load(), 0);
    EXPECT_EQ(ctx_->volume.load(), 7);

    // Each real change is written.
    video.bAutoFullScreen = 1;
    snprintf(video.acOsdColor, sizeof(video.acOsdColor), "white");
    snprintf(video.acVideoHdmiOutput, sizeof(video.acVideoHdmiOutput), "YCbCr444");
    video.iVolume = 100;
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(get("mpp", "video_auto_full"), "1");
    EXPECT_EQ(ctx_->bAutoFullScreen.load(), 1);
    EXPECT_EQ(get("mpp", "osd_color"), "white");
    EXPECT_EQ(get("mpp", "video_hdmi_cs"), "YCbCr444");
    EXPECT_EQ(get("mpp", "sound_volume"), "100");
    EXPECT_EQ(ctx_->volume.load(), 255);
    // The colour space is compared without case.
    snprintf(video.acVideoHdmiOutput, sizeof(video.acVideoHdmiOutput), "ycbcr444");
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(get("mpp", "video_hdmi_cs"), "YCbCr444");
    EXPECT_TRUE(sent().empty()); // the sample rate is unchanged
    video.iAudioSampleRate = 48000;
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"18/1000"});

    // Multishow: the network plan is rewritten on every save.
    tagMultiShow show = {};
    ASSERT_EQ(multi_show_read(&show), 0);
    snprintf(show.acIp, sizeof(show.acIp), "224.0.8.8");
    EXPECT_EQ(multi_show_write(&show), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(get("", "channel", "/params/conf/etc/hostapd.conf"), "165");
    show.bMultiShowOn = 1;
    EXPECT_EQ(multi_show_write(&show), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"18/1000"});
    EXPECT_EQ(get("", "listen-address", "/etc/dnsmasq.conf"), "192.168.120.1");
    EXPECT_EQ(get("", "dhcp-range", "/etc/dnsmasq.conf"), "192.168.120.2,192.168.120.240,255.255.255.0,4h");
    EXPECT_EQ(get("", "channel", "/params/conf/etc/hostapd.conf"), "48");

    // HDMI input: the cast-source flag follows only with loop-through on.
    tagHdmiInput in = {0, 1};
    EXPECT_EQ(hdmi_input_write(&in), 0);
    EXPECT_EQ(get("hdmi_in", "loop_on"), "0");
    EXPECT_EQ(get("hdmi_in", "as_cast_src"), "0");

    tagDeviceVersion ver = {};
    set("mpp", "odm_name", "ACME");
    ASSERT_EQ(dev_ver_read(&ver), 0);
    EXPECT_STREQ(ver.acDevType, "ACME_9G");
}

// A stored number the box does not run with reads as the box runs: one a
// save would refuse, as its default, and one too long for the record's
// 32 bits, as its default too (cut, 20 digits were -1 and 4294967298 was 2).
// Saving the read back stores nothing and asks for nothing.
// One field of a section's record as its read callback fills it.
template <typename Record, int32_t (*Read)(Record*), int32_t Record::*Field>
int32_t read_field()
{
    Record record = {};
    return Read(&record) == 0 ? record.*Field : -999;
}

TEST_F(WebCallbacks, StoredNumbersTheBoxDoesNotRunWithReadAsItRuns)
{
    using Read = int32_t (*)();
    const Read volume = read_field<tagVideoSettings, video_set_read, &tagVideoSettings::iVolume>;
    const Read sample_rate = read_field<tagVideoSettings, video_set_read, &tagVideoSettings::iAudioSampleRate>;
    const Read osd_on = read_field<tagVideoSettings, video_set_read, &tagVideoSettings::bOsdOn>;
    const Read miracast_type = read_field<tagMiracast, miracast_read, &tagMiracast::iMiracastType>;
    const Read camera_type = read_field<tagCameraSettings, camera_read, &tagCameraSettings::CameraType>;
    const Read usb_volume_mode = read_field<tagCameraSettings, camera_read, &tagCameraSettings::UacVolMode>;
    const Read screen_lock = read_field<tagMultiScreenSettings, multi_screen_read, &tagMultiScreenSettings::bScreenLock>;
    struct Case {
        const char* section;
        const char* key;
        const char* stored;
        Read read;
        int32_t shown;
    } cases[] = {
        {"mpp", "sound_volume", "99999999999999999999", volume, 50},
        {"mpp", "sound_volume", "101", volume, 50},
        {"mpp", "sound_volume", "-1", volume, 50},
        {"mpp", "sound_volume", "100", volume, 100},
        {"mpp", "audio_samplerate", "22050", sample_rate, 44100},
        {"mpp", "audio_samplerate", "48000", sample_rate, 48000},
        {"mpp", "osd_on", "4294967296", osd_on, 1},
        {"mpp", "osd_on", "-99999999999999999999", osd_on, 1},
        {"mpp", "miracast_type", "3", miracast_type, 1},
        {"mpp", "hdmi_cam", "2", camera_type, 0},
        {"mpp", "rido_usb_volumes", "4294967298", usb_volume_mode, 1},
        {"multiscreen", "screen_lock", "4294967296", screen_lock, 1},
    };
    for (const Case& c : cases) {
        set(c.section, c.key, c.stored);
        EXPECT_EQ(c.read(), c.shown) << c.key << "=" << c.stored;
    }

    const std::string stored = read("/params/conf/mpp.ini");
    tagVideoSettings video = {};
    tagMiracast miracast = {};
    tagCameraSettings camera = {};
    tagMultiScreenSettings screen = {};
    ASSERT_EQ(video_set_read(&video), 0);
    ASSERT_EQ(miracast_read(&miracast), 0);
    ASSERT_EQ(camera_read(&camera), 0);
    ASSERT_EQ(multi_screen_read(&screen), 0);
    ctx_->volume = 7;
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(miracast_write(&miracast), 0);
    EXPECT_EQ(camera_write(&camera), 0);
    EXPECT_EQ(multi_screen_write(&screen), 0);
    EXPECT_EQ(read("/params/conf/mpp.ini"), stored);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ctx_->volume.load(), 7);
}

// What a save applies at once (the volume, the on-screen display, the full
// screen choice) is applied once it is stored: a save that could not be
// stored leaves the box as it runs, so that the page, which reads the
// stored values, and the box agree.
TEST_F(WebCallbacks, ASaveNotStoredAppliesNothing)
{
    auto ui = std::make_shared<CLvglUI>();
    ctx_->ui.store(ui);
    ctx_->volume = 127;
    ctx_->bAutoFullScreen = 0;
    const std::string mpp = read("/params/conf/mpp.ini");
    auto save_and_state = [&] {
        tagVideoSettings video = {};
        if (video_set_read(&video) != 0) return std::string("no read");
        video.iVolume = 10;
        video.bOsdOn = 0;
        video.bAutoFullScreen = 1;
        const int status = video_set_write(&video);
        return "status " + std::to_string(status) + " volume " + std::to_string(ctx_->volume.load()) + " osd " +
               std::to_string(ui->mOsdOn.load()) + " full screen " + std::to_string(ctx_->bAutoFullScreen.load());
    };
    const ChildRun run = on_a_full_disk(save_and_state);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, "status -1 volume 127 osd 1 full screen 0");
    EXPECT_EQ(read("/params/conf/mpp.ini"), mpp);
    EXPECT_TRUE(sent().empty());

    // Stored, each is applied: 10 % is 25 of 255.
    EXPECT_EQ(save_and_state(), "status 0 volume 25 osd 0 full screen 1");
    EXPECT_EQ(get("mpp", "sound_volume"), "10");
}

// A network save that changes only the station's network (the wired values
// sent as stored) answers -1 when the station's files could not be
// stored, with no file written and no link restarted.
TEST_F(WebCallbacks, AStationNetworkNotStoredIsRefused)
{
    tagNetworkSettings net = {};
    ASSERT_EQ(net_set_read(&net), 0);
    snprintf(net.acStaSsid, sizeof(net.acStaSsid), "%s", "Office9");
    snprintf(net.acStaPsk, sizeof(net.acStaPsk), "%s", "office-pass-9");
    const std::string wpa = read("/params/conf/etc/wpa_supplicant.conf"), mpp = read("/params/conf/mpp.ini");
    const std::string commands = read("/commands.log");
    const ChildRun run = on_a_full_disk([&] { return std::to_string(net_set_write(&net)); });
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, "-1");
    EXPECT_EQ(read("/params/conf/etc/wpa_supplicant.conf"), wpa);
    EXPECT_EQ(read("/params/conf/mpp.ini"), mpp);
    EXPECT_EQ(read("/commands.log"), commands);
    EXPECT_TRUE(sent().empty());

    EXPECT_EQ(net_set_write(&net), 0);
    char ssid[64] = {};
    ASSERT_EQ(ReadConfig2(file("/params/conf/etc/wpa_supplicant.conf").c_str(), "ssid", ssid, sizeof(ssid)), 1);
    EXPECT_STREQ(ssid, "Office9");
}

TEST_F(WebCallbacks, VolumeMovesTheAirPlaySendersOwnWhileOneIsInEffect)
{
    auto receiver = std::make_shared<CAirplay>();
    ctx_->airplay.store(receiver);
    const std::string stored = get("mpp", "sound_volume");
    receiver->volume = 100;
    ctx_->volume = 7;
    tagVideoSettings video = {};
    video.iVolume = 80;
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(receiver->volume.load(), 204); // 80 % of 255
    EXPECT_EQ(ctx_->volume.load(), 7);
    EXPECT_EQ(get("mpp", "sound_volume"), stored);

    // No AirPlay volume in effect: the box's own output takes it, and it is kept.
    receiver->volume = -1;
    EXPECT_EQ(video_set_write(&video), 0);
    EXPECT_EQ(receiver->volume.load(), -1);
    EXPECT_EQ(ctx_->volume.load(), 204);
    EXPECT_EQ(get("mpp", "sound_volume"), "80");
    ctx_->airplay.store(nullptr);
}

TEST_F(WebCallbacks, ChannelOptimisationTakesTheChannelMostScansChose)
{
    // Strong neighbours on 36-48 leave 149 the quietest; on 149-161, 36.
    std::string low, high;
    for (int freq : {5180, 5200, 5220, 5240}) low += bss("02:00:00:00:00:01", freq, "-40.00", "busy");
    for (int freq : {5745, 5765, 5785, 5805}) high += bss("02:00:00:00:00:02", freq, "-40.00", "busy");
    const std::string only_2g = bss("02:00:00:00:00:03", 2412, "-40.00", "far");
    struct Case {
        std::vector<std::string> scans; // one a pass
        const char* configured;
        int expected;
        const char* channel_after;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {{low, low, high}, "48", 0, "149", {"13/1000"}},
        {{high, low, low}, "149", 1, "149", {}},
        {{high, high, low}, "36", 1, "36", {}},
        {{only_2g, only_2g, ""}, "48", -1, "48", {}},
    };
    for (const Case& c : cases) {
        // The box's iw prints the next pass's scan each time it runs.
        std::string script = "#!/bin/sh\nn=$(cat '" + root_.path("pass") + "' 2>/dev/null || echo 0)\n" +
                             "echo $((n + 1)) > '" + root_.path("pass") + "'\ncat '" + root_.path("scan") + "'$n\n";
        root_.write("pass", "0");
        for (size_t i = 0; i < c.scans.size(); ++i) root_.write("scan" + std::to_string(i), c.scans[i]);
        root_.write("bin/iw", script, 0755);
        root_.write("params/conf/etc/hostapd.conf", std::string("ssid=Box\nchannel=") + c.configured + "\n");
        EXPECT_EQ(ap_ch_optimize(), c.expected) << c.configured;
        EXPECT_EQ(get("", "channel", "/params/conf/etc/hostapd.conf"), c.channel_after);
        EXPECT_EQ(sent(), c.commands);
        EXPECT_EQ(read("/pass"), "3\n");
    }
}

TEST_F(WebCallbacks, StandbyPictureMustBeAJpeg)
{
    ASSERT_TRUE(have_ffmpeg());
    std::string home = read("/picture/home.jpg");
    ASSERT_FALSE(home.empty());
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1", "-y",
                           "-f", "image2", "-c:v", "png", root_.path("tmp/fake.jpg")})
                  .status,
              0);
    std::string fake = "fake.jpg";
    EXPECT_EQ(standby_jpg_update(text(fake)), -1);
    EXPECT_EQ(read("/picture/home.jpg"), home);
    EXPECT_FALSE(TempDir::file_exists(file("/picture/mark")));

    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1", "-y",
                           root_.path("tmp/new.jpg")})
                  .status,
              0);
    for (std::string bad : {"../tmp/new.jpg", "", "missing.jpg"}) EXPECT_EQ(standby_jpg_update(text(bad)), -1) << bad;
    std::string good = "new.jpg";
    EXPECT_EQ(startup_jpg_update(text(good)), 0);
    EXPECT_EQ(read("/picture/logo.jpg"), read("/tmp/new.jpg"));
    EXPECT_TRUE(TempDir::file_exists(file("/picture/mark")));
}

} // namespace
