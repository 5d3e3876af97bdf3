// A firmware update that fails after it has stopped the box's daemons and
// made / read-only, end to end, from the web page and from a USB disk at
// start: the box is left as it was before, / writable again, its access
// point and wired uplink started again as start-up started them, and the
// other daemons that ran started again: sshd, of the box's own user, as it
// ran, and dnsmasq, which runs as nobody once started, by its init script as
// the system starts it. Both are stood in for by copies of sleep in the root,
// run in the box's namespaces, where the root's killall really ends what it
// names: the box's own pid namespace holds nothing of the PC's. The root's
// init script of dnsmasq records its line and starts the stand-in as nobody,
// as dnsmasq drops to that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../web/web_page.h"
#include "box_harness.h"
#include "common/firmware_image.h"
#include "common/program.h"
#include "program_processes.h"

using namespace e2e;
using Lines = std::vector<std::string>;

namespace {

// wlan0 up with an address (start-up need not wait for it), eth0 wired.
const NamespaceOptions kLinks = {{"wlan0,ip=192.168.118.1/24", "eth0,ip=192.168.1.100/24"}};
const char* const kSystemDaemons[] = {"sshd", "dnsmasq"};
// The user dnsmasq runs as (its default, which the box's dnsmasq.conf keeps).
constexpr uid_t kNobody = 65534;

// The lines of start-up that started a daemon of the network.
Lines daemon_starts(const Lines& lines)
{
    Lines starts;
    for (const std::string& line : lines)
        for (const char* program : {"hostapd ", "wpa_supplicant ", "aS41dhcpcd "})
            if (line.rfind(program, 0) == 0) starts.push_back(line);
    return starts;
}

// The lines after the first one equal to `line` (none when it is missing).
Lines after(const Lines& lines, const std::string& line)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return Lines(lines.begin() + static_cast<long>(i) + 1, lines.end());
    return {};
}

bool holds(const Lines& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

std::string joined(const Lines& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

class FailedUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("pkill") || !installed("nsenter") || !installed("setpriv"))
            GTEST_SKIP() << "pkill, nsenter and setpriv are needed";
        if (geteuid() != 0) GTEST_SKIP() << "a daemon of another user needs root";
        root_.set_setting("wifi_ap", "wifi_on", "1");
        // The image is good, but the boot loader has no partition: the
        // update stops the daemons, writes the other items and fails.
        ASSERT_TRUE(fw_image::make_partitions(root_.path(kDevices), fw_image::good_layout()));
        root_.remove(std::string(kDevices) + "/bootloader");
        // killall records its line, as the other stand-ins do, and ends the
        // processes of that name in the box's namespaces.
        const std::string killall = root_.path("/bin/killall");
        root_.remove("/bin/killall");
        root_.write("/bin/killall", "#!/bin/sh\nprintf 'killall %s\\n' \"$*\" >> \"$BOX_ROOT/commands.log\"\n" +
                                        find_program("pkill") + " -x -- \"$1\"\nexit 0\n");
        ASSERT_EQ(chmod(killall.c_str(), 0755), 0);
        std::filesystem::create_directories(root_.path("/usr/sbin"));
        for (const char* name : kSystemDaemons) {
            const std::string copy = root_.path(std::string("/usr/sbin/") + name);
            std::filesystem::copy_file("/bin/sleep", copy);
            char* real = realpath(copy.c_str(), nullptr);
            ASSERT_NE(real, nullptr);
            daemon_files_.emplace_back(real);
            free(real);
        }
        // nobody reaches the stand-in through the test's own folder.
        const std::string base = std::filesystem::path(root_.dir()).parent_path();
        ASSERT_EQ(chmod(base.c_str(), 0711), 0);
        const std::string init = root_.path("/etc/init.d/S80dnsmasq");
        root_.remove("/etc/init.d/S80dnsmasq");
        std::string start;
        for (const std::string& word : dnsmasq_as_nobody()) start += word + " ";
        root_.write("/etc/init.d/S80dnsmasq", "#!/bin/sh\nprintf 'S80dnsmasq %s\\n' \"$*\" >> \"$BOX_ROOT/commands.log\"\n"
                                              "[ \"$1\" = start ] || exit 0\n" +
                                                  start + "</dev/null >/dev/null 2>&1 &\nexit 0\n");
        ASSERT_EQ(chmod(init.c_str(), 0755), 0);
    }

    // The dnsmasq stand-in's command line, dropped to nobody.
    std::vector<std::string> dnsmasq_as_nobody() const
    {
        return {find_program("setpriv"), "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                "--clear-groups", daemon_files_[1], "600"};
    }

    // The system's daemons, started in the box's namespaces (dnsmasq as
    // nobody); their pids.
    std::vector<pid_t> start_system_daemons(const BoxProcess& box)
    {
        daemons_.push_back(std::make_unique<Program>(box.in_namespaces({daemon_files_[0], "600"})));
        daemons_.push_back(std::make_unique<Program>(box.in_namespaces(dnsmasq_as_nobody())));
        std::vector<pid_t> pids;
        EXPECT_TRUE(wait_until(
            [&] {
                pids.clear();
                for (const std::string& file : daemon_files_)
                    for (pid_t pid : pids_running(file)) pids.push_back(pid);
                return pids.size() == daemon_files_.size();
            },
            30s));
        return pids;
    }

    // What the box must have run once the update failed, against the
    // daemons start-up started (`starts`) and the system's (`before`).
    void expect_brought_back(const Lines& starts, const std::vector<pid_t>& before, const BoxProcess& box)
    {
        ASSERT_GE(starts.size(), 2u) << "start-up started no access point or uplink\n" << joined(root_.commands());
        ASSERT_TRUE(holds(root_.commands(), "mount -o remount,ro /") && holds(root_.commands(), "killall sshd"))
            << "the update stopped nothing\n" << joined(root_.commands());
        const Lines stopped = after(root_.commands(), "mount -o remount,ro /");
        // / is writable again, then the access point and the uplink start
        // as at start-up.
        const Lines writable = after(stopped, "mount -o remount,rw /");
        EXPECT_FALSE(writable.empty()) << "/ stays read-only\n" << joined(stopped);
        for (const std::string& start : starts)
            EXPECT_TRUE(holds(writable, start)) << "not started again: " << start << "\n" << joined(stopped);
        // Each daemon of the system is running again, a new process.
        for (const std::string& file : daemon_files_) {
            std::vector<pid_t> now;
            bool again = wait_until(
                [&] {
                    now = pids_running(file);
                    if (now.size() != 1) return false;
                    for (pid_t pid : before)
                        if (pid == now[0]) return false;
                    return true;
                },
                10s);
            EXPECT_TRUE(again) << file << " not running again (" << now.size() << " processes)\n" << box.output();
        }
        // dnsmasq by its init script, never its program run as the box's user.
        EXPECT_TRUE(holds(writable, "S80dnsmasq start")) << joined(stopped);
        for (pid_t pid : pids_running(daemon_files_[1]))
            EXPECT_EQ(owner(pid), kNobody) << "dnsmasq " << pid << " runs as " << owner(pid);
    }

    static long owner(pid_t pid)
    {
        struct stat st;
        return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
    }

    static constexpr const char* kDevices = "/dev/block/by-name";
    TestRoot root_;
    std::vector<std::string> daemon_files_;
    std::vector<std::unique_ptr<Program>> daemons_;
};

TEST_F(FailedUpdate, FromTheWebPage)
{
    BoxProcess box(root_, kLinks);
    ASSERT_TRUE(wait_startup_over(root_, 60s)) << box.output();
    ASSERT_TRUE(wait_until([&] { return page_served(box); }, 60s)) << box.output();
    const Lines starts = daemon_starts(root_.commands());
    const std::vector<pid_t> before = start_system_daemons(box);
    ASSERT_EQ(before.size(), 2u);

    const std::string cookie = page_login(box, "admin", "admin");
    ASSERT_FALSE(cookie.empty()) << box.output();
    root_.write("/root/update.img", fw_image::make_image(fw_image::good_layout()));
    const std::string reply = page_curl(box, {"-b", cookie, "-F", "file=@" + root_.path("/root/update.img"),
                                              page_url("/do?section=filesystem_update&action=upload")});
    EXPECT_EQ(reply.find("\"err_code\":\t0"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"err_code\":\t"), std::string::npos) << reply << box.output();
    expect_brought_back(starts, before, box);
    EXPECT_EQ(reboots_asked(root_), 0);
    EXPECT_TRUE(box.running());
}

TEST_F(FailedUpdate, FromAUsbDiskAtStart)
{
    std::filesystem::create_directories(root_.path("/media/usb0/update"));
    BoxProcess box(root_, kLinks);
    const std::vector<pid_t> before = start_system_daemons(box);
    ASSERT_EQ(before.size(), 2u);
    // Start-up has brought the network up when it writes its pid file; the
    // disk's update check goes on for thirty passes, and finds the image.
    ASSERT_TRUE(wait_until([&] { return root_.exists("/tmp/VKT305.pid"); }, 60s)) << box.output();
    const Lines starts = daemon_starts(root_.commands());
    root_.write("/media/usb0/update/image.part", fw_image::make_image(fw_image::good_layout()));
    ASSERT_EQ(rename(root_.path("/media/usb0/update/image.part").c_str(),
                     root_.path("/media/usb0/update/update_rk3566.img").c_str()),
              0);

    // The box goes on after the failed update: its sibling program starts.
    ASSERT_TRUE(wait_until([&] { return root_.ran("ZD310K_rk3566"); }, 90s)) << box.output();
    EXPECT_NE(box.output().find("bootloader failed!!!"), std::string::npos) << box.output();
    expect_brought_back(starts, before, box);
    EXPECT_TRUE(box.running());
}

} // namespace
