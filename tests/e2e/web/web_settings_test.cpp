// Settings saved through the running box's web page, spoken to with curl:
// the access point's files as hostapd and wpa_supplicant read them (a name
// and passphrase holding '#', a name with a blank at its start or end, are
// kept through a restart), values hostapd refuses never written, a save
// keeping what it does not carry, and the device state on a machine of two
// cores, and the wired link's static address kept through saves that leave
// it out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "unit/wifi/wifi_fixture.h"
#include "web_page.h"
#include "web_reply.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

constexpr const char* kHostapd = "/params/conf/etc/hostapd.conf";
constexpr const char* kP2p = "/params/conf/etc/p2p_supplicant.conf";
constexpr const char* kMpp = "/params/conf/mpp.ini";
constexpr const char* kDnsmasq = "/etc/dnsmasq.conf";
constexpr const char* kStatic = "/params/conf/etc/dhcpcd-static.conf";
// Every file a settings save may write.
constexpr const char* kSavedFiles[] = {kMpp,
                                       kStatic,
                                       kHostapd,
                                       kDnsmasq,
                                       kP2p,
                                       "/params/conf/etc/wpa_supplicant.conf",
                                       "/params/conf/etc/wpa_supplicant-nopsk.conf"};

class WebSettings : public BoxWebSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!can_run()) return;
        root_ = new TestRoot;
        // /proc/stat of a machine of two cores, as its kernel writes it: the
        // lines after the cores' are no cpu lines, the interrupt counts one
        // long line of numbers.
        std::string interrupts = "intr 90000";
        for (int i = 1; i <= 64; ++i) interrupts += " " + std::to_string(i * 10);
        root_->remove("/proc/stat");
        root_->write("/proc/stat", "cpu  6000 0 3000 9000 0 0 0 0 0 0\n"
                                   "cpu0 3000 0 1500 4500 0 0 0 0 0 0\n"
                                   "cpu1 3000 0 1500 4500 0 0 0 0 0 0\n" +
                                       interrupts +
                                       "\nctxt 123456\nbtime 1700000000\nprocesses 4321\nprocs_running 1\n"
                                       "procs_blocked 0\nsoftirq 5000 10 20 30 40 50 60 70 80 90 100\n");
        start_box();
    }
    void SetUp() override
    {
        BoxWebSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cookie_ = login();
        ASSERT_FALSE(cookie_.empty()) << box_->output();
    }

    // Starts the box (again) on the same root; up once its start-up is over
    // and the login page is served.
    static void start_box()
    {
        const size_t starts = publisher_restarts();
        delete box_;
        box_ = new BoxProcess(*root_);
        up_ = wait_until([&] { return publisher_restarts() > starts; }, 60s) &&
              wait_until([] { return page_served(*box_); }, 60s);
    }
    // Start-up's last step restarts the publisher helper.
    static size_t publisher_restarts()
    {
        size_t n = 0;
        for (const std::string& line : root_->commands()) n += line == "killall vq_publisher";
        return n;
    }

    static std::string login() { return page_login(*box_, "admin", "admin"); }
    std::string api(const std::string& query) const { return page_curl(*box_, {"-b", cookie_, page_url("/do?" + query)}); }
    // The reply's err_code; -999 when it has none.
    static int err_code(const std::string& reply)
    {
        std::vector<std::string> m = text_match::search(reply, "\"err_code\":\\s*(-?[0-9]+)");
        return m.empty() ? -999 : std::stoi(m[1]);
    }
    static std::string setting(const char* section, const char* key) { return stored_setting(*root_, section, key); }
    // The files a settings save may change, as they stand.
    static std::vector<std::string> files()
    {
        std::vector<std::string> out;
        for (const char* f : {kHostapd, kP2p, kMpp, kDnsmasq}) out.push_back(root_->read(f));
        return out;
    }
    // The display's buffers, by the inodes of the box's descriptors to them:
    // buffers made again are new ones.
    static std::set<ino_t> display_buffers()
    {
        std::set<ino_t> out;
        std::error_code error;
        const std::string folder = "/proc/" + std::to_string(box_->host_pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            char target[256] = {};
            struct stat st;
            if (readlink(entry.path().c_str(), target, sizeof(target) - 1) > 0 &&
                std::string(target).rfind("/memfd:vkms-buffer", 0) == 0 && stat(entry.path().c_str(), &st) == 0)
                out.insert(st.st_ino);
        }
        return out;
    }
    // A line of the file as it stands ("\nssid=Room#07\n").
    static bool has_line(const char* file, const std::string& line)
    {
        return ("\n" + root_->read(file)).find("\n" + line + "\n") != std::string::npos;
    }
    // The text with its line "key=..." made "key=value".
    static std::string with_line(std::string text, const std::string& key, const std::string& value)
    {
        const size_t at = ("\n" + text).find("\n" + key + "=");
        if (at == std::string::npos) return text;
        const size_t end = text.find('\n', at);
        return text.replace(at, end - at, key + "=" + value);
    }
    void save_back_each_section();

    std::string cookie_;
};

// Two groups of the tests, each on a box and root of its own, which CTest
// runs beside the others: the wired link's static address, and the access
// point's name and channel in the files of hostapd and the supplicants.
class WebStaticAddress : public WebSettings {};
class WebAccessPointFiles : public WebSettings {};

// The first save of the video page on a box, of the volume alone with the
// page's other fields as they were read, changes the volume and nothing
// else: the display is not made over (its buffers stay the ones it had),
// and the keys of the output the box runs without are not written.
TEST_F(WebSettings, AFirstSaveOfTheVolumeLeavesTheDisplayAsItWas)
{
    for (const char* key : {"video_hdmi_res", "video_hdmi_cs", "video_auto_full"})
        ASSERT_EQ(setting("mpp", key), "<absent>") << key << ": not the first save on this box";
    const std::string read = api("section=video_out&action=read");
    ASSERT_EQ(err_code(read), 0) << read;
    std::string save = "section=video_out&action=save&sound_volume=30";
    for (const char* field : {"video_hdmi_resu", "video_hdmi_output", "osd_color", "audio_sample_rate", "osd_on",
                              "auto_fullscreen", "wifi_pwd_show"}) {
        std::vector<std::string> m = text_match::search(read, std::string("\"") + field + "\":\\s*\"([^\"]*)\"");
        ASSERT_FALSE(m.empty()) << field << "\n" << read;
        save += std::string("&") + field + "=" + m[1];
    }
    const std::set<ino_t> buffers = display_buffers();
    ASSERT_FALSE(buffers.empty()) << "no display buffers found";
    const std::string osd_color = setting("mpp", "osd_color");
    const int reboots = reboots_asked(*root_);

    const std::string reply = api(save);
    EXPECT_EQ(err_code(reply), 0) << save << "\n" << reply;
    EXPECT_EQ(setting("mpp", "sound_volume"), "30");
    EXPECT_EQ(display_buffers(), buffers) << "the display was made over by " << save;
    for (const char* key : {"video_hdmi_res", "video_hdmi_cs", "video_auto_full"})
        EXPECT_EQ(setting("mpp", key), "<absent>") << key << " written by " << save;
    EXPECT_EQ(setting("mpp", "osd_color"), osd_color);
    EXPECT_EQ(reboots_asked(*root_), reboots);
}

// The machine has two cores where the box has four: no reading, shown as 1 %.
TEST_F(WebSettings, DeviceStateOnTwoCoresShowsNoLoad)
{
    std::string state = api("section=dev_state&action=read");
    EXPECT_NE(state.find("\"dev_cpu\":\t\"1%/400%\""), std::string::npos) << state;
    EXPECT_EQ(err_code(state), 0) << state;
    EXPECT_NE(box_->output().find("fscanf err"), std::string::npos) << box_->output();
}

// hostapd refuses a file with a network name of 0 or more than 32 bytes, a
// passphrase of fewer than 8 or more than 63 characters, or a channel that
// is not of its band (2.4 GHz: 1-14; 5 GHz: 36-64 and 100-144 in steps of
// 4, 149-165 in steps of 4): such a save is refused whole and the access
// point stays as it was.
TEST_F(WebSettings, AccessPointValuesHostapdRefusesAreNotWritten)
{
    // The factory access point: 5 GHz on channel 36, no name yet.
    ASSERT_TRUE(has_line(kHostapd, "hw_mode=a"));
    ASSERT_TRUE(has_line(kHostapd, "channel=36"));
    ASSERT_TRUE(has_line(kHostapd, "ssid="));
    const std::vector<std::string> before = files();
    const int reboots_before = reboots_asked(*root_);
    const std::string save = "section=wifi_ap_settings&action=save&wifi_on=false&";
    for (const std::string& query : {
             save + "wifi_pwd=abc&wifi_fre=g5&wifi_channel=36",
             save + "wifi_pwd=" + std::string(7, 'p') + "&wifi_fre=g5&wifi_channel=36",
             save + "wifi_ssid=" + std::string(33, 'n') + "&wifi_fre=g5&wifi_channel=36",
             save + "wifi_ssid=" + std::string(40, 'n') + "&wifi_fre=g5&wifi_channel=36",
             save + "wifi_fre=g5&wifi_channel=14",
             save + "wifi_fre=g5&wifi_channel=166",
             save + "wifi_fre=g5&wifi_channel=38",
             save + "wifi_fre=g5&wifi_channel=150",
             save + "wifi_fre=g2_4&wifi_channel=36",
             save + "wifi_fre=g5",
         }) {
        std::string reply = api(query);
        EXPECT_EQ(err_code(reply), -1) << query << "\n" << reply;
    }
    EXPECT_EQ(files(), before);

    // The edges are taken, and a name left empty since the factory is not
    // checked again: 5 GHz channel 165, then 2.4 GHz channel 14 with a
    // 32-byte name and a 63-character passphrase.
    std::string reply = api(save + "wifi_pwd=" + std::string(8, 'p') + "&wifi_fre=g5&wifi_channel=165");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_TRUE(has_line(kHostapd, "channel=165")) << root_->read(kHostapd);
    EXPECT_TRUE(has_line(kHostapd, "wpa_passphrase=pppppppp")) << root_->read(kHostapd);
    reply = api(save + "wifi_ssid=" + std::string(32, 'n') + "&wifi_fre=g2_4&wifi_channel=14");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_TRUE(has_line(kHostapd, "hw_mode=b")) << root_->read(kHostapd);
    EXPECT_TRUE(has_line(kHostapd, "channel=14")) << root_->read(kHostapd);
    EXPECT_TRUE(has_line(kHostapd, "ssid=" + std::string(32, 'n'))) << root_->read(kHostapd);
    EXPECT_TRUE(wait_until([&] { return reboots_asked(*root_) > reboots_before; }, 20s)) << box_->output();

    // A name stored, a save without one would empty it: refused. The
    // channel optimisation's candidates are all 5 GHz channels, and so are
    // the two a multishow save sets: a 2.4 GHz access point keeps its own.
    const std::vector<std::string> on_2g = files();
    EXPECT_EQ(err_code(api(save + "wifi_fre=g2_4&wifi_channel=14")), -1);
    root_->write("/stubs/iw.out", bss("02:00:00:00:00:01", 5180, "-40.00", "Neighbour"));
    reply = api("section=channel_optimize&action=save");
    root_->remove("/stubs/iw.out");
    EXPECT_EQ(err_code(reply), -1) << reply;
    EXPECT_EQ(files(), on_2g);
    reply = api("section=multi_mode&action=save&multi_display_enable=false&multi_display_mode=in");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_TRUE(has_line(kHostapd, "channel=14")) << root_->read(kHostapd);
    EXPECT_EQ(root_->read(kMpp), on_2g[2]);

    // Back to the factory band and channel for the tests after this one.
    reply = api(save + "wifi_ssid=" + std::string(32, 'n') + "&wifi_fre=g5&wifi_channel=36");
    EXPECT_EQ(err_code(reply), 0) << reply;
}

// A save carries only some fields: the others keep their stored values. The
// multishow group must be a multicast address.
TEST_F(WebSettings, SavesKeepWhatTheyDoNotCarry)
{
    ASSERT_EQ(setting("mpp", "audio_samplerate"), "44100");
    ASSERT_EQ(setting("multishow", "multishow_ip"), "224.0.8.8");
    const std::string osd_color = setting("mpp", "osd_color");
    std::string reply = api("section=video_out&action=save&sound_volume=60");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("mpp", "sound_volume"), "60");
    EXPECT_EQ(setting("mpp", "audio_samplerate"), "44100");
    EXPECT_EQ(setting("mpp", "osd_on"), "1");
    EXPECT_EQ(setting("mpp", "osd_color"), osd_color);

    reply = api("section=multi_mode&action=save&multi_display_enable=false");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("multishow", "multishow_ip"), "224.0.8.8");
    EXPECT_EQ(setting("multishow", "multishow_mode"), "0");

    const std::vector<std::string> before = files();
    for (const char* ip : {"hello", "240.0.0.1"}) {
        reply = api(std::string("section=multi_mode&action=save&multi_display_multi_ip=") + ip);
        EXPECT_EQ(err_code(reply), -1) << ip << "\n" << reply;
    }
    EXPECT_EQ(files(), before);
    reply = api("section=multi_mode&action=save&multi_display_multi_ip=239.255.255.255");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("multishow", "multishow_ip"), "239.255.255.255");
}

// A save leaves out the static address fields it does not use (a page
// sends no disabled input): each keeps its stored value, through both
// sections that carry them, and so does the DHCP choice left out. Static
// chosen with no address stored or given is refused: nothing written,
// nothing run. A save that turns the wired link off keeps its DHCP choice
// for when it is on again, whatever the save says.
TEST_F(WebStaticAddress, StaticAddressFieldsLeftOutKeepTheirStoredValues)
{
    const std::string header = "allowinterfaces eth0\ninterface eth0\n";
    const std::string stored = header + "static ip_address=10.20.0.5/24\nstatic subnet_mask=255.255.255.0\n"
                                        "static routers=10.20.0.1\nstatic domain_name_servers=10.20.0.53\n";
    const std::string renewed = header + "static ip_address=10.30.0.7/16\nstatic subnet_mask=255.255.0.0\n"
                                         "static routers=10.30.0.1\nstatic domain_name_servers=10.30.0.53\n";
    const std::string gateway_changed = header + "static ip_address=10.30.0.7/16\nstatic subnet_mask=255.255.0.0\n"
                                                 "static routers=10.30.0.254\nstatic domain_name_servers=10.30.0.53\n";
    // The file an earlier version left after a DHCP save without the static
    // fields, and one with no address line at all.
    const std::string emptied =
        header + "static ip_address=\nstatic routers=\nstatic domain_name_servers=\nstatic subnet_mask=\n";
    const std::string no_address = header + "static routers=10.20.0.1\n";

    // The access point as the net_settings saves below send it back.
    const std::string ap = "wifi_on=false&wifi_ssid=Wired07&wifi_fre=g5&wifi_channel=36";
    ASSERT_EQ(err_code(api("section=wifi_ap_settings&action=save&" + ap)), 0);
    root_->write(kStatic, stored);
    root_->set_setting("wired", "wired_on", "1");
    root_->set_setting("wired", "wired_use_dhcp", "1");

    const std::string up = "ifconfig eth0 up";
    const std::string by_dhcp = "aS41dhcpcd start " + root_->path("/params/conf/etc/dhcpcd-eth0.conf");
    const std::string by_static = "aS41dhcpcd start " + root_->path(kStatic);
    const std::string by_station = "aS41dhcpcd start " + root_->path("/params/conf/etc/dhcpcd-sta0.conf");
    const std::string dhcp = "wired_on=true&wired_use_dhcp=true", fixed = "wired_on=true&wired_use_dhcp=false";
    const std::string empty_fields = "&wired_ipaddr=&wired_ipmask=&wired_ipgateway=&wired_pridns=";
    struct Save {
        const char* what;
        const std::string* file_before; // written before the save; none: as the last save left it
        std::string query;
        int err_code;
        const std::string& file_after;
        std::vector<std::string> run; // the link and DHCP client lines
        const char* dhcp_after;       // wired_use_dhcp as stored after the save
    } saves[] = {
        {"DHCP, static fields left out", nullptr, "section=network_settings&action=save&" + dhcp, 0, stored,
         {up, by_dhcp}, "1"},
        {"DHCP, static fields empty", nullptr, "section=network_settings&action=save&" + dhcp + empty_fields, 0,
         stored, {up, by_dhcp}, "1"},
        {"DHCP stored, the choice left out", nullptr, "section=network_settings&action=save&wired_on=true", 0, stored,
         {up, by_dhcp}, "1"},
        {"wired off, static chosen: the choice kept", nullptr,
         "section=network_settings&action=save&wired_on=false&wired_use_dhcp=false", 0, stored, {by_station}, "1"},
        {"wired on again, the choice left out", nullptr, "section=network_settings&action=save&wired_on=true", 0,
         stored, {up, by_dhcp}, "1"},
        {"static after DHCP, fields left out: the kept address", nullptr,
         "section=network_settings&action=save&" + fixed, 0, stored, {up, by_static}, "0"},
        {"static with new values", nullptr,
         "section=network_settings&action=save&" + fixed +
             "&wired_ipaddr=10.30.0.7%2F16&wired_ipmask=255.255.0.0&wired_ipgateway=10.30.0.1&wired_pridns=10.30.0.53",
         0, renewed, {up, by_static}, "0"},
        {"net_settings: static, the gateway alone", nullptr,
         "section=net_settings&action=save&" + ap + "&" + fixed + "&wired_ipgateway=10.30.0.254", 0, gateway_changed,
         {up, by_static}, "0"},
        {"net_settings: DHCP, static fields empty", nullptr,
         "section=net_settings&action=save&" + ap + "&" + dhcp + empty_fields + "&wired_secdns=", 0, gateway_changed,
         {up, by_dhcp}, "1"},
        {"static, the address emptied before, left out", &emptied,
         "section=network_settings&action=save&" + fixed + "&wired_ipmask=255.255.255.0", -1, emptied, {}, "1"},
        {"net_settings: static, no address line, left out", &no_address,
         "section=net_settings&action=save&" + ap + "&" + fixed + empty_fields, -1, no_address, {}, "1"},
    };
    for (const Save& save : saves) {
        SCOPED_TRACE(save.what);
        if (save.file_before) root_->write(kStatic, *save.file_before);
        const std::vector<std::string> before = files();
        const size_t mark = root_->commands().size();
        const std::string reply = api(save.query);
        EXPECT_EQ(err_code(reply), save.err_code) << save.query << "\n" << reply;
        EXPECT_EQ(root_->read(kStatic), save.file_after);
        if (save.err_code != 0) {
            EXPECT_EQ(files(), before) << "written by a refused save";
        }
        EXPECT_EQ(setting("wired", "wired_use_dhcp"), save.dhcp_after);

        // The link and DHCP client lines of what the save had the box run.
        bool settled = false;
        std::vector<std::string> run;
        for (const std::string& line : commands_settled(*root_, mark, &settled))
            if (line == up || line.rfind("aS41dhcpcd ", 0) == 0) run.push_back(line);
        EXPECT_TRUE(settled) << box_->output();
        EXPECT_EQ(run, save.run);
    }
    // Back to the factory file and DHCP for the tests after this one.
    root_->write(kStatic, root_->read("/params/conf_def/etc/dhcpcd-static.conf"));
    root_->set_setting("wired", "wired_use_dhcp", "1");
}

// Every section that is read and saved, saved back with exactly what its
// read gave, as a page does: the next read gives the same, every file a
// save may write is as it was, and the wired link stays up (a save may
// restart it, never take it down). The net_settings read gives no wired_on,
// nor the access point's passphrase. The one change: a multi_mode save
// always sets the access point's channel and network for the box's role
// (here no multishow receiver: channel 165, 192.168.118.1 and its range),
// which moves an access point on channel 36.
void WebSettings::save_back_each_section()
{
    TestRoot& root = *root_;
    // The factory access point's channel and network.
    const std::string hostapd = with_line(root.read(kHostapd), "channel", "36");
    root.write(kHostapd, hostapd);
    root.write(kDnsmasq, root.read("/params/conf_def/dnsmasq.conf"));
    const std::string dnsmasq_moved = "interface=wlan0\n"
                                      "bind-interfaces\n"
                                      "dhcp-range=192.168.118.2,192.168.118.240,255.255.255.0,4h\n"
                                      "dhcp-option=3,192.168.118.1\n"
                                      "dhcp-option=6,192.168.118.1\n"
                                      "listen-address=192.168.118.1\n";
    const std::string hostapd_moved = with_line(hostapd, "channel", "165");

    for (const char* section : {"wifi_ap_settings", "net_settings", "network_settings", "video_out", "multi_screen",
                                "pin_code", "hdmi_input", "miracast", "multi_mode", "camera", "airplay", "dlna",
                                "compere_mode"}) {
        SCOPED_TRACE(section);
        const std::string read = api(std::string("section=") + section + "&action=read");
        bool ok = false;
        const ReplyFields fields = reply_fields(read, &ok);
        ASSERT_TRUE(ok && reply_err_code(read) == 0) << read;
        std::map<std::string, std::string> expected;
        for (const char* file : kSavedFiles) expected[file] = root.read(file);
        if (std::string(section) == "multi_mode") {
            expected[kHostapd] = hostapd_moved;
            expected[kDnsmasq] = dnsmasq_moved;
        }
        const size_t mark = root.commands().size();

        const std::string save = std::string("section=") + section + "&action=save&" + query_of(fields);
        const std::string reply = api(save);
        EXPECT_EQ(reply_err_code(reply), 0) << save << "\n" << reply;
        EXPECT_EQ(reply_fields(api(std::string("section=") + section + "&action=read")), fields) << save;
        for (const char* file : kSavedFiles) EXPECT_EQ(root.read(file), expected[file]) << file << " after " << save;
        bool settled = false;
        for (const std::string& line : commands_settled(root, mark, &settled))
            EXPECT_NE(line, "ifconfig eth0 down") << save;
        EXPECT_TRUE(settled);
    }
}

TEST_F(WebSettings, ASaveOfWhatItsReadGaveChangesNothing)
{
    root_->set_setting("wired", "wired_on", "1");
    root_->set_setting("wired", "wired_use_dhcp", "1");
    save_back_each_section();
}

// A net_settings save carries the access point and the network: it is taken
// whole or not at all. A part refused (the access point's channel not of
// its band, a name too long; a static address malformed, or none given or
// stored) writes and runs nothing of the other; a save of one part alone
// keeps the other as it is stored.
TEST_F(WebStaticAddress, ANetSettingsSaveIsTakenWholeOrNotAtAll)
{
    const std::string header = "allowinterfaces eth0\ninterface eth0\n";
    const std::string stored = header + "static ip_address=10.20.0.5/24\nstatic subnet_mask=255.255.255.0\n"
                                        "static routers=10.20.0.1\nstatic domain_name_servers=10.20.0.53\n";
    const std::string no_address = header + "static routers=10.20.0.1\n";
    ASSERT_EQ(err_code(api("section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=Whole01&wifi_fre=g5"
                           "&wifi_channel=36")),
              0);
    root_->write(kStatic, stored);
    root_->set_setting("wired", "wired_on", "1");
    root_->set_setting("wired", "wired_use_dhcp", "1");
    bool settled = false;
    commands_settled(*root_, root_->commands().size(), &settled); // the access point's restart
    ASSERT_TRUE(settled) << box_->output();
    const std::string hostapd = root_->read(kHostapd), mpp = root_->read(kMpp), p2p = root_->read(kP2p);
    // The texts as a change writes them, from the ones above.
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string renamed_hostapd = with(hostapd, "\nssid=Whole01\n", "\nssid=Whole03\n");
    const std::string renamed_mpp = with(mpp, "ssid=Whole01", "ssid=Whole03");
    const std::string renamed_static_mpp = with(renamed_mpp, "wired_use_dhcp=1", "wired_use_dhcp=0");
    const std::string readdressed = with(stored, "10.20.0.5/24", "10.9.9.9/24");
    const std::string up = "ifconfig eth0 up", reboot = "busybox reboot";
    const std::string by_static = "aS41dhcpcd start " + root_->path(kStatic);
    const std::string by_dhcp = "aS41dhcpcd start " + root_->path("/params/conf/etc/dhcpcd-eth0.conf");

    const std::string save = "section=net_settings&action=save&";
    const std::string static_new = "&wired_use_dhcp=false&wired_ipaddr=10.9.9.9%2F24";
    struct Row {
        const char* what;
        const std::string* file_before; // dhcpcd-static.conf written first; none: as the row before left it
        std::string query;
        int err_code;
        std::string hostapd, mpp, statics;
        std::vector<std::string> run; // the wired link, DHCP client and restart lines, sorted
    } rows[] = {
        {"network refused, static with no address", &no_address,
         save + "wifi_ssid=Whole02&wired_use_dhcp=false", -1, hostapd, mpp, no_address, {}},
        {"network refused, a malformed address", &stored, save + "wifi_ssid=Whole02&wired_use_dhcp=false"
                                                                 "&wired_ipaddr=10.9.9.300",
         -1, hostapd, mpp, stored, {}},
        {"access point refused, channel 13 on 5 GHz", nullptr, save + "wifi_fre=g5&wifi_channel=13" + static_new, -1,
         hostapd, mpp, stored, {}},
        {"access point refused, a name of 33 bytes", nullptr,
         save + "wifi_ssid=" + std::string(33, 'n') + static_new, -1, hostapd, mpp, stored, {}},
        {"both taken", nullptr, save + "wifi_ssid=Whole03" + static_new, 0, renamed_hostapd, renamed_static_mpp,
         readdressed, {by_static, reboot, up}},
        {"the wired fields alone", nullptr, save + "wired_use_dhcp=true", 0, renamed_hostapd, renamed_mpp,
         readdressed, {by_dhcp, up}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.file_before) root_->write(kStatic, *row.file_before);
        const std::string p2p_before = root_->read(kP2p);
        const size_t mark = root_->commands().size();
        const std::string reply = api(row.query);
        EXPECT_EQ(err_code(reply), row.err_code) << row.query << "\n" << reply;
        EXPECT_EQ(root_->read(kHostapd), row.hostapd);
        EXPECT_EQ(root_->read(kMpp), row.mpp);
        EXPECT_EQ(root_->read(kStatic), row.statics);
        if (row.err_code != 0) {
            EXPECT_EQ(root_->read(kP2p), p2p_before);
        }
        std::vector<std::string> run;
        for (const std::string& line : commands_settled(*root_, mark, &settled))
            if (line == up || line == "ifconfig eth0 down" || line == reboot || line.rfind("aS41dhcpcd ", 0) == 0)
                run.push_back(line);
        EXPECT_TRUE(settled) << box_->output();
        std::sort(run.begin(), run.end());
        EXPECT_EQ(run, row.run);
    }
    EXPECT_NE(root_->read(kP2p), p2p);
    // Back to the factory file for the tests after this one.
    root_->write(kStatic, root_->read("/params/conf_def/etc/dhcpcd-static.conf"));
}

// The PIN turned on and off again in one run of the box: the second save
// is compared with the stored flag, not with the one the box runs with
// until its next start, and stores the PIN off, as wpa_supplicant's file.
TEST_F(WebSettings, APinTurnedOnAndOffAgainIsStoredOff)
{
    ASSERT_EQ(setting("mpp", "pin_code_on"), "0");
    const int reboots = reboots_asked(*root_);
    std::string reply = api("section=pin_code&action=save&use_input_code=true");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("mpp", "pin_code_on"), "1");
    EXPECT_TRUE(has_line(kP2p, "config_methods=physical_display")) << root_->read(kP2p);

    reply = api("section=pin_code&action=save&use_input_code=false");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("mpp", "pin_code_on"), "0");
    EXPECT_TRUE(has_line(kP2p, "config_methods=virtual_push_button")) << root_->read(kP2p);
    EXPECT_TRUE(wait_until([&] { return reboots_asked(*root_) >= reboots + 2; }, 20s)) << box_->output();
}

// A static address runs the mask the save gave: where the file has no mask
// line, dhcpcd runs the address's prefix length, or without one the mask of
// its class (255.0.0.0 for 10.x), so a mask given that differs is written
// as a line. A read shows the mask the stored file runs with, and a line
// the file lacks as nothing (no gateway runs then); saved back, the read
// changes nothing.
TEST_F(WebStaticAddress, AStaticAddressRunsTheMaskTheSaveGave)
{
    const std::string header = "allowinterfaces eth0\ninterface eth0\n";
    const std::string factory = root_->read("/params/conf_def/etc/dhcpcd-static.conf");
    ASSERT_EQ(factory, header + "static ip_address=192.168.1.100/24\nstatic routers=192.168.1.1\n"
                                "static domain_name_servers=192.168.1.1\n");
    const std::string no_prefix = header + "static ip_address=10.1.2.3\n";
    const std::string save = "section=network_settings&action=save&wired_on=true&wired_use_dhcp=false";
    struct Row {
        const char* what;
        std::string file_before;
        std::string shown_before; // the mask, gateway and name server a read shows
        std::string query;
        std::string file_after;
        std::string shown_after;
    } rows[] = {
        {"the factory file, a new address without prefix and the mask it showed", factory,
         "255.255.255.0 192.168.1.1 192.168.1.1",
         save + "&wired_ipaddr=10.1.2.3&wired_ipmask=255.255.255.0",
         header + "static ip_address=10.1.2.3\nstatic routers=192.168.1.1\nstatic domain_name_servers=192.168.1.1\n"
                  "static subnet_mask=255.255.255.0\n",
         "255.255.255.0 192.168.1.1 192.168.1.1"},
        {"the factory file, a mask of 16 bits", factory, "255.255.255.0 192.168.1.1 192.168.1.1",
         save + "&wired_ipmask=255.255.0.0",
         header + "static ip_address=192.168.1.100/24\nstatic routers=192.168.1.1\n"
                  "static domain_name_servers=192.168.1.1\nstatic subnet_mask=255.255.0.0\n",
         "255.255.0.0 192.168.1.1 192.168.1.1"},
        {"an address with the prefix of the mask given", factory, "255.255.255.0 192.168.1.1 192.168.1.1",
         save + "&wired_ipaddr=10.1.2.3%2F16&wired_ipmask=255.255.0.0",
         header + "static ip_address=10.1.2.3/16\nstatic routers=192.168.1.1\nstatic domain_name_servers=192.168.1.1\n",
         "255.255.0.0 192.168.1.1 192.168.1.1"},
        {"no prefix, no mask line: the class mask; a gateway given where none ran", no_prefix, "255.0.0.0  ",
         save + "&wired_ipgateway=192.168.1.1&wired_pridns=114.114.114.114",
         no_prefix + "static routers=192.168.1.1\nstatic domain_name_servers=114.114.114.114\n",
         "255.0.0.0 192.168.1.1 114.114.114.114"},
        // A new address given without a mask keeps the mask the link ran
        // with: without a line, it would run the mask of its own class.
        {"the factory file, a new address alone", factory, "255.255.255.0 192.168.1.1 192.168.1.1",
         save + "&wired_ipaddr=10.1.2.3",
         header + "static ip_address=10.1.2.3\nstatic routers=192.168.1.1\nstatic domain_name_servers=192.168.1.1\n"
                  "static subnet_mask=255.255.255.0\n",
         "255.255.255.0 192.168.1.1 192.168.1.1"},
        {"the factory file, a new address with the mask sent empty", factory, "255.255.255.0 192.168.1.1 192.168.1.1",
         save + "&wired_ipaddr=10.1.2.3&wired_ipmask=",
         header + "static ip_address=10.1.2.3\nstatic routers=192.168.1.1\nstatic domain_name_servers=192.168.1.1\n"
                  "static subnet_mask=255.255.255.0\n",
         "255.255.255.0 192.168.1.1 192.168.1.1"},
        // The prefix given is the mask given: a mask line, which dhcpcd runs
        // over a prefix, is made to say the same.
        {"a mask line, and an address with another prefix", header + "static ip_address=192.168.1.100\n"
                                                                     "static subnet_mask=255.255.255.0\n",
         "255.255.255.0  ", save + "&wired_ipaddr=10.1.2.3%2F16",
         header + "static ip_address=10.1.2.3/16\nstatic subnet_mask=255.255.0.0\n", "255.255.0.0  "},
        // The classes' bounds, each address stored alone and a new one of
        // the next class given alone: 127 is of 8 bits, 128 to 191 of 16,
        // 192 of 24.
        {"127.x, then 128.x", header + "static ip_address=127.1.2.3\n", "255.0.0.0  ", save + "&wired_ipaddr=128.1.2.3",
         header + "static ip_address=128.1.2.3\nstatic subnet_mask=255.0.0.0\n", "255.0.0.0  "},
        {"128.x, then 191.x", header + "static ip_address=128.1.2.3\n", "255.255.0.0  ",
         save + "&wired_ipaddr=191.1.2.3", header + "static ip_address=191.1.2.3\n", "255.255.0.0  "},
        {"191.x, then 192.168.x", header + "static ip_address=191.1.2.3\n", "255.255.0.0  ",
         save + "&wired_ipaddr=192.168.5.6",
         header + "static ip_address=192.168.5.6\nstatic subnet_mask=255.255.0.0\n", "255.255.0.0  "},
        {"192.168.x, then 10.x", header + "static ip_address=192.168.5.6\n", "255.255.255.0  ",
         save + "&wired_ipaddr=10.1.2.3", header + "static ip_address=10.1.2.3\nstatic subnet_mask=255.255.255.0\n",
         "255.255.255.0  "},
    };
    auto shown = [&] {
        const ReplyFields fields = reply_fields(api("section=network_settings&action=read"));
        std::map<std::string, std::string> by_name(fields.begin(), fields.end());
        return by_name["wired_ipmask"] + " " + by_name["wired_ipgateway"] + " " + by_name["wired_pridns"];
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        root_->write(kStatic, row.file_before);
        EXPECT_EQ(shown(), row.shown_before);
        std::string reply = api(row.query);
        EXPECT_EQ(err_code(reply), 0) << row.query << "\n" << reply;
        EXPECT_EQ(root_->read(kStatic), row.file_after);
        EXPECT_EQ(shown(), row.shown_after);

        const std::string read = api("section=network_settings&action=read");
        reply = api("section=network_settings&action=save&" + query_of(reply_fields(read)));
        EXPECT_EQ(err_code(reply), 0) << reply;
        EXPECT_EQ(root_->read(kStatic), row.file_after) << "saved back: " << read;
    }
    // Back to the factory file and DHCP for the tests after this one.
    bool settled = false;
    commands_settled(*root_, root_->commands().size(), &settled);
    root_->write(kStatic, factory);
    root_->set_setting("wired", "wired_use_dhcp", "1");
}

// A static address the link cannot run is refused, as a malformed one is:
// a prefix of 0 bits (dhcpcd puts no address on eth0), a mask that is not
// ones followed by zeros (the link gets no route to its own network). The
// save answers -1, writes nothing and runs nothing, a net_settings save
// with its access-point part too.
TEST_F(WebStaticAddress, StaticAddressesTheLinkCannotRunAreRefused)
{
    const std::string save = "section=network_settings&action=save&wired_on=true&wired_use_dhcp=false";
    const std::string whole = "section=net_settings&action=save&wifi_ssid=Unrun01&wired_on=true&wired_use_dhcp=false";
    const std::string queries[] = {
        save + "&wired_ipaddr=10.1.2.3%2F0",
        save + "&wired_ipaddr=10.1.2.3%2F0&wired_ipmask=255.255.255.0",
        save + "&wired_ipmask=255.0.255.0",
        save + "&wired_ipaddr=10.1.2.3&wired_ipmask=255.255.255.1",
        save + "&wired_ipmask=0.0.0.0",
        whole + "&wired_ipaddr=10.1.2.3%2F0",
        whole + "&wired_ipmask=255.0.255.0",
    };
    std::vector<std::string> before = files();
    before.push_back(root_->read(kStatic));
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        const size_t mark = root_->commands().size();
        const std::string reply = api(query);
        EXPECT_EQ(err_code(reply), -1) << reply;
        std::vector<std::string> now = files();
        now.push_back(root_->read(kStatic));
        EXPECT_EQ(now, before);
        bool settled = false;
        for (const std::string& line : commands_settled(*root_, mark, &settled))
            EXPECT_TRUE(line.rfind("ifconfig ", 0) != 0 && line.rfind("aS41dhcpcd ", 0) != 0 &&
                        line != "busybox reboot")
                << line;
        EXPECT_TRUE(settled) << box_->output();
    }
}

// Saves that read and write the access point's file run one after the
// other. From 5 GHz channel 36, a save of 2.4 GHz channel 6 and a multishow
// save as a receiver (which moves a 5 GHz access point to channel 48 and
// keeps a 2.4 GHz one's channel) sent at the same moment end as 2.4 GHz
// channel 6 in whichever order they run: never a channel of the other band,
// which hostapd refuses. Both are answered 0.
TEST_F(WebAccessPointFiles, TwoSavesAtOnceLeaveAChannelOfItsBand)
{
    const std::string mpp = root_->read(kMpp);
    const std::vector<std::string> read = text_match::search(api("section=wifi_ap_settings&action=read"),
                                                             "\"wifi_ssid\":\\s*\"([^\"]*)\"");
    ASSERT_FALSE(read.empty());
    const std::string to_2g = page_url("/do?section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=" +
                                       query_of({{"", read[1]}}).substr(1) + "&wifi_fre=g2_4&wifi_channel=6");
    const std::string receiver = page_url("/do?section=multi_mode&action=save&multi_display_enable=true"
                                          "&multi_display_mode=in");
    const std::string hostapd = with_line(with_line(root_->read(kHostapd), "hw_mode", "a"), "channel", "36");
    // The replies of both, one after the other: how many answered 0.
    auto answered_zero = [](std::string replies) {
        int n = 0;
        for (std::vector<std::string> m; !(m = text_match::search(replies, "\"err_code\":\\s*(-?[0-9]+)")).empty();) {
            n += m[1] == "0";
            replies.erase(0, replies.find(m[0]) + m[0].size());
        }
        return n;
    };
    for (int pair = 0; pair < 400; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        root_->write(kHostapd, hostapd);
        // Either one asked first.
        const bool access_point_first = pair % 2 == 0;
        const std::string replies = page_curl(*box_, {"--parallel", "--parallel-immediate", "-b", cookie_,
                                                      access_point_first ? to_2g : receiver,
                                                      access_point_first ? receiver : to_2g});
        EXPECT_EQ(answered_zero(replies), 2) << replies;
        const std::string after = root_->read(kHostapd);
        EXPECT_TRUE(has_line(kHostapd, "hw_mode=b") && has_line(kHostapd, "channel=6")) << after;
        if (HasFailure()) break;
    }
    // Back to a box of no multishow and the factory access point.
    root_->write(kMpp, mpp);
    root_->write(kHostapd, hostapd);
}

// A name that looks like an escape is kept as typed, and its log line
// shows it as one text: the backslash doubled, so it cannot pass for an
// escaped line break.
TEST_F(WebAccessPointFiles, ANameThatLooksLikeAnEscapeIsKeptAndLoggedAsOneText)
{
    std::string reply = api("section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=Room%5Cx0aX"
                            "&wifi_fre=g5&wifi_channel=36");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_TRUE(has_line(kHostapd, "ssid=Room\\x0aX")) << root_->read(kHostapd);
    EXPECT_NE(box_->output().find(" new ssid Room\\\\x0aX"), std::string::npos) << box_->output();
}

// Last, as it restarts the box: a name and a passphrase holding '#' reach
// hostapd's and wpa_supplicant's files as typed, and start-up keeps them.
TEST_F(WebAccessPointFiles, NameAndPassphraseWithHashSurviveARestart)
{
    std::string reply = api("section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=Room%2307"
                            "&wifi_pwd=abc%2312345&wifi_fre=g5&wifi_channel=36");
    EXPECT_EQ(err_code(reply), 0) << reply;
    const std::string hostapd = root_->read(kHostapd);
    EXPECT_TRUE(has_line(kHostapd, "ssid=Room#07")) << hostapd;
    EXPECT_TRUE(has_line(kHostapd, "wpa_passphrase=abc#12345")) << hostapd;
    EXPECT_TRUE(has_line(kP2p, "device_name=Room#07")) << root_->read(kP2p);
    EXPECT_EQ(setting("wifi_ap", "ssid"), "Room#07");
    reply = api("section=dev_status&action=read");
    EXPECT_NE(reply.find("\"wifi_ssid_status\":\t\"Room#07\""), std::string::npos) << reply;

    start_box();
    ASSERT_TRUE(up_) << box_->output();
    EXPECT_EQ(root_->read(kHostapd), hostapd);
    EXPECT_TRUE(has_line(kP2p, "device_name=Room#07")) << root_->read(kP2p);
    EXPECT_EQ(setting("wifi_ap", "ssid"), "Room#07");
    cookie_ = login();
    reply = api("section=wifi_ap_settings&action=read");
    EXPECT_NE(reply.find("\"wifi_ssid\":\t\"Room#07\""), std::string::npos) << reply;
}

// Last too: a name with a blank at its start or end reaches every file as
// typed (in mpp.ini between quotes, so that it reads back whole) and is
// the same name at the next start, on the status page as before.
TEST_F(WebAccessPointFiles, NameWithBlanksAtItsEndsSurvivesARestart)
{
    struct Case {
        const char* query; // the name as the page sends it
        std::string name;
    } cases[] = {{"%20Room%2007", " Room 07"}, {"Room%2007%20", "Room 07 "}};
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.name + "]");
        std::string reply = api(std::string("section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=") + c.query +
                                "&wifi_fre=g5&wifi_channel=36");
        EXPECT_EQ(err_code(reply), 0) << reply;
        const std::vector<std::string> saved = files();
        EXPECT_TRUE(has_line(kHostapd, "ssid=" + c.name)) << saved[0];
        EXPECT_TRUE(has_line(kP2p, "device_name=" + c.name)) << saved[1];
        EXPECT_TRUE(has_line(kMpp, "ssid=\"" + c.name + "\"")) << saved[2];

        start_box();
        ASSERT_TRUE(up_) << box_->output();
        EXPECT_EQ(files(), saved);
        EXPECT_EQ(setting("wifi_ap", "ssid"), c.name);
        cookie_ = login();
        reply = api("section=dev_status&action=read");
        EXPECT_NE(reply.find("\"wifi_ssid_status\":\t\"" + c.name + "\""), std::string::npos) << reply;
    }
}

// Last too, as it starts the box on settings of its own: each setting is
// shown as the box runs it, and a save compares with that same reading. A
// flag is on when its number is not 0 (a wired_on of 2 brings the wired
// link up, Miracast of a number too long for 32 bits keeps the station
// beside it), a key the file lacks is what the box runs without it (the
// multishow sound on, the group 224.0.8.8), and a split-screen number the
// box does not have is the 4 windows it runs (mode 2). Saved back, every
// section changes nothing; the multishow sound saved off is stored off.
TEST_F(WebSettings, ASettingIsShownAsTheBoxRunsIt)
{
    const std::string factory = root_->read(kMpp);
    const char* const too_long = "4294967296";
    root_->set_setting("wired", "wired_on", "2");
    root_->set_setting("mpp", "miracast_on", too_long);
    root_->set_setting("hdmi_in", "as_cast_src", too_long);
    root_->set_setting("airplay", "mirror_force", too_long);
    root_->set_setting("mpp", "video_auto_full", too_long);
    root_->set_setting("multiscreen", "screen_mode", "9");
    root_->set_setting("multishow", "multishow_audio", nullptr);
    root_->set_setting("multishow", "multishow_ip", nullptr);
    // A start as after power-on: the network is brought up as the settings say.
    root_->remove("/tmp/VKT305.pid");
    const size_t mark = root_->commands().size();
    start_box();
    ASSERT_TRUE(up_) << box_->output();
    cookie_ = login();
    const std::vector<std::string> lines = root_->commands();
    const std::vector<std::string> started(lines.begin() + static_cast<long>(mark), lines.end());
    for (const char* line : {"ifconfig eth0 up", "ifconfig sta0 up"})
        EXPECT_NE(std::find(started.begin(), started.end(), line), started.end()) << line << " not run at start";

    struct Shown {
        const char* section;
        const char* member;
        const char* value;
    } shown[] = {
        {"network_settings", "wired_on", "true"},        {"miracast", "use_miracast", "true"},
        {"hdmi_input", "hdmi_in_share_enable", "true"},  {"airplay", "mirror_force_enable", "true"},
        {"video_out", "auto_fullscreen", "true"},        {"multi_screen", "multi_screen_mode", "2"},
        {"multi_mode", "multi_display_audio", "true"},   {"multi_mode", "multi_display_multi_ip", "224.0.8.8"},
    };
    for (const Shown& s : shown) {
        const ReplyFields fields = reply_fields(api(std::string("section=") + s.section + "&action=read"));
        const auto member = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == s.member; });
        ASSERT_NE(member, fields.end()) << s.section << " " << s.member;
        EXPECT_EQ(member->second, s.value) << s.section << " " << s.member;
    }
    // The 4 windows the box runs: the version's last digit is its windows.
    const ReplyFields version = reply_fields(api("section=version&action=read"));
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version.front().second.back(), '4') << version.front().second;

    save_back_each_section();

    std::string reply = api("section=multi_mode&action=save&multi_display_audio=false");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("multishow", "multishow_audio"), "0");
    root_->write(kMpp, factory);
}

} // namespace
