// The web administration of the running box, in its own namespaces, spoken
// to with curl on port 80: login with the factory password, settings read
// and written, the device state's first CPU reading, a picture upload, a password change and a reboot request, the
// scanned network list and the channel optimisation, the moderator page
// commanding a connected sender.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/firmware_image.h"
#include "common/program.h"
#include "drm/virtual_screen.h"
#include "screen_psnr.h"
#ifdef MSG_SENDER
#include "../msgsrv/sender_peer.h"
#endif
#include "unit/wifi/wifi_fixture.h"
#include "web_page.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

class WebAdmin : public BoxWebSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!can_run()) return;
        root_ = new TestRoot;
        // The kernel's CPU counters as a box sees them some time after boot:
        // each of the four cores was busy half its time (the aggregate line
        // is not used).
        root_->remove("/proc/stat");
        root_->write("/proc/stat", "cpu  600 200 400 1200 0 0 0 0 0 0\n"
                                   "cpu0 150 50 100 300 0 0 0 0 0 0\ncpu1 150 50 100 300 0 0 0 0 0 0\n"
                                   "cpu2 150 50 100 300 0 0 0 0 0 0\ncpu3 150 50 100 300 0 0 0 0 0 0\n");
        // A box of a maker: its controller logs in under the maker's name,
        // with the password kept for that name in ZXpassfile (none yet).
        root_->set_setting("mpp", "odm_name", "ACME");
        box_ = new BoxProcess(*root_);
        // The server is up once the login page is served.
        up_ = wait_until([] { return page_served(*box_); }, 60s);
    }

    static std::string url(const std::string& path) { return page_url(path); }
    static std::string curl(const std::vector<std::string>& args) { return page_curl(*box_, args); }
    static std::string api(const std::string& query, const std::string& cookie = "")
    {
        std::vector<std::string> args;
        if (!cookie.empty()) args = {"-b", cookie};
        args.push_back(url("/do?" + query));
        return curl(args);
    }
    static std::string login(const std::string& user, const std::string& password)
    {
        return page_login(*box_, user, password);
    }
    static std::string setting(const char* section, const char* key) { return stored_setting(*root_, section, key); }
    static int reboots() { return reboots_asked(*root_); }
    // Whether the screen shows the home picture (the one stored now, as
    // ffmpeg decodes it; the network details drawn over it cost a few dB)
    // within a few seconds.
    static bool home_shown()
    {
        ProgramRun home = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                       root_->path("/picture/home.jpg"), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        VirtualScreen screen;
        double last = 0;
        bool shown = wait_until(
            [&] {
                return read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen) == 0 &&
                       (last = psnr(screen, home.out)) >= 20;
            },
            10s);
        if (!shown) printf("PSNR against the home picture: %.1f dB\n", last);
        return shown;
    }
};

TEST_F(WebAdmin, LoginReadAndWriteSettings)
{
    // No session before a login, whatever the cookie says.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-b", "username=admin; sessionid=947",
                    url("/do?section=video_out&action=read")}),
              "401");
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());

    std::string video = api("section=video_out&action=read", cookie);
    EXPECT_NE(video.find("\"sound_volume\":\t\"50\""), std::string::npos) << video;
    EXPECT_NE(video.find("\"err_code\":\t0"), std::string::npos) << video;

    EXPECT_EQ(setting("multiscreen", "screen_lock"), "1");
    std::string saved = api("section=multi_screen&action=save&multi_screen_mode=4&multi_screen_mode_lock=false", cookie);
    EXPECT_NE(saved.find("\"err_code\":\t0"), std::string::npos) << saved;
    EXPECT_EQ(setting("multiscreen", "screen_lock"), "0");

    // A passphrase with a line break never reaches hostapd's file.
    std::string hostapd = root_->read("/params/conf/etc/hostapd.conf");
    std::string refused = api("section=wifi_ap_settings&action=save&wifi_ssid=x%0Actrl_interface=/tmp&wifi_on=true", cookie);
    EXPECT_NE(refused.find("\"err_code\":\t-1"), std::string::npos) << refused;
    EXPECT_EQ(root_->read("/params/conf/etc/hostapd.conf"), hostapd);
}

TEST_F(WebAdmin, ValuesOutsideTheirRangeAndTextsTheirFileCannotHoldAreRefused)
{
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    const std::vector<std::string> files = {"/params/conf/mpp.ini", "/params/conf/etc/hostapd.conf",
                                            "/params/conf/etc/wpa_supplicant.conf",
                                            "/params/conf/etc/wpa_supplicant-nopsk.conf",
                                            "/params/conf/etc/dhcpcd-static.conf", "/root/web/passfile"};
    std::vector<std::string> before;
    for (const std::string& f : files) before.push_back(root_->exists(f) ? root_->read(f) : "<absent>");
    const size_t commands_before = root_->commands().size();

    // Volume 0 to 100; sample rate 44100 or 48000; screen mode 0 to 7
    // (grids of 1, 2, 4, 6 and 9 windows, a row, two portraits); Miracast
    // type 1 (one sink) or 2 (a group of its own); camera 0 or 1. Numbers
    // are decimal and whole.
    const char* refused[] = {
        "section=video_out&action=save&sound_volume=2147483647",
        "section=video_out&action=save&sound_volume=1000",
        "section=video_out&action=save&sound_volume=101",
        "section=video_out&action=save&sound_volume=-1",
        "section=video_out&action=save&sound_volume=99999999999",
        "section=video_out&action=save&sound_volume=50abc",
        "section=video_out&action=save&sound_volume=0x20",
        "section=video_out&action=save&audio_sample_rate=22050",
        "section=video_out&action=save&audio_sample_rate=0",
        "section=multi_screen&action=save&multi_screen_mode=-5",
        "section=multi_screen&action=save&multi_screen_mode=99999",
        "section=multi_screen&action=save&multi_screen_mode=8",
        "section=miracast&action=save&miracast_type=0",
        "section=miracast&action=save&miracast_type=3",
        "section=camera&action=save&camera_type=-1",
        "section=camera&action=save&camera_type=2",
        "section=camera&action=save&uac_volume_mode=4294967296",
        // Channels are numbered 1 to 196.
        "section=wifi_ap_settings&action=save&wifi_channel=0",
        "section=wifi_ap_settings&action=save&wifi_channel=197",
        "section=wifi_ap_settings&action=save&wifi_channel=36;x",
        // wpa_supplicant's files quote names and passphrases; a passphrase has 8 to 63 characters.
        "section=wifi_sta_connect&action=save&router_wifi_ssid=x%22y&router_passwd=12345678",
        "section=wifi_sta_connect&action=save&router_wifi_ssid=home&router_passwd=1234567%22",
        "section=wifi_sta_connect&action=save&router_wifi_ssid=home&router_passwd=1234567",
        "section=wifi_ap_settings&action=save&wifi_ssid=x%22y&wifi_channel=48",
        // dhcpcd's static addresses are dotted quads (the address with its prefix length).
        "section=network_settings&action=save&wired_ipaddr=192.168.1.300",
        "section=network_settings&action=save&wired_ipaddr=10.0.0.1/33",
        "section=network_settings&action=save&wired_ipaddr=10.0.0.1%20nohook",
        "section=network_settings&action=save&wired_ipmask=255.255.255.0/24",
        "section=network_settings&action=save&wired_ipgateway=router",
        "section=network_settings&action=save&wired_pridns=8.8.8",
        // No control character or NUL in any field.
        "section=wifi_ap_settings&action=save&wifi_ssid=a%00b&wifi_channel=48",
        "section=video_out&action=save&osd_color=white%7F",
        "section=login_pwd&action=update&admin_pwd_old=admin&admin_pwd_new=Ab1%00x",
        "section=login_pwd&action=update&admin_pwd_old=admin%00junk&admin_pwd_new=Ab1x",
        // A value that looks like an escape stays one text on its line.
        "section=video_out&action=save&sound_volume=5%5Cx0aFORGED",
    };
    for (const char* query : refused) {
        std::string reply = api(query, cookie);
        EXPECT_NE(reply.find("\"err_code\":\t-1"), std::string::npos) << query << "\n" << reply;
    }
    // A password with a NUL after the right one is no login.
    EXPECT_EQ(login("admin", "admin%00junk"), "");
    EXPECT_EQ(login("admin%00x", "admin"), "");

    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(root_->exists(files[i]) ? root_->read(files[i]) : "<absent>", before[i]) << files[i];
    // Nothing was run for them: no station restarted, no address flushed, no reboot.
    const std::vector<std::string> commands = root_->commands();
    for (size_t i = commands_before; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].find("wpa_supplicant"), std::string::npos) << commands[i];
        EXPECT_EQ(commands[i].find("flush"), std::string::npos) << commands[i];
        EXPECT_EQ(commands[i].find("reboot"), std::string::npos) << commands[i];
    }
    const std::string log = box_->output();
    EXPECT_NE(log.find("web request refused: sound_volume 1000 is not an allowed value"), std::string::npos);
    EXPECT_NE(log.find("web request refused: sound_volume 5\\\\x0aFORGED is not an allowed value"), std::string::npos);
    EXPECT_NE(log.find("web request refused: a field holds a control character"), std::string::npos);
    EXPECT_NE(log.find("web settings refused: channel 197 is no channel number"), std::string::npos);
    EXPECT_NE(log.find("web settings refused: address 192.168.1.300 is no IPv4 address"), std::string::npos);

    // The edges of each range are taken (the stored values, so nothing changes).
    for (const char* query : {"section=multi_screen&action=save&multi_screen_mode=4&multi_screen_mode_lock=true",
                              "section=miracast&action=save&miracast_type=1&use_miracast=false",
                              "section=camera&action=save&camera_type=0&uac_volume_mode=1"}) {
        std::string reply = api(query, cookie);
        EXPECT_NE(reply.find("\"err_code\":\t0"), std::string::npos) << query << "\n" << reply;
    }
    ASSERT_FALSE(login("admin", "admin").empty());
}

// A password that is not stored (no file, a file that cannot be read, no
// key, an empty value) lets no one in, with an empty password or any other;
// a stored one does.
TEST_F(WebAdmin, APasswordNotStoredMatchesNothing)
{
    // The controller's login: its device type, product and the box's maker.
    const std::string controller =
        "username=ACME&devicetype=ZiruvEvuzedozedEveziZ&productid=QIRVAN&odmname=ACME&password=";
    struct Case {
        bool is_controller;
        const char* file; // the password file's content; null: none
        bool folder;      // a folder in the file's place: it cannot be read
        const char* password;
        bool let_in;
    };
    // At most four refused in a row, then one let in: five would hold this
    // address back for a while.
    const Case cases[] = {
        {true, nullptr, false, "", false},
        {true, nullptr, true, "", false},
        {true, "OTHER=zx\n", false, "", false},
        {true, "ACME=\n", false, "", false},
        {true, "ACME=zx\n", false, "zx", true},
        {false, nullptr, false, "", false},
        {false, nullptr, false, "admin", false},
        {false, "admin=\n", false, "", false},
        {false, "admin=admin\n", false, "admin", true}, // the factory password
    };
    for (const Case& c : cases) {
        const std::string file = c.is_controller ? "/params/conf/ZXpassfile" : "/root/web/passfile";
        std::filesystem::remove_all(root_->path(file));
        if (c.folder) std::filesystem::create_directory(root_->path(file));
        if (c.file) root_->write(file, c.file);
        const std::string query = (c.is_controller ? controller : "username=admin&password=") + c.password;
        const std::string reply = curl({url("/do?action=login&" + query)});
        const std::string what = file + " " + (c.file ? c.file : c.folder ? "<folder>" : "<none>") + " " + query;
        if (c.let_in) {
            EXPECT_EQ(reply.rfind("{\"result\":true,\"sessionId\":\"", 0), 0u) << what << "\n" << reply;
        } else {
            EXPECT_EQ(reply, "{\"result\":false,\"sessionId\":\"\"}\r\n\r\n") << what;
        }
    }
    std::filesystem::remove_all(root_->path("/params/conf/ZXpassfile"));
}

TEST_F(WebAdmin, FirstDeviceStateMeasuresFromBoot)
{
    // Start-up primes only the process sampler, so the page's first CPU
    // reading counts from the kernel's zero: 50 % on each of four cores.
    std::string cookie = login("admin", "admin");
    std::string state = api("section=dev_state&action=read", cookie);
    EXPECT_NE(state.find("\"dev_cpu\":\t\"200%/400%\""), std::string::npos) << state;
    // Nothing moved since: no load is measured (shown as 1 %).
    state = api("section=dev_state&action=read", cookie);
    EXPECT_NE(state.find("\"dev_cpu\":\t\"1%/400%\""), std::string::npos) << state;
}

// The factory static address has a prefix length: the page shows it whole,
// and saving the page as it was read keeps it; a value longer than its
// field is refused and changes nothing.
TEST_F(WebAdmin, NetworkPageKeepsTheStaticAddressWhole)
{
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    const std::string file = "/params/conf/etc/dhcpcd-static.conf";
    ASSERT_NE(root_->read(file).find("\nstatic ip_address=192.168.1.100/24\n"), std::string::npos);
    std::string read = api("section=network_settings&action=read", cookie);
    EXPECT_NE(read.find("\"wired_ipaddr\":\t\"192.168.1.100/24\""), std::string::npos) << read;
    EXPECT_NE(read.find("\"err_code\":\t0"), std::string::npos) << read;

    std::string saved = api("section=network_settings&action=save&wired_on=true&wired_use_dhcp=true"
                            "&wired_ipaddr=192.168.1.100%2F24&wired_ipmask=255.255.255.0"
                            "&wired_ipgateway=192.168.1.1&wired_pridns=192.168.1.1",
                            cookie);
    EXPECT_NE(saved.find("\"err_code\":\t0"), std::string::npos) << saved;
    const std::string kept = root_->read(file);
    EXPECT_NE(kept.find("\nstatic ip_address=192.168.1.100/24\n"), std::string::npos) << kept;

    const std::string too_long(64, '1');
    std::string refused = api("section=network_settings&action=save&wired_on=true&wired_use_dhcp=true&wired_ipaddr=" +
                                  too_long + "&wired_ipgateway=192.168.1.1",
                              cookie);
    EXPECT_NE(refused.find("\"err_code\":\t-1"), std::string::npos) << refused;
    EXPECT_EQ(root_->read(file), kept);
}

TEST_F(WebAdmin, StandbyPictureUpload)
{
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    // The factory logo is a JPEG the box shows: uploaded as the standby picture.
    std::string logo = root_->path("/picture/logo.jpg");
    std::string reply = curl({"-b", cookie, "-F", "file=@" + logo + ";filename=a;b.jpg",
                              url("/do?section=standby_screen&action=upload")});
    EXPECT_NE(reply.find("\"err_code\":\t0"), std::string::npos) << reply << box_->output();
    EXPECT_EQ(root_->read("/picture/home.jpg"), root_->read("/picture/logo.jpg"));
    EXPECT_TRUE(root_->exists("/picture/mark"));
}

TEST_F(WebAdmin, PasswordChangeAndReboot)
{
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    std::string changed = api("section=login_pwd&action=update&admin_pwd_old=admin&admin_pwd_new=Blue%20Heron%209", cookie);
    EXPECT_NE(changed.find("\"err_code\":\t0"), std::string::npos) << changed;
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-b", cookie, url("/do?section=version&action=read")}),
              "401");
    EXPECT_EQ(login("admin", "admin"), "");
    cookie = login("admin", "Blue%20Heron%209");
    ASSERT_FALSE(cookie.empty());
    std::string stored = root_->read("/root/web/passfile");
    EXPECT_EQ(stored.find("Blue Heron"), std::string::npos) << stored;
    EXPECT_EQ(box_->output().find("Blue Heron"), std::string::npos);

    // Back to the factory password for the other tests.
    std::string back = api("section=login_pwd&action=update&admin_pwd_old=Blue%20Heron%209&admin_pwd_new=admin", cookie);
    EXPECT_NE(back.find("\"err_code\":\t0"), std::string::npos) << back;
    cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());

    std::string reboot = api("section=dev_reboot&action=reboot", cookie);
    EXPECT_NE(reboot.find("\"err_code\":\t0"), std::string::npos) << reboot;
    EXPECT_TRUE(wait_until(
        [] {
            for (const std::string& line : root_->commands())
                if (line == "busybox reboot") return true;
            return false;
        },
        20s))
        << box_->output();
}

TEST_F(WebAdmin, StationNetworkListAndChannelOptimisation)
{
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    // Anyone nearby names a network: quotes, markup and a line break (iw
    // prints it escaped) reach the page as JSON text, not as JSON or HTML.
    root_->write("/stubs/iw.out", bss("02:00:00:00:00:01", 5180, "-40.00", "Meeting-Room") +
                                      bss("02:00:00:00:00:02", 2412, "-45.00", "Cafe \"<b>\"\\x0a\"x\":1"));
    std::string list = api("section=wifi_ssid_list&action=read", cookie);
    EXPECT_NE(list.find("\"0\":\t\"Meeting-Room\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"1\":\t\"Cafe \\\"<b>\\\"\\n\\\"x\\\":1\""), std::string::npos) << list;
    EXPECT_EQ(list.find("\"x\":1"), std::string::npos) << list;
    // The box's log keeps the name on its line.
    EXPECT_NE(box_->output().find("SSID:Cafe \"<b>\"\\x0a\"x\":1,signal -45"), std::string::npos) << box_->output();

    // One neighbour on 36 leaves 44 the quietest candidate; the factory
    // channel is 36, so 44 is written and the box restarts.
    int before = reboots();
    std::string moved = api("section=channel_optimize&action=save", cookie);
    EXPECT_NE(moved.find("\"err_code\":\t0"), std::string::npos) << moved;
    std::string hostapd = root_->read("/params/conf/etc/hostapd.conf");
    EXPECT_NE(hostapd.find("\nchannel=44\n"), std::string::npos) << hostapd;
    EXPECT_TRUE(wait_until([&] { return reboots() > before; }, 20s)) << box_->output();
    std::string same = api("section=channel_optimize&action=save", cookie);
    EXPECT_NE(same.find("\"err_code\":\t1"), std::string::npos) << same;
    root_->remove("/stubs/iw.out");
}

TEST_F(WebAdmin, ModeratorListsAndCommandsASender)
{
#ifndef MSG_SENDER
    GTEST_SKIP() << "the test sender is made only in the full build";
#else
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    Program sender(sender_command(*box_, {"--host", "192.168.1.100", "--name", "Lecturer", "hello", "idle:120"}));
    ASSERT_TRUE(sender.started());

    // The connected sender is on the moderator's list, under its address.
    std::string list;
    ASSERT_TRUE(wait_until(
        [&] {
            list = api("section=compere_mode&action=read", cookie);
            return list.find("\"conn_name\":\t\"Lecturer\"") != std::string::npos;
        },
        60s))
        << list << sender.out() << box_->output();
    EXPECT_NE(list.find("\"err_code\":\t0"), std::string::npos) << list;
    EXPECT_NE(list.find("\"num\":\t1"), std::string::npos) << list;
    const std::vector<std::string> m = text_match::search(list, "\"conn_ip\":\t\"([0-9.]+)\"");
    ASSERT_FALSE(m.empty()) << list;
    const std::string ip = m[1];

    // An address that is not one is refused before it reaches the sources.
    for (std::string bad : {"127.0.0.1%0A", "127.0.0.256", "localhost", "127.1"}) {
        std::string refused = api("section=compere_mode&action=save&astart=false&conn_ip=" + bad, cookie);
        EXPECT_NE(refused.find("\"err_code\":\t-1"), std::string::npos) << bad << " " << refused;
    }
    EXPECT_EQ(sender.out().find("stop your audio"), std::string::npos) << sender.out();

    // The sender's own address commands it.
    std::string stopped = api("section=compere_mode&action=save&astart=false&conn_ip=" + ip, cookie);
    EXPECT_NE(stopped.find("\"err_code\":\t0"), std::string::npos) << stopped;
    EXPECT_TRUE(wait_until([&] { return sender.out().find("stop your audio") != std::string::npos; }, 30s))
        << sender.out() << box_->output();
#endif
}

// Last: a written image leaves the box updating until it restarts.
TEST_F(WebAdmin, FirmwareUpgradeFromTheBrowser)
{
    std::string cookie = login("admin", "admin");
    ASSERT_FALSE(cookie.empty());
    ASSERT_TRUE(fw_image::make_partitions(root_->path("/dev/block/by-name"), fw_image::good_layout()));
    root_->write("/dev/mmcblk0", "");
    ASSERT_EQ(truncate(root_->path("/dev/mmcblk0").c_str(), 0x40000 * 512), 0);

#ifdef MSG_SENDER
    // A sender showing its video when an upload begins is told to stop it
    // (0x14) before the image arrives.
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    Program sender(sender_command(*box_, {"--host", "192.168.1.100", "--name", "Presenter", "--cap", "3,1,7",
                                          "hello", "vstart", "idle:120"}));
    std::string shown;
    ASSERT_TRUE(wait_until(
        [&] {
            shown = api("section=compere_mode&action=read", cookie);
            return shown.find("\"play_video\":\t\"true\"") != std::string::npos;
        },
        60s))
        << shown << sender.out() << box_->output();
#endif

    // A damaged image is refused and leaves the box usable.
    std::string image = fw_image::make_image(fw_image::good_layout());
    std::string bad = image;
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
    root_->write("/root/bad.img", bad);
    std::string refused = curl({"-b", cookie, "-F", "file=@" + root_->path("/root/bad.img"),
                                url("/do?section=filesystem_update&action=upload")});
    EXPECT_NE(refused.find("\"err_code\":\t-1"), std::string::npos) << refused;
#ifdef MSG_SENDER
    EXPECT_TRUE(wait_until([&] { return sender.out().find("recv 0000000114 ") != std::string::npos; }, 30s))
        << sender.out() << box_->output();
#endif
    std::string state = api("section=dev_state&action=read", cookie);
    EXPECT_NE(state.find("\"dev_state\":\t\"idle\""), std::string::npos) << state;
    EXPECT_TRUE(home_shown()) << "the upgrading picture stayed up";

    // A good one whose bootloader has no partition: the items after it are
    // written, but the update fails, and the box stays up for another try.
    const std::string dev = "/dev/block/by-name/";
    root_->write("/root/update.img", image);
    root_->remove(dev + "bootloader");
    int before = reboots();
    std::string failed = curl({"-b", cookie, "-F", "file=@" + root_->path("/root/update.img"),
                               url("/do?section=filesystem_update&action=upload")});
    EXPECT_EQ(failed.find("\"err_code\":\t0"), std::string::npos) << failed;
    EXPECT_NE(failed.find("\"err_code\":\t"), std::string::npos) << failed;
    std::string progress = api("section=filesystem_progress&action=read", cookie);
    EXPECT_NE(progress.find("\"update_progress\":\t"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("\"update_progress\":\t100"), std::string::npos) << progress;
    EXPECT_EQ(reboots(), before);
    EXPECT_NE(box_->output().find("bootloader failed!!!"), std::string::npos) << box_->output();
    EXPECT_EQ(root_->read(dev + "boot"), std::string(3000, 'K'));
    state = api("section=dev_state&action=read", cookie);
    EXPECT_NE(state.find("\"dev_state\":\t\"idle\""), std::string::npos) << state;
    EXPECT_TRUE(home_shown()) << "the upgrading picture stayed up";

    // With its partition back, the same image is written, then the box restarts.
    ASSERT_TRUE(fw_image::make_partitions(root_->path(dev), fw_image::good_layout()));
    curl({"-b", cookie, "-F", "file=@" + root_->path("/root/update.img"), url("/do?section=filesystem_update&action=upload")});
    ASSERT_TRUE(wait_until([&] { return reboots() > before; }, 60s)) << box_->output();
    EXPECT_EQ(root_->read(dev + "boot"), std::string(3000, 'K'));
    EXPECT_EQ(root_->read(dev + "bootloader"), "BOOTLOADER-BYTES");
    for (const char* kept : {"params", "picture"})
        EXPECT_TRUE(fw_image::untouched_partition(root_->path(dev + kept))) << kept;
    EXPECT_EQ(root_->read(dev + "parameter").substr(512, 8), "EFI PART");
}

} // namespace
