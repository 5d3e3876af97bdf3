// The program as a whole: start-up with its settings and files, and shutdown
// on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "../web/web_page.h"
#include "box_harness.h"
#include "common/program.h"
#include "drm/virtual_screen.h"
#include "common/text_match.h"

using namespace e2e;

namespace {

class StartupShutdown : public ::testing::Test {
protected:
    // Only a box that never starts or never stops meets these: the waits
    // end when it gets there or ends, however long a busy machine holds it.
    static constexpr auto kNeverStarts = 120s;
    static constexpr auto kNeverStops = 60s;

    // Waits until the box has written its pid file (a whole line: the file
    // is made empty first): start-up is then past the settings, the socket
    // buffers, the network bring-up and the channel set-up.
    static bool started(const TestRoot& root, const BoxProcess& box)
    {
        auto written = [&] {
            std::string pid = root.read("/tmp/VKT305.pid");
            return !pid.empty() && pid.back() == '\n';
        };
        wait_until([&] { return written() || !box.running(); }, kNeverStarts);
        return written() && box.running();
    }

    static int count_of(const std::vector<std::string>& lines, const std::string& line)
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    // The version start-up logged with its build date and time.
    static std::string logged_version(const BoxProcess& box)
    {
        std::vector<std::string> match =
            text_match::search(box.output(), R"(\d\d:\d\d:\d\d (\S*) - \S+\.cpp:\d+ read_startup_settings)");
        return match.empty() ? "(not logged)" : match[1];
    }
};

TEST_F(StartupShutdown, WritesItsPidFileAndStopsCleanlyOnSigterm)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();

    EXPECT_EQ(root.read("/tmp/VKT305.pid"), std::to_string(box.own_pid()) + "\n");
    EXPECT_EQ(logged_version(box), "1.0.0");

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(box.signal(SIGTERM));
    // A second signal during shutdown changes nothing.
    ASSERT_TRUE(wait_until([&] { return count_of(root.commands(), "killall vq_publisher") == 1; }));
    box.signal(SIGTERM);
    int status = box.wait_exit(kNeverStops);
    auto took = std::chrono::steady_clock::now() - signalled;

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << box.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The process ends once it has woken every thread and the web server
    // has stopped, which it waits for 10 s at most: it waits for no other
    // thread, and one that took longer waited for something else.
    EXPECT_LT(took, 12s);
    EXPECT_EQ(count_of(root.commands(), "killall vq_publisher"), 1);
    EXPECT_EQ(count_of(root.commands(), "busybox reboot"), 0);
    // Lines printed on standard output reach the file too, though the box ends with _exit.
    EXPECT_NE(box.output().find("set mPicPlane to this palne["), std::string::npos) << box.output();
}

TEST_F(StartupShutdown, RefusesToStartWithoutBoxRoot)
{
    TestRoot root;
    NamespaceOptions options;
    options.without_box_root = true;
    BoxProcess box(root, options);
    int status = box.wait_exit(60s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << box.output();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(box.output().find("BOX_ROOT is not set"), std::string::npos) << box.output();
}

TEST_F(StartupShutdown, LogoOnlyOnTheFirstStartAfterBoot)
{
    struct Case {
        const char* what;
        bool pid_file_left; // by a run before, without a reboot since
        int logos;
    } cases[] = {{"first start after boot", false, 1}, {"restart", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRoot root;
        if (c.pid_file_left) root.write("/tmp/VKT305.pid", "4242\n");
        BoxProcess box(root);
        // The display's set-up has chosen its start picture once it assigns its planes.
        ASSERT_TRUE(wait_until([&] { return box.output().find("set mPicPlane to this palne[") != std::string::npos; }))
            << box.output();
        ASSERT_TRUE(wait_until([&] { return root.read("/tmp/VKT305.pid") == std::to_string(box.own_pid()) + "\n"; }));
        const std::string out = box.output();
        int logos = 0;
        for (size_t at = out.find("first set-up after boot: logo"); at != std::string::npos;
             at = out.find("first set-up after boot: logo", at + 1))
            ++logos;
        EXPECT_EQ(logos, c.logos) << out;
    }
}

TEST_F(StartupShutdown, DisplayComesUpInThePreferredModeOfTheMonitor)
{
    TestRoot root;
    root.write("/sys/class/drm/card0-HDMI-A-1/modes", "1280x720 60 preferred\n1920x1080 60\n");
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();
    VirtualScreen screen;
    ASSERT_TRUE(wait_until(
        [&] { return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && screen.width == 1280; }))
        << box.output();
    EXPECT_EQ(screen.height, 720u);
}

// A display device without its HDMI output: the box runs without a screen
// and takes senders and the browser all the same.
using WithoutAScreen = StartupShutdown;

TEST_F(WithoutAScreen, TheBoxRunsWhenTheDisplayHasNoOutput)
{
    TestRoot root;
    std::filesystem::remove_all(root.path("/sys/class/drm/card0-HDMI-A-1"));
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();
    EXPECT_TRUE(wait_until([&] { return box.listening(10000) && box.listening(80); }, 60s)) << box.output();
    VirtualScreen screen;
    EXPECT_TRUE(read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) != 0 || screen.width == 0);
}

TEST_F(StartupShutdown, VersionIsCutTo31CharactersOrUnknownWhenMissing)
{
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    struct Case {
        const char* what;
        bool file_present;
        std::string expected;
    } cases[] = {{"40 characters", true, forty.substr(0, 31)}, {"no file", false, "unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRoot root;
        if (c.file_present)
            root.write("/root/setting.ini", "version=" + forty + "\n");
        else
            root.remove("/root/setting.ini");
        BoxProcess box(root);
        ASSERT_TRUE(started(root, box)) << box.output();
        EXPECT_EQ(logged_version(box), c.expected);
    }
}

TEST_F(StartupShutdown, SocketBuffersFollowTheMultishowRole)
{
    struct Case {
        const char* role;
        const char* on;
        const char* mode;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"multishow off", "0", "0",
         {{"core/rmem_default", "4718592"},
          {"core/rmem_max", "4718592"},
          {"ipv4/udp_mem", "4718592 4718592 4718592"},
          {"ipv4/udp_rmem_min", "4718592"},
          {"core/wmem_default", "212992"}}},
        {"multishow sender", "1", "1",
         {{"core/wmem_default", "16777216"},
          {"core/wmem_max", "16777216"},
          {"ipv4/udp_mem", "10485760 10485760 10485760"},
          {"ipv4/udp_wmem_min", "10485760"},
          {"core/rmem_default", "212992"}}},
        {"multishow receiver", "1", "0",
         {{"core/rmem_default", "2097152"},
          {"core/rmem_max", "2097152"},
          {"ipv4/udp_mem", "1048576 1048576 1048576"},
          {"ipv4/udp_rmem_min", "1048576"},
          {"core/wmem_max", "212992"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        TestRoot root;
        root.set_setting("multishow", "multishow_on", c.on);
        root.set_setting("multishow", "multishow_mode", c.mode);
        BoxProcess box(root);
        ASSERT_TRUE(started(root, box)) << box.output();
        for (const auto& [file, value] : c.files)
            EXPECT_EQ(root.read("/proc/sys/net/" + file), value + "\n") << file;
    }
}

TEST_F(StartupShutdown, SigalrmBeforeAnyTimedCommandRebootsThenStops)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();

    ASSERT_TRUE(box.signal(SIGALRM));
    int status = box.wait_exit(kNeverStops);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << box.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> commands = root.commands();
    auto reboot = std::find(commands.begin(), commands.end(), "busybox reboot");
    auto publisher = std::find(commands.begin(), commands.end(), "killall vq_publisher");
    ASSERT_NE(reboot, commands.end());
    ASSERT_NE(publisher, commands.end());
    EXPECT_LT(reboot, publisher);
}

TEST_F(StartupShutdown, SigalrmDuringShutdownStillRebootsButStopsOnlyOnce)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();

    // Start-up's last step starts the publisher, which ends an old one
    // first: once that is done, the next "killall vq_publisher" is the
    // shutdown's (a stop that came sooner met start-up's on a busy machine).
    ASSERT_TRUE(wait_until([&] { return count_of(root.commands(), "killall vq_publisher") == 1; }, kNeverStarts))
        << box.output();
    // Shutdown is held in its last command, so the alarm surely comes
    // before the process ends.
    root.write("/stubs/killall.hold", "");
    ASSERT_TRUE(box.signal(SIGTERM));
    ASSERT_TRUE(wait_until([&] { return count_of(root.commands(), "killall vq_publisher") == 2; }, kNeverStops))
        << box.output();
    box.signal(SIGALRM);
    ASSERT_TRUE(wait_until([&] { return count_of(root.commands(), "busybox reboot") == 1; }, kNeverStops))
        << box.output();
    root.remove("/stubs/killall.hold");
    int status = box.wait_exit(kNeverStops);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << box.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(count_of(root.commands(), "killall vq_publisher"), 2);
}

// The web server is answering a request when the box is told to stop (the
// station list, whose scan is held): the process ends once the server has
// let go of it, its threads done, but a request that never ends does not
// keep the box from ending.
using WebServerAtTheStop = StartupShutdown;

TEST_F(WebServerAtTheStop, EndWaitsForARequestInProgressWithinABound)
{
    if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "needs curl and nsenter";
    // From the signal to the end of the process, in each case.
    std::chrono::steady_clock::duration never_ends{}, let_go{};
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "the request ends" : "the request never ends");
        TestRoot root;
        BoxProcess box(root);
        ASSERT_TRUE(wait_startup_over(root, kNeverStarts)) << box.output();
        ASSERT_TRUE(wait_until([&] { return page_served(box); }, kNeverStarts)) << box.output();
        const std::string cookie = page_login(box, "admin", "admin");
        ASSERT_FALSE(cookie.empty());

        root.write("/stubs/iw.hold", "");
        Program list(box.in_network({"curl", "-s", "-b", cookie, page_url("/do?section=wifi_ssid_list&action=read")}));
        ASSERT_TRUE(wait_until([&] { return root.ran("iw dev sta0 scan"); })) << box.output();
        const int stops_before = count_of(root.commands(), "killall vq_publisher");
        auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(box.signal(SIGTERM));
        // The rest of the shutdown is done: the process used to end a second later.
        ASSERT_TRUE(wait_until([&] { return count_of(root.commands(), "killall vq_publisher") > stops_before; }));
        if (release) root.remove("/stubs/iw.hold");
        int status = box.wait_exit(kNeverStops);
        auto took = std::chrono::steady_clock::now() - signalled;
        (release ? let_go : never_ends) = took;
        std::cout << (release ? "let go" : "never ends") << ": ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the signal\n";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << box.output();
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Held, the end waited for the server well past that second, and came all the same.
    EXPECT_GE(never_ends, 3s);
    // Let go, it came once the server had stopped, before the bound.
    EXPECT_LT(let_go, never_ends);
}

} // namespace
