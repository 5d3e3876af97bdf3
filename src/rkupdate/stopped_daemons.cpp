#include "rkupdate/stopped_daemons.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "log/Logging.h"
#include "services/access_point.h"
#include "services/network_setup.h"

namespace {

// In the order they are ended.
constexpr const char* kDaemons[] = {"syslogd", "klogd",   "dbus-daemon",    "dhcpcd",  "ntpd",  "ptp4l",
                                    "phc2sys", "dnsmasq", "wpa_supplicant", "hostapd", "udevd", "sshd"};

// The network's daemons, which the box itself starts: these are started
// again as the box starts them, not as they ran. The access point and the
// uplink from the settings; the access point's DHCP server (dnsmasq, which
// drops to a user of its own) by its init script.
bool started_by_the_box(const std::string& name)
{
    return name == "hostapd" || name == "wpa_supplicant" || name == "dhcpcd" || name == "dnsmasq";
}

std::string command_line(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
    return line;
}

// Whether a process of that name runs with that command line.
bool runs(const std::string& name, const std::vector<std::string>& argv)
{
    for (const RunningProgram& now : running_programs(name))
        if (now.argv == argv) return true;
    return false;
}

} // namespace

void StoppedDaemons::stop()
{
    noted_.clear();
    for (const char* name : kDaemons) {
        if (started_by_the_box(name)) continue;
        // Only the box's own user's daemons are started again: another
        // user's process of that name chose its own command line.
        for (RunningProgram& program : running_programs(name))
            if (program.uid == static_cast<long>(geteuid()) && !program.file.empty())
                noted_.push_back({name, std::move(program)});
    }
    dhcp_server_ran_ = getProcIdByName("dnsmasq") >= 0;
    for (const char* name : kDaemons) ExecCommand((std::string("killall ") + name).c_str());
    ExecCommand("mount -o remount,ro /");
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

void StoppedDaemons::bring_back()
{
    ExecCommand("mount -o remount,rw /");
    for (const auto& [name, program] : noted_) {
        if (runs(name, program.argv)) continue;
        std::vector<const char*> argv;
        for (const std::string& arg : program.argv) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        const pid_t pid = spawn_reaped(program.file.c_str(), argv.data());
        LOG_INFO << "started again: " << log_text(command_line(program.argv)) << (pid > 0 ? "" : " (failed)");
    }
    noted_.clear();
    restart_network();
    if (dhcp_server_ran_) start_dnsmasq([](const std::string& command) { return ExecCommand(command.c_str()); });
    dhcp_server_ran_ = false;
}
