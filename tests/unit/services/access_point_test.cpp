// The access point's name, the publisher helper, hostapd's restart and NAT
// toward the uplink: the command lines run, the files written, and with the
// real iptables and route in a network namespace, the rules and routes left.
#include "services/access_point.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "config/ini.h"
#include "main.h"

namespace {

using Lines = std::vector<std::string>;

// Splits text on '\n' with getline, so a trailing newline adds no empty last element and empty
// text gives an empty vector; "a\nb\n" becomes {"a", "b"}. This is why an empty log compares equal
// to Lines{}.
Lines lines_of(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A root made as for the program, its stand-in commands first in PATH; the
// publisher's stand-in writes each argument it got in brackets.
class AccessPoint : public ::testing::Test {
protected:
    // Builds the root with the make-root script and stops the test if it fails. It then replaces
    // bin/vq_publisher with a script that appends its arguments to commands.log. Last, it points
    // the global spMirrorCtrlPtr at a fresh CMirrorCtrl, so fields set through ctx_ are the ones
    // the global refers to.
    void SetUp() override
    {
        std::string make_root = source_dir() + "/scripts/make-root " + root_.path();
        ASSERT_EQ(system(make_root.c_str()), 0);
        // Each argument is printed inside its own brackets, so the call vq_publisher "Room 07"
        // logs "vq_publisher [Room 07]". Splitting a name into several arguments would show up as
        // several bracketed parts.
        root_.write("bin/vq_publisher",
                    "#!/bin/sh\n{ printf 'vq_publisher'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"" +
                        root_.path("commands.log") + "\"\n",
                    0755);
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
    }
    // Drops the global reference so that no later test sees this test's context.
    void TearDown() override { spMirrorCtrlPtr.reset(); }

    void set(const char* section, const char* key, const char* value)
    {
        // ini_puts is expected to return 1 when it has written the key.
        ASSERT_EQ(ini_puts(section, key, value, root_.path("params/conf/mpp.ini").c_str()), 1);
    }
    std::string setting(const char* section, const char* key)
    {
        // A value longer than 127 characters comes back cut short, and a missing key yields the
        // default "".
        char text[128] = {};
        ini_gets(section, key, "", text, sizeof(text), root_.path("params/conf/mpp.ini").c_str());
        return text;
    }
    void hostapd_conf(const std::string& ssid)
    {
        // The ssid line sits between two fixed lines, so tests can compare the whole file to catch
        // a rewrite that changes anything besides the name.
        root_.write("params/conf/etc/hostapd.conf", "interface=wlan0\nssid=" + ssid + "\nchannel=36\n");
    }
    Lines commands() const { return lines_of(root_.read("commands.log")); }
    std::string hostapd_line() const
    {
        return "hostapd " + root_.path("params/conf/etc/hostapd.conf") + " -B";
    }

    // root_ is declared before the two ScopedEnv members, so its path exists when they are built.
    // They are destroyed first, so both variables are restored before the directory goes away.
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    // The root's bin comes first in PATH, so the scripts there are found ahead of any program of
    // the same name in /usr/bin or /bin.
    ScopedEnv path_{"PATH", root_.path("bin") + ":/usr/bin:/bin"};
    std::shared_ptr<CMirrorCtrl> ctx_;
};

// wlan0 as a network link with a MAC address of our choosing, in a network
// namespace of its own for a child process.
const char* const kWlan0 =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link add wlan0 type veth peer name wlan0p && ip link set wlan0 address 02:11:22:0a:1b:2c && "
    "ip link set wlan0 up && ip link set wlan0p up";

// The name is the odm_name brand, then '_', then the last three bytes of wlan0's MAC in upper-case
// hex. For 02:11:22:0a:1b:2c that gives 0A1B2C, so an empty brand yields "_0A1B2C".
TEST_F(AccessPoint, DefaultNameIsTheBrandAndTheEndOfWlan0sMac)
{
    struct Case {
        const char* odm;
        std::string name;
    } cases[] = {{"", "_0A1B2C"}, {"KAVRO", "KAVRO_0A1B2C"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.odm);
        set("mpp", "odm_name", c.odm);
        ChildRun run = run_in_child(
            [] {
                // Six hex digits plus a terminating NUL.
                char digits[7] = {};
                std::string name = get_default_ssid(digits);
                return name + "|" + digits;
            },
            kWlan0);
        // The check runs inside the loop, so if the first case is skipped, the rest are skipped
        // with it.
        if (run.skipped) GTEST_SKIP() << "no network namespace here";
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.output, c.name + "|0A1B2C");
    }
}

// The child's setup only runs "exit 0", so no wlan0 exists. The name then ends in 123456, and
// digits is left all NUL.
TEST_F(AccessPoint, DefaultNameWithoutWlan0EndsIn123456)
{
    set("mpp", "odm_name", "KAVRO");
    ChildRun run = run_in_child(
        [] {
            char digits[7] = {};
            std::string name = get_default_ssid(digits);
            // Six bytes are taken explicitly because appending the char array would stop at its
            // first NUL and drop them.
            return name + "|" + std::string(digits, 6);
        },
        "exit 0");
    if (run.skipped) GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, "KAVRO_123456|" + std::string(6, '\0'));
}

TEST_F(AccessPoint, PublisherGetsTheNameAsOneArgumentAndNothingElseRuns)
{
    struct Case {
        const char* what;
        std::string ssid;
        Lines commands;
    } cases[] = {
        {"a plain name", "Room-5G", {"killall vq_publisher", "vq_publisher [Room-5G]"}},
        {"quotes, blanks, ';' and a command substitution",
         "Room \"A\"; touch " + root_.path("pwned") + " $(touch " + root_.path("pwned2") + ")",
         {"killall vq_publisher", "vq_publisher [Room \"A\"; touch " + root_.path("pwned") + " $(touch " +
                                      root_.path("pwned2") + ")]"}},
        {"no name: the helper is only stopped", "", {"killall vq_publisher"}},
    };
    // The log is emptied before each case, so only this call's commands are compared. The helper
    // is always killed first, and it is started again only when the ssid line is not empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostapd_conf(c.ssid);
        root_.write("commands.log", "");
        start_publisher();
        EXPECT_EQ(commands(), c.commands);
    }
    // If any of the names had passed through a shell, the touch commands would have created these
    // files.
    EXPECT_FALSE(TempDir::file_exists(root_.path("pwned")));
    EXPECT_FALSE(TempDir::file_exists(root_.path("pwned2")));
}

// A name saved to both files is the same name at the next start, whatever
// it holds: quotes and comment characters, blanks at either end.
TEST_F(AccessPoint, HostapdRestartWithEqualNamesRewritesNothing)
{
    // Each name carries a ';', '#', quotes, or blanks at one or both ends. The ini and
    // hostapd.conf are set to hold the same name, so both files must be byte-for-byte unchanged
    // afterwards.
    for (const char* name : {"Room;#\"1\"", " Room 07", " Room 07 ", "Room 07 ", "  Room 07"}) {
        SCOPED_TRACE(std::string("[") + name + "]");
        set("wifi_ap", "ssid", name);
        hostapd_conf(name);
        unlink(root_.path("commands.log").c_str());
        std::string ini = root_.read("params/conf/mpp.ini");
        std::string conf = root_.read("params/conf/etc/hostapd.conf");
        start_hostapd();
        EXPECT_EQ(root_.read("params/conf/mpp.ini"), ini);
        EXPECT_EQ(root_.read("params/conf/etc/hostapd.conf"), conf);
        const std::string publisher = std::string("vq_publisher [") + name + "]";
        // The order checked is: publisher stopped and restarted with the name, then hostapd killed
        // and started in the background on its conf file.
        EXPECT_EQ(commands(), (Lines{"killall vq_publisher", publisher, "killall hostapd", hostapd_line()}));
    }
}

// The ini ssid is empty and the conf says "Old", so the two differ. Both files then get the
// default name, built from a brand full of quote, ';' and '#' characters plus the wlan0 MAC from
// the child's namespace.
TEST_F(AccessPoint, HostapdRestartGivesBothFilesTheDefaultNameWhenTheyDiffer)
{
    set("mpp", "odm_name", "Ka\"v;ro #1");
    set("wifi_ap", "ssid", "");
    hostapd_conf("Old");
    // Only the files and the log are checked afterwards, so the child returns nothing.
    ChildRun run = run_in_child([] { start_hostapd(); return std::string(); }, kWlan0);
    if (run.skipped) GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(run.ok);
    const std::string name = "Ka\"v;ro #1_0A1B2C";
    EXPECT_EQ(setting("wifi_ap", "ssid"), name);
    // hostapd reads the line as it stands: no quotes added, nothing cut.
    EXPECT_EQ(root_.read("params/conf/etc/hostapd.conf"), "interface=wlan0\nssid=" + name + "\nchannel=36\n");
    EXPECT_EQ(commands(), (Lines{"killall vq_publisher", "vq_publisher [" + name + "]", "killall hostapd", hostapd_line()}));
}

// Each case expects the same sequence. First a route to the gateway on the uplink, then a flush,
// then the MASQUERADE rule deleted on both eth0 and sta0. Then MASQUERADE is added on the chosen
// uplink, followed by a TCP FORWARD accept to the gateway.
TEST_F(AccessPoint, ForwardingCommandLinesForBothUplinks)
{
    struct Case {
        const char* what;
        int multishow_on, multishow_mode, multishow_type;
        bool sta0;
        Lines commands;
    } cases[] = {
        {"wired uplink", 0, 0, 0, false,
         {"route add 192.168.1.1 dev eth0", "iptables -F",
          "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE", "iptables -t nat -D POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
          "iptables -A FORWARD -p tcp -s 192.168.118.1/24 -d 192.168.1.1 -j ACCEPT"}},
        {"station uplink", 0, 0, 0, true,
         {"route add 192.168.1.1 dev sta0", "iptables -F",
          "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE", "iptables -t nat -D POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -t nat -A POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -A FORWARD -p tcp -s 192.168.118.1/24 -d 192.168.1.1 -j ACCEPT"}},
        {"unicast multishow receiver", 1, 0, 1, false,
         {"route add 192.168.1.1 dev eth0", "iptables -F",
          "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE", "iptables -t nat -D POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
          "iptables -A FORWARD -p tcp -s 192.168.120.1/24 -d 192.168.1.1 -j ACCEPT"}},
        {"multicast multishow receiver", 1, 0, 0, true,
         {"route add 192.168.1.1 dev sta0", "iptables -F",
          "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE", "iptables -t nat -D POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -t nat -A POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -A FORWARD -p tcp -s 192.168.118.1/24 -d 192.168.1.1 -j ACCEPT"}},
        {"unicast multishow sender", 1, 1, 1, false,
         {"route add 192.168.1.1 dev eth0", "iptables -F",
          "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE", "iptables -t nat -D POSTROUTING -o sta0 -j MASQUERADE",
          "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
          "iptables -A FORWARD -p tcp -s 192.168.118.1/24 -d 192.168.1.1 -j ACCEPT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx_->multishow_on = c.multishow_on;
        ctx_->multishow_mode = c.multishow_mode;
        ctx_->multishow_type = c.multishow_type;
        root_.write("commands.log", "");
        int result = c.sta0 ? start_ap2sta0_forward("192.168.1.1") : start_ap2eth0_forward("192.168.1.1");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(commands(), c.commands);
    }
}

TEST_F(AccessPoint, ForwardingRefusesWhatIsNotAnAddress)
{
    // Refused gateways include shell text after an address, a leading '-', a 0.x address and the
    // empty string.
    for (const char* gateway : {"1.2.3.4 $(busybox reboot)", "1.2.3.4;reboot", "-1.2.3.4", "0.1.2.3", ""}) {
        SCOPED_TRACE(gateway);
        EXPECT_EQ(start_ap2eth0_forward(gateway), -1);
    }
    EXPECT_EQ(start_ap2sta0_forward(nullptr), -1);
    // A refused gateway must run nothing at all, not even the flush.
    EXPECT_EQ(commands(), Lines{});
}

// The real iptables and route, in a network namespace with eth0 and sta0
// and a NAT rule of someone else's; the recording wrappers run them after
// noting the command line.
TEST_F(AccessPoint, NatAndRoutesDoNotPileUpAndFollowTheUplink)
{
    for (const char* program : {"iptables", "route"}) {
        root_.write(std::string("bin/") + program,
                    "#!/bin/sh\necho \"${0##*/} $*\" >> \"" + root_.path("commands.log") + "\"\nexec /usr/sbin/${0##*/} \"$@\"\n",
                    0755);
    }
    ChildRun run = run_in_child(
        [] {
            start_ap2eth0_forward("192.168.1.1");
            // A second call with the same gateway checks that neither the MASQUERADE rule nor the
            // route is added twice.
            start_ap2eth0_forward("192.168.1.1");
            std::string state = "after eth0 twice:\n";
            // Appends the nat POSTROUTING rules, the FORWARD rules and the link-scope IPv4 routes
            // of the main table to state.
            auto snapshot = [&state] {
                FILE* out = popen("/usr/sbin/iptables -t nat -S POSTROUTING; /usr/sbin/iptables -S FORWARD; "
                                  "/usr/sbin/ip -4 route show table main scope link",
                                  "r");
                char line[256];
                while (out && fgets(line, sizeof(line), out)) state += line;
                if (out) pclose(out);
            };
            snapshot();
            start_ap2eth0_forward("192.168.1.254");
            state += "after a new gateway:\n";
            snapshot();
            start_ap2sta0_forward("10.0.0.1");
            state += "after the station uplink:\n";
            snapshot();
            return state;
        },
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link add eth0 type veth peer name eth0p && ip link add sta0 type veth peer name sta0p && "
        "for l in eth0 eth0p sta0 sta0p; do ip link set $l up; done && "
        "/usr/sbin/iptables -t nat -A POSTROUTING -s 10.9.0.0/16 -o eth0 -j MASQUERADE");
    if (run.skipped) GTEST_SKIP() << "no network namespace with iptables here";
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, "after eth0 twice:\n"
                          "-P POSTROUTING ACCEPT\n"
                          "-A POSTROUTING -s 10.9.0.0/16 -o eth0 -j MASQUERADE\n"
                          "-A POSTROUTING -o eth0 -j MASQUERADE\n"
                          "-P FORWARD ACCEPT\n"
                          "-A FORWARD -s 192.168.118.0/24 -d 192.168.1.1/32 -p tcp -j ACCEPT\n"
                          "192.168.1.1 dev eth0 \n"
                          "after a new gateway:\n"
                          "-P POSTROUTING ACCEPT\n"
                          "-A POSTROUTING -s 10.9.0.0/16 -o eth0 -j MASQUERADE\n"
                          "-A POSTROUTING -o eth0 -j MASQUERADE\n"
                          "-P FORWARD ACCEPT\n"
                          "-A FORWARD -s 192.168.118.0/24 -d 192.168.1.254/32 -p tcp -j ACCEPT\n"
                          "192.168.1.254 dev eth0 \n"
                          "after the station uplink:\n"
                          "-P POSTROUTING ACCEPT\n"
                          "-A POSTROUTING -s 10.9.0.0/16 -o eth0 -j MASQUERADE\n"
                          "-A POSTROUTING -o sta0 -j MASQUERADE\n"
                          "-P FORWARD ACCEPT\n"
                          "-A FORWARD -s 192.168.118.0/24 -d 10.0.0.1/32 -p tcp -j ACCEPT\n"
                          "10.0.0.1 dev sta0 \n");
    // The route is added once, and the one before goes when the gateway or the uplink changes.
    Lines routes;
    // rfind with position 0 only matches at the start, so this keeps the lines that begin with
    // "route".
    for (const std::string& line : commands())
        if (line.rfind("route", 0) == 0) routes.push_back(line);
    EXPECT_EQ(routes, (Lines{"route add 192.168.1.1 dev eth0", "route del 192.168.1.1 dev eth0",
                             "route add 192.168.1.254 dev eth0", "route del 192.168.1.254 dev eth0",
                             "route add 10.0.0.1 dev sta0"}));
}

} // namespace
