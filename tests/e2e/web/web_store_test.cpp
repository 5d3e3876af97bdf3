// Saves the box could not store: its settings folder (params/conf) a tmpfs
// of the box's own mount namespace, made read-only, then full to the last
// page, then with room for one more file. Every save that changes something
// answers -1, leaves every file as it was, asks for no restart and no link
// command, and logs or applies no new value; with the folder writable again
// the same saves answer 0, and the box started again reads what they stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/program.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "unit/wifi/wifi_fixture.h"
#include "web_page.h"
#include "web_reply.h"

using namespace e2e;

namespace {

constexpr const char* kConf = "/params/conf";

// One save of each section that stores something, each a change from the
// factory settings, with a member of a read that shows it stored.
struct Save {
    const char* query;
    const char* read_section;
    const char* member;
    const char* stored;
};
const Save kSaves[] = {
    {"section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=room32&wifi_fre=g5&wifi_channel=36",
     "wifi_ap_settings", "wifi_ssid", "room32"},
    {"section=network_settings&action=save&wired_on=true&wired_use_dhcp=false&wired_ipaddr=10.0.0.32%2F24",
     "network_settings", "wired_ipaddr", "10.0.0.32/24"},
    {"section=net_settings&action=save&wired_pridns=10.0.0.53", "network_settings", "wired_pridns", "10.0.0.53"},
    {"section=video_out&action=save&sound_volume=32&osd_on=false", "video_out", "sound_volume", "32"},
    {"section=multi_screen&action=save&multi_screen_mode=2&multi_screen_mode_lock=true", "multi_screen",
     "multi_screen_mode", "2"},
    {"section=pin_code&action=save&use_input_code=true", "pin_code", "use_input_code", "true"},
    {"section=hdmi_input&action=save&hdmi_in_out_enable=false", "hdmi_input", "hdmi_in_out_enable", "false"},
    {"section=miracast&action=save&use_miracast=false&miracast_type=2", "miracast", "miracast_type", "2"},
    {"section=multi_mode&action=save&multi_display_audio=true", "multi_mode", "multi_display_audio", "true"},
    {"section=camera&action=save&camera_type=0&uac_volume_mode=2", "camera", "uac_volume_mode", "2"},
    {"section=airplay&action=save&mirror_force_enable=true", "airplay", "mirror_force_enable", "true"},
    {"section=dlna&action=save&use_dlna=true", "dlna", "use_dlna", "true"},
    {"section=wifi_sta_connect&action=save&router_wifi_ssid=Office32&router_passwd=office-pass-32",
     "network_settings", "router_wifi_ssid", "Office32"},
    // One neighbour on 36 leaves 44 the quietest channel (the multishow
    // save before it moved the access point to 165).
    {"section=channel_optimize&action=save", "wifi_ap_settings", "wifi_channel", "44"},
};

// What only a save the box carries out would make it run or log.
bool restart_or_link_command(const std::string& line)
{
    for (const char* start : {"busybox reboot", "ifconfig ", "aS41dhcpcd ", "killall wpa_supplicant", "killall dhcpcd",
                              "wpa_supplicant ", "ip address flush "})
        if (line.rfind(start, 0) == 0) return true;
    return false;
}
// What a save logs where it applies a new value.
const char* const kChangeLogs[] = {" new ssid ", " new psk ", " new ch ", " new wired ", " new sta ", " new bOsdOn ",
                                   " iVolume ", " new audio samplerate", " bAudioEnabled "};
// Refused as well while nothing can be stored: a net_settings save of the
// access point alone (the network part changes nothing).
const char* const kAlsoRefused[] = {"section=net_settings&action=save&wifi_ssid=room34"};

class WebStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why) || geteuid() != 0 || !installed("curl") || !installed("nsenter"))
            GTEST_SKIP() << "needs namespaces, root, curl and nsenter";
        // The station link has an address: a station connection succeeds.
        options_.links = {"eth0,ip=192.168.1.100/24", "sta0,ip=10.77.0.2/24"};
        root_.write("/stubs/iw.out", bss("02:00:00:00:00:01", 5180, "-40.00", "Neighbour"));
        start();
    }

    void start()
    {
        box_.reset();
        box_ = std::make_unique<BoxProcess>(root_, options_);
        ASSERT_TRUE(wait_startup_over(root_, 60s) && wait_until([&] { return page_served(*box_); }, 60s))
            << box_->output();
        cookie_ = page_login(*box_, "admin", "admin");
        ASSERT_FALSE(cookie_.empty()) << box_->output();
    }
    std::string api(const std::string& query) const
    {
        return page_curl(*box_, {"-b", cookie_, page_url("/do?" + query)});
    }
    std::string member(const char* section, const char* name) const
    {
        for (const auto& [key, value] : reply_fields(api(std::string("section=") + section + "&action=read")))
            if (key == name) return value;
        return "<absent>";
    }

    // A shell script run in the box's namespaces, as root there.
    bool in_box(const std::string& script) const
    {
        ProgramRun run = run_program(box_->in_namespaces({"sh", "-ec", script}));
        EXPECT_EQ(run.status, 0) << script << "\n" << run.err;
        return run.status == 0;
    }
    std::string conf() const { return root_.path(kConf); }
    // The settings folder moves onto a tmpfs of the box's own.
    bool conf_on_tmpfs(const std::string& options)
    {
        TempDir copy;
        return in_box("cp -a '" + conf() + "/.' '" + copy.path() + "/'; mount -t tmpfs -o " + options + " boxconf '" +
                      conf() + "'; cp -a '" + copy.path() + "/.' '" + conf() + "/'");
    }
    // The folder as the box sees it.
    std::string seen_conf() const { return "/proc/" + std::to_string(box_->host_pid()) + "/root" + conf(); }
    // Every file of the settings folder, and dnsmasq's, as the box sees
    // them, by their paths in the folder. Left out: the test's own files
    // that fill the folder ("fill", "more", "inode<N>"), and the writers'
    // lock files ("mpp.ini.lock"), empty, which the first write of each file
    // makes.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(seen_conf())) {
            const std::string name = entry.path().filename();
            if (!entry.is_regular_file() || name == "fill" || name == "more" || name.rfind("inode", 0) == 0 ||
                entry.path().extension() == ".lock")
                continue;
            out[entry.path().string().substr(seen_conf().size())] = TempDir::read_file(entry.path());
        }
        out["/etc/dnsmasq.conf"] = root_.read("/etc/dnsmasq.conf");
        return out;
    }

    // Each save answers -1 and, all of them, leave every file as it was, run
    // no restart or link command and log no new value.
    void expect_each_refused_whole(const std::vector<std::string>& queries)
    {
        const std::map<std::string, std::string> before = files();
        const size_t mark = root_.commands().size(), logged = box_->output_size();
        for (const std::string& query : queries) {
            const std::string reply = api(query);
            EXPECT_EQ(reply_err_code(reply), -1) << query << "\n" << reply;
        }
        EXPECT_EQ(files(), before);
        bool settled = false;
        for (const std::string& line : commands_settled(root_, mark, &settled))
            EXPECT_FALSE(restart_or_link_command(line)) << line;
        EXPECT_TRUE(settled) << box_->output();
        const std::string log = box_->output().substr(logged);
        for (const char* change : kChangeLogs) EXPECT_EQ(log.find(change), std::string::npos) << change << "\n" << log;
    }

    TestRoot root_;
    NamespaceOptions options_;
    std::unique_ptr<BoxProcess> box_;
    std::string cookie_;
};

TEST_F(WebStore, ASaveThatCouldNotBeStoredAnswersFailedAndChangesNothing)
{
    ASSERT_TRUE(conf_on_tmpfs("size=512k"));

    struct Failing {
        const char* what;
        std::string script; // makes the folder so
    } failing[] = {
        {"read-only", "mount -o remount,ro '" + conf() + "'"},
        // Every page of the tmpfs taken: dd stops when none is left.
        {"full", "mount -o remount,rw '" + conf() + "'; dd if=/dev/zero of='" + conf() +
                     "/fill' bs=4096 2>/dev/null || true; ! printf x >'" + conf() + "/more' 2>/dev/null"},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(in_box(f.script));
        std::vector<std::string> queries(std::begin(kAlsoRefused), std::end(kAlsoRefused));
        for (const Save& save : kSaves) queries.push_back(save.query);
        expect_each_refused_whole(queries);
    }

    // Writable again: each save is taken, and kept through a start.
    ASSERT_TRUE(in_box("rm -f '" + conf() + "/fill' '" + conf() + "/more'"));
    for (const Save& save : kSaves) {
        const std::string reply = api(save.query);
        EXPECT_EQ(reply_err_code(reply), 0) << save.query << "\n" << reply;
    }
    // The folder as the box left it, for its next start.
    for (const auto& [path, content] : files())
        if (path != "/etc/dnsmasq.conf") TempDir::write_file(conf() + path, content);
    start();
    for (const Save& save : kSaves) EXPECT_EQ(member(save.read_section, save.member), save.stored) << save.query;
}

// A folder with room for one more file, as a disk nearly full: a save of
// one file is stored (its new version takes the room, the old one gives it
// back), while a save of several files is refused whole, with not one of
// them stored: the PIN (mpp.ini and wpa_supplicant's file), the access
// point's name (hostapd's file, mpp.ini and wpa_supplicant's), both parts of
// a net_settings save (the access point's name and a name server; and the
// access point's channel, one file that would fit alone, with a static
// address chosen and a name server, two files), the multishow role (mpp.ini
// and the access point's channel).
TEST_F(WebStore, ASaveOfSeveralFilesWithRoomForOneStoresNone)
{
    ASSERT_TRUE(conf_on_tmpfs("size=512k,nr_inodes=256"));
    // The writers' lock files are made by a first write: here beforehand,
    // so that the one free inode is left to the saves' new files.
    std::string locks;
    for (const char* file : {"mpp.ini", "settings.commit", "etc/hostapd.conf", "etc/p2p_supplicant.conf",
                             "etc/dhcpcd-static.conf", "etc/wpa_supplicant.conf", "etc/wpa_supplicant-nopsk.conf"})
        locks += " '" + conf() + "/" + file + ".lock'";
    ASSERT_TRUE(in_box("touch" + locks + "; i=0; while printf '' 2>/dev/null >'" + conf() + "/inode'$i; do i=$((i+1)); done; "
                       "rm '" + conf() + "/inode0'; [ \"$(stat -f -c %d '" + conf() + "')\" = 1 ]"));

    expect_each_refused_whole({"section=pin_code&action=save&use_input_code=true",
                               "section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=room35&wifi_fre=g5"
                               "&wifi_channel=36",
                               "section=net_settings&action=save&wifi_ssid=room36&wired_pridns=10.0.0.36",
                               "section=net_settings&action=save&wifi_channel=44&wired_use_dhcp=false"
                               "&wired_pridns=10.0.0.37",
                               "section=multi_mode&action=save&multi_display_enable=true&multi_display_mode=in"});
    EXPECT_EQ(member("pin_code", "use_input_code"), "false");
    EXPECT_EQ(member("wifi_ap_settings", "wifi_ssid"), ""); // the factory's: none yet

    const std::string reply = api("section=video_out&action=save&sound_volume=35");
    EXPECT_EQ(reply_err_code(reply), 0) << reply;
    EXPECT_EQ(member("video_out", "sound_volume"), "35");
}

// The output mode is set before it is stored (the display must take it),
// and put back when it cannot be stored: a mode stored stays on the
// display, while one a read-only folder refuses leaves the display in the
// mode stored. The factory monitor's modes are 1920x1080 (preferred),
// 1280x720 and 3840x2160.
TEST_F(WebStore, AnOutputModeStaysOnTheDisplayOnlyOnceStored)
{
    ASSERT_TRUE(conf_on_tmpfs("size=512k"));
    const auto screen_size = [&] {
        VirtualScreen screen;
        if (read_virtual_screen(root_.path("/tmp/vdrm/screen"), screen) != 0) return std::string("none");
        return std::to_string(screen.width) + "x" + std::to_string(screen.height);
    };
    ASSERT_TRUE(wait_until([&] { return screen_size() == "1920x1080"; })) << screen_size();

    std::string reply = api("section=video_out&action=save&video_hdmi_resu=1280x720P60");
    EXPECT_EQ(reply_err_code(reply), 0) << reply;
    EXPECT_EQ(screen_size(), "1280x720");
    EXPECT_EQ(member("video_out", "video_hdmi_resu"), "1280x720P60");

    ASSERT_TRUE(in_box("mount -o remount,ro '" + conf() + "'"));
    reply = api("section=video_out&action=save&video_hdmi_resu=3840x2160P30");
    EXPECT_EQ(reply_err_code(reply), -1) << reply;
    EXPECT_EQ(screen_size(), "1280x720");
    EXPECT_EQ(member("video_out", "video_hdmi_resu"), "1280x720P60");
}

// mpp.ini bound on itself in the box's namespace, so that nothing can be
// renamed over it (EBUSY), as over a file whose disk fails: a save of the
// access point's name writes its three files aside and its journal, puts
// hostapd's and the Wi-Fi Direct file in place, and cannot put mpp.ini.
class WebStoreRenameFails : public WebStore {
protected:
    static constexpr const char* kNameSave =
        "section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=room67&wifi_fre=g5&wifi_channel=36";

    std::string mpp() const { return conf() + "/mpp.ini"; }
    // The save of the name, made: it answers 0 and asks for the access
    // point's restart, hostapd and the Wi-Fi Direct file carry the name, and
    // mpp.ini's new version waits beside it, named by the journal.
    void save_the_name_with_mpp_ini_pinned()
    {
        ASSERT_TRUE(in_box("mount --bind '" + mpp() + "' '" + mpp() + "'"));
        const std::string old_mpp = files().at("/mpp.ini");
        const size_t mark = root_.commands().size();
        const std::string reply = api(kNameSave);
        EXPECT_EQ(reply_err_code(reply), 0) << reply;
        EXPECT_TRUE(reboot_asked_since(mark)) << box_->output();
        const std::map<std::string, std::string> made = files();
        EXPECT_EQ(made.at("/mpp.ini"), old_mpp);
        EXPECT_NE(made.at("/etc/hostapd.conf").find("\nssid=room67\n"), std::string::npos);
        EXPECT_NE(made.at("/etc/p2p_supplicant.conf").find("\ndevice_name=room67\n"), std::string::npos);
        ASSERT_EQ(made.count("/settings.commit"), 1u) << box_->output();
        ASSERT_EQ(waiting_mpp_ini(made).size(), 1u);
        EXPECT_NE(waiting_mpp_ini(made)[0].find("\nssid=room67\n"), std::string::npos);
    }
    // Whether the box ran "busybox reboot" from line `mark` of its commands
    // on (waited for a minute).
    bool reboot_asked_since(size_t mark) const
    {
        return wait_until(
            [&] {
                const std::vector<std::string> lines = root_.commands();
                return nth_line(lines, mark, "busybox reboot", 1) < lines.size();
            },
            60s);
    }
    // The new versions of mpp.ini beside it.
    static std::vector<std::string> waiting_mpp_ini(const std::map<std::string, std::string>& files)
    {
        std::vector<std::string> texts;
        for (const auto& [path, text] : files)
            if (path.rfind("/mpp.ini~", 0) == 0) texts.push_back(text);
        return texts;
    }
    // The name in each of the three files, and that no journal or new
    // version is left.
    void expect_named_whole(const char* name)
    {
        const std::map<std::string, std::string> now = files();
        EXPECT_EQ(stored_setting(root_, "wifi_ap", "ssid"), name);
        EXPECT_NE(now.at("/etc/hostapd.conf").find("\nssid=" + std::string(name) + "\n"), std::string::npos);
        EXPECT_NE(now.at("/etc/p2p_supplicant.conf").find("\ndevice_name=" + std::string(name) + "\n"),
                  std::string::npos);
        EXPECT_EQ(now.count("/settings.commit"), 0u);
        EXPECT_TRUE(waiting_mpp_ini(now).empty());
    }
};

// The save is made, and finished before anything writes one of its files
// again: no save writes one while the rename still fails, a start keeps it
// for later (the settings pass, finding two names, gives none its default),
// and the first save once the rename can be made finishes it first.
TEST_F(WebStoreRenameFails, ASaveIsFinishedBeforeItsFilesAreWrittenAgain)
{
    save_the_name_with_mpp_ini_pinned();

    // Refused: a save of several files (the PIN: mpp.ini and the Wi-Fi
    // Direct file), of mpp.ini alone (the volume), of hostapd's alone (the
    // channel), each with every file as it was.
    expect_each_refused_whole({"section=pin_code&action=save&use_input_code=true",
                               "section=video_out&action=save&sound_volume=67",
                               "section=wifi_ap_settings&action=save&wifi_on=false&wifi_ssid=room67&wifi_fre=g5"
                               "&wifi_channel=44"});
    // A file the save does not name is written.
    std::string reply = api("section=net_settings&action=save&wired_pridns=10.0.0.67");
    EXPECT_EQ(reply_err_code(reply), 0) << reply;

    // A start while the rename still fails writes none of the files.
    const std::map<std::string, std::string> left = files();
    options_.pinned = {mpp()};
    start();
    EXPECT_EQ(files(), left);

    // Once it can be made, the next save (of mpp.ini alone) finishes it
    // first; then one of several files.
    ASSERT_TRUE(in_box("umount '" + mpp() + "'"));
    reply = api("section=video_out&action=save&sound_volume=67");
    EXPECT_EQ(reply_err_code(reply), 0) << reply;
    expect_named_whole("room67");
    reply = api("section=pin_code&action=save&use_input_code=true");
    EXPECT_EQ(reply_err_code(reply), 0) << reply;

    // And a start after keeps them all.
    options_.pinned.clear();
    start();
    expect_named_whole("room67");
    EXPECT_EQ(member("video_out", "sound_volume"), "67");
    EXPECT_EQ(member("pin_code", "use_input_code"), "true");
    EXPECT_EQ(member("network_settings", "wired_pridns"), "10.0.0.67");
}

// A factory reset writes the factory files over a save not finished: the
// next start puts none of the save's new versions back over them.
TEST_F(WebStoreRenameFails, AFactoryResetGivesUpASaveNotFinished)
{
    save_the_name_with_mpp_ini_pinned();
    const size_t mark = root_.commands().size();
    const std::string reply = api("section=dev_reset&action=reset");
    EXPECT_EQ(reply_err_code(reply), 0) << reply;
    // The reset ends in a reboot once the files are copied and synced.
    ASSERT_TRUE(reboot_asked_since(mark)) << box_->output();

    start();
    const std::map<std::string, std::string> now = files();
    EXPECT_EQ(now.at("/mpp.ini"), root_.read("/params/conf_def/mpp.ini"));
    EXPECT_EQ(now.at("/etc/hostapd.conf"), root_.read("/params/conf_def/etc/hostapd.conf"));
    EXPECT_EQ(now.at("/etc/p2p_supplicant.conf"), root_.read("/params/conf_def/etc/p2p_supplicant.conf"));
    EXPECT_EQ(now.count("/settings.commit"), 0u);
    EXPECT_TRUE(waiting_mpp_ini(now).empty());
}

} // namespace
