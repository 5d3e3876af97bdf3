#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wait_until.h"

namespace e2e {

using namespace std::chrono_literals;

// A root folder for one test, made by scripts/make-root in a fresh temp
// folder and removed at the end.
class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // The file inside the root that the box sees as `absolute`.
    std::string path(std::string_view absolute) const;
    bool exists(std::string_view absolute) const;
    std::string read(std::string_view absolute) const;
    void write(std::string_view absolute, std::string_view content) const;
    void remove(std::string_view absolute) const;
    // Writes one key of the box's settings file.
    void set_setting(const char* section, const char* key, const char* value) const;
    // The command lines the box ran through the recording stand-ins, in order.
    std::vector<std::string> commands() const;
    // Whether the box ran exactly this command line.
    bool ran(const std::string& line) const;
    // Asks the running box for an in-process command (as the web settings
    // would), through the socket a PC run's root takes them on.
    bool send_command(uint32_t id, uint32_t delay) const;

private:
    std::string base_; // temp folder holding the root and the box's output
    std::string dir_;
};

// Waits until the box's start-up is over: its last step restarts the
// publisher helper, after the AirPlay receiver is up, and every thread and
// descriptor of start-up exists by then.
bool wait_startup_over(const TestRoot& root, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The first line of any sanitizer report in what a box wrote, "" when there
// is none.
std::string sanitizer_report(const std::string& output);

// Two network namespaces joined by a veth pair named eth0 at both ends, as
// two boxes on one wire, each end up with its address ("192.168.118.1/24").
// A sleeping process holds each namespace; both end with the object.
class BoxLink {
public:
    BoxLink(const std::string& address_0, const std::string& address_1);
    ~BoxLink();
    BoxLink(const BoxLink&) = delete;
    BoxLink& operator=(const BoxLink&) = delete;

    // Whether both namespaces and the link are up; `why` says what is not.
    bool ready(std::string* why) const;
    // The process holding end 0 or 1: a box joins its network.
    pid_t holder(int end) const { return holders_[end]; }
    // `command` run inside the network of end 0 or 1 (a peer of the box
    // there): the command line to start.
    std::vector<std::string> in_network(int end, const std::vector<std::string>& command) const;

private:
    pid_t holders_[2] = {-1, -1};
    std::string failure_;
};

// Links a namespace is given besides loopback (veth, named as the box expects).
struct NamespaceOptions {
    // By default the box has its wired link, up with an address, as on the
    // board (without it start-up waits five seconds for the link).
    std::vector<std::string> links = {"eth0,ip=192.168.1.100/24"};
    // Starts the box without BOX_ROOT, as a user might by mistake; /tmp is
    // then a fresh tmpfs of the namespace's own.
    bool without_box_root = false;
    // The box joins the network of this process (an end of a BoxLink)
    // instead of a new one; `links` are then added to that network.
    pid_t network_of = 0;
    // "NAME=value" added to the box's environment.
    std::vector<std::string> environment = {};
    // Files (paths on this PC) bound on themselves in the box's mount
    // namespace before it starts: a rename over one fails (EBUSY), as over
    // a file on a failing disk.
    std::vector<std::string> pinned = {};
};

// build/mirrorbox running in its own network, mount and pid namespaces with
// a test root. The namespaces (and everything in them) end with the object.
class BoxProcess {
public:
    // Whether namespaces can be made here; `why` says what is missing.
    static bool available(std::string* why);

    BoxProcess(const TestRoot& root, NamespaceOptions options = {});
    ~BoxProcess();
    BoxProcess(const BoxProcess&) = delete;
    BoxProcess& operator=(const BoxProcess&) = delete;

    // The box's pid as this PC sees it, and as the box sees itself; 0 while it
    // is not running.
    pid_t host_pid() const;
    pid_t own_pid() const;
    // Sends a signal to the box itself.
    bool signal(int signo) const;
    // Whether the box's main thread has the signal blocked.
    bool blocks(int signo) const;
    // `command` run inside the box's network namespace (a peer of the box:
    // the test sender, ffmpeg ...): the command line to start.
    std::vector<std::string> in_network(const std::vector<std::string>& command) const;
    // `command` run inside all of the box's namespaces (its pid namespace
    // too): a process of the box's own system, which the box sees.
    std::vector<std::string> in_namespaces(const std::vector<std::string>& command) const;
    // Whether the box listens on this TCP port.
    bool listening(int port) const;
    // The box's open descriptors; -1 while it is not running.
    int open_descriptors() const;
    // The names its threads gave themselves (the main thread's included).
    std::vector<std::string> thread_names() const;
    // The times of its (first) thread of that name, in ns: on a processor,
    // and ready to run but waiting for one; and how often it has gone to
    // sleep (each wait or sleep it made; every wake-up follows one); -1 when
    // it has none.
    struct ThreadTimes {
        long long run_ns = -1;
        long long wait_ns = -1;
        long long sleeps = -1;
    };
    ThreadTimes thread_times(const std::string& name) const;
    // Its descriptors whose target begins with `prefix` ("/memfd:mpp-buffer").
    int descriptors_to(const std::string& prefix) const;
    // Everything the box wrote to standard output and error so far.
    std::string output() const;
    // Its length, without reading it.
    size_t output_size() const;
    // Waits for the box to end; its exit status (as from waitpid), or -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);
    bool running() const;

private:
    // Until the box runs or its launcher has ended; a test fails after 60 s.
    void wait_for_start();
    // Calls `each` with the /proc folder and the name of each of its
    // threads, until it returns false.
    void for_each_thread(const std::function<bool(const std::string&, const std::string&)>& each) const;

    const TestRoot& root_;
    std::string output_path_;
    pid_t launcher_ = -1;       // unshare
    mutable pid_t box_pid_ = 0; // found once, checked on every use
    int exit_status_ = -1;
};

} // namespace e2e
