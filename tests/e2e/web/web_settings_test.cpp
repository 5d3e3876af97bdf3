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

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "unit/wifi/wifi_fixture.h"
#include "web_page.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

constexpr const char* kHostapd = "/params/conf/etc/hostapd.conf";
constexpr const char* kP2p = "/params/conf/etc/p2p_supplicant.conf";
constexpr const char* kMpp = "/params/conf/mpp.ini";
constexpr const char* kDnsmasq = "/etc/dnsmasq.conf";
constexpr const char* kStatic = "/params/conf/etc/dhcpcd-static.conf";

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

    std::string cookie_;
};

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
// sections that carry them. Static chosen with no address stored or given
// is refused: nothing written, nothing run. Each save is followed by a
// DHCP start asked of the box directly, whose lines come after whatever the
// save had the box run.
TEST_F(WebSettings, StaticAddressFieldsLeftOutKeepTheirStoredValues)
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

    constexpr uint32_t kEthernetByDhcp = 14; // the in-process command a DHCP save asks for
    const std::string up = "ifconfig eth0 up";
    const std::string by_dhcp = "aS41dhcpcd start " + root_->path("/params/conf/etc/dhcpcd-eth0.conf");
    const std::string by_static = "aS41dhcpcd start " + root_->path(kStatic);
    const std::string dhcp = "wired_on=true&wired_use_dhcp=true", fixed = "wired_on=true&wired_use_dhcp=false";
    const std::string empty_fields = "&wired_ipaddr=&wired_ipmask=&wired_ipgateway=&wired_pridns=";
    struct Save {
        const char* what;
        const std::string* file_before; // written before the save; none: as the last save left it
        std::string query;
        int err_code;
        const std::string& file_after;
        std::vector<std::string> run; // the link and DHCP client lines
    } saves[] = {
        {"DHCP, static fields left out", nullptr, "section=network_settings&action=save&" + dhcp, 0, stored,
         {up, by_dhcp}},
        {"DHCP, static fields empty", nullptr, "section=network_settings&action=save&" + dhcp + empty_fields, 0,
         stored, {up, by_dhcp}},
        {"static after DHCP, fields left out: the kept address", nullptr,
         "section=network_settings&action=save&" + fixed, 0, stored, {up, by_static}},
        {"static with new values", nullptr,
         "section=network_settings&action=save&" + fixed +
             "&wired_ipaddr=10.30.0.7%2F16&wired_ipmask=255.255.0.0&wired_ipgateway=10.30.0.1&wired_pridns=10.30.0.53",
         0, renewed, {up, by_static}},
        {"net_settings: static, the gateway alone", nullptr,
         "section=net_settings&action=save&" + ap + "&" + fixed + "&wired_ipgateway=10.30.0.254", 0, gateway_changed,
         {up, by_static}},
        {"net_settings: DHCP, static fields empty", nullptr,
         "section=net_settings&action=save&" + ap + "&" + dhcp + empty_fields + "&wired_secdns=", 0, gateway_changed,
         {up, by_dhcp}},
        {"static, the address emptied before, left out", &emptied,
         "section=network_settings&action=save&" + fixed + "&wired_ipmask=255.255.255.0", -1, emptied, {}},
        {"net_settings: static, no address line, left out", &no_address,
         "section=net_settings&action=save&" + ap + "&" + fixed + empty_fields, -1, no_address, {}},
    };
    for (const Save& save : saves) {
        SCOPED_TRACE(save.what);
        if (save.file_before) root_->write(kStatic, *save.file_before);
        const std::vector<std::string> before = files();
        const size_t mark = root_->commands().size();
        const std::string reply = api(save.query);
        EXPECT_EQ(err_code(reply), save.err_code) << save.query << "\n" << reply;
        EXPECT_EQ(root_->read(kStatic), save.file_after);
        if (save.err_code != 0) EXPECT_EQ(files(), before) << "written by a refused save";
        else EXPECT_EQ(setting("wired", "wired_use_dhcp"), save.run.back() == by_dhcp ? "1" : "0");

        // The lines since the save up to the DHCP start asked after it.
        EXPECT_TRUE(root_->send_command(kEthernetByDhcp, 0));
        std::vector<std::string> run;
        const bool marked = wait_until(
            [&] {
                run.clear();
                const std::vector<std::string> lines = root_->commands();
                for (size_t i = mark; i < lines.size(); ++i)
                    if (lines[i] == up || lines[i].rfind("aS41dhcpcd ", 0) == 0) run.push_back(lines[i]);
                return run.size() > save.run.size() && run.back() == by_dhcp;
            },
            30s);
        EXPECT_TRUE(marked) << box_->output();
        std::vector<std::string> expected = save.run;
        expected.push_back(by_dhcp);
        EXPECT_EQ(run, expected);
    }
    // Back to the factory file and DHCP for the tests after this one.
    root_->write(kStatic, root_->read("/params/conf_def/etc/dhcpcd-static.conf"));
    root_->set_setting("wired", "wired_use_dhcp", "1");
}

// A name that looks like an escape is kept as typed, and its log line
// shows it as one text: the backslash doubled, so it cannot pass for an
// escaped line break.
TEST_F(WebSettings, ANameThatLooksLikeAnEscapeIsKeptAndLoggedAsOneText)
{
    std::string reply = api("section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=Room%5Cx0aX"
                            "&wifi_fre=g5&wifi_channel=36");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_TRUE(has_line(kHostapd, "ssid=Room\\x0aX")) << root_->read(kHostapd);
    EXPECT_NE(box_->output().find(" new ssid Room\\\\x0aX"), std::string::npos) << box_->output();
}

// Last, as it restarts the box: a name and a passphrase holding '#' reach
// hostapd's and wpa_supplicant's files as typed, and start-up keeps them.
TEST_F(WebSettings, NameAndPassphraseWithHashSurviveARestart)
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
TEST_F(WebSettings, NameWithBlanksAtItsEndsSurvivesARestart)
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

} // namespace
