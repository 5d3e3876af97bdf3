/*
 * Helpers that run the program in a throwaway root and watch it from outside. TestRoot builds the
 * tree with scripts/make-root, reads and writes files under it, and reads commands.log. BoxProcess
 * starts unshare, which runs ns-init.sh and then BOX_PROGRAM, with stdout and stderr going to a
 * file beside the root. It then finds the running "mirrorbox" below that launcher by walking
 * /proc, and answers every question about the process through /proc/<pid>. Once wait_exit or
 * wait_for_start has reaped the launcher, exit_status_ is set and host_pid reports 0, so the
 * queries see a stopped box. BoxLink keeps two network namespaces alive with sleeping processes
 * and joins them with a veth pair.
 */
#include "box_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/loopback_peer.h"
#include "common/search_path.h"
#include "common/source_dir.h"
#include "common/text_match.h"
#include "config/ini.h"

namespace e2e {

namespace {

// A missing or unreadable file yields an empty string, and callers take that to mean the process
// or file is gone.
std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An argument or environment list for exec, made before fork: the child of
// a threaded test may not allocate.
std::vector<char*> exec_list(const std::vector<std::string>& strings)
{
    // The pointers point into `strings`, so the caller keeps that vector alive until exec. The
    // trailing nullptr is the terminator exec expects.
    std::vector<char*> list;
    for (const std::string& s : strings) list.push_back(const_cast<char*>(s.c_str()));
    list.push_back(nullptr);
    return list;
}

// Returns the raw wait status, not the exit code, or -1 when fork or waitpid fails. Callers
// compare it with 0, which means the command exited with 0; a failed exec shows as exit code 127.
int run_quietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv = exec_list(args);
    pid_t pid = fork();
    if (pid == 0) {
        // Only output is silenced here and stdin is inherited; spawn_quietly also detaches stdin
        // because its commands outlive the call.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return status;
}

// `command` started without waiting for it, its output dropped; its pid or -1.
pid_t spawn_quietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv = exec_list(args);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The network namespace a process is in ("net:[4026531840]"), empty when it is gone.
std::string network_of(pid_t pid)
{
    char link[64] = {};
    // readlink does not terminate the text, so the string is built from the returned length; one
    // byte stays spare in the buffer.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// `command` inside the network (and, without root, the user namespace) of
// `pid`, and in the namespaces named by further nsenter options.
std::vector<std::string> in_network_of(pid_t pid, const std::vector<std::string>& command,
                                       const std::vector<std::string>& also = {})
{
    std::vector<std::string> line = {"nsenter", "--target", std::to_string(pid), "--net"};
    line.insert(line.end(), also.begin(), also.end());
    // Without root the namespaces belong to the test's own user namespace.
    if (geteuid() != 0) {
        line.push_back("--user");
        line.push_back("--preserve-credentials");
    }
    line.push_back("--");
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

std::vector<std::string> unshare_command()
{
    // --kill-child ties the namespace's first process to unshare, so killing the launcher ends the
    // whole box. Without root, --map-root-user goes right after "unshare".
    std::vector<std::string> command = {"unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                                        "--mount-proc"};
    if (geteuid() != 0) command.insert(command.begin() + 1, "--map-root-user");
    return command;
}

// Parent pid of a process, from /proc/<pid>/stat; -1 when it is gone.
pid_t parent_of(pid_t pid)
{
    // The command name in stat is in parentheses and may itself hold spaces or ')', so the scan
    // starts after the last ')'. For example, "123 (my prog) S 45 ..." gives 45.
    std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

// The program name a process was started as (its threads rename themselves).
std::string program_of(pid_t pid)
{
    std::string cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    // cmdline is NUL-separated, and argv0 is reduced to its last path part. A kernel thread or a
    // process that has gone gives an empty name.
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

// The first process started as `program` below `ancestor`.
pid_t find_descendant(pid_t ancestor, const std::string& program)
{
    // Reads every process's cmdline, and the parent chain of each match, on each call. Returns 0
    // when nothing matches; non-numeric entries parse as 0 and are skipped.
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    pid_t found = 0;
    while (struct dirent* entry = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || program_of(pid) != program) continue;
        // The walk stops at pid 1, or at -1 when an ancestor vanished mid-walk.
        for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
            if (up == ancestor) {
                found = pid;
                break;
            }
        }
        if (found) break;
    }
    closedir(dir);
    return found;
}

} // namespace

TestRoot::TestRoot()
{
    // mkdtemp fills in the template in place. On failure base_ stays empty, which the destructor
    // takes as nothing to remove.
    char tmpl[] = "/tmp/mbtest.XXXXXX";
    base_ = mkdtemp(tmpl) ? tmpl : "";
    dir_ = base_ + "/root";
    run_quietly({source_dir() + "/scripts/make-root", dir_});
}

TestRoot::~TestRoot()
{
    if (!base_.empty()) run_quietly({"rm", "-rf", base_});
}

// Plain concatenation, so `absolute` must start with '/'. For example, "/tmp/VKT305.pid" becomes
// <base>/root/tmp/VKT305.pid.
std::string TestRoot::path(std::string_view absolute) const { return dir_ + std::string(absolute); }

bool TestRoot::exists(std::string_view absolute) const
{
    struct stat st;
    // lstat, so a dangling symlink still counts as present.
    return lstat(path(absolute).c_str(), &st) == 0;
}

std::string TestRoot::read(std::string_view absolute) const { return read_whole(path(absolute)); }

void TestRoot::write(std::string_view absolute, std::string_view content) const
{
    // Truncates or creates the file, but does not create missing folders; a failed open writes
    // nothing and reports nothing.
    std::ofstream out(path(absolute), std::ios::binary | std::ios::trunc);
    out << content;
}

// Errors are ignored, and unlink does not remove folders.
void TestRoot::remove(std::string_view absolute) const { unlink(path(absolute).c_str()); }

void TestRoot::set_setting(const char* section, const char* key, const char* value) const
{
    ini_puts(section, key, value, path("/params/conf/mpp.ini").c_str());
}

std::vector<std::string> TestRoot::commands() const
{
    std::vector<std::string> lines;
    // Read afresh on each call, so a wait_until loop sees lines as they are added. A missing log
    // gives an empty list.
    std::istringstream in(read_whole(dir_ + "/commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool TestRoot::ran(const std::string& line) const
{
    for (const std::string& l : commands())
        if (l == line) return true;
    return false;
}

bool wait_startup_over(const TestRoot& root, std::chrono::milliseconds timeout)
{
    // Looks only for the first "killall vq_publisher" line, not at whether the box still runs, so
    // a box that died waits out the whole timeout.
    return wait_until([&] { return root.ran("killall vq_publisher"); }, timeout);
}

std::string sanitizer_report(const std::string& output)
{
    // Matches a sanitizer's report header or UBSan's "runtime error:". The whole line holding the
    // first match is returned, and an empty string means none was found.
    std::vector<std::string> match = text_match::search(output, R"((WARNING|ERROR): \w*Sanitizer|runtime error:)");
    if (match.empty()) return "";
    // Searching back from the match finds the line start. For "a\nERROR: AddressSanitizer: x\n",
    // start is 2 and the result is "ERROR: AddressSanitizer: x".
    size_t start = output.rfind('\n', output.find(match[0]));
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, output.find('\n', start) - start);
}

bool TestRoot::send_command(uint32_t id, uint32_t delay) const
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string socket_path = path("/run/async");
    // The zeroed sun_path must keep a terminating NUL after the copy, so a path that fills it
    // returns false rather than being cut.
    if (socket_path.size() >= sizeof(addr.sun_path)) return false;
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // One datagram of two 32-bit words in host byte order, id then delay. It counts as sent only
    // when all 8 bytes went out.
    uint32_t message[2] = {id, delay};
    bool sent = sendto(fd, message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 8;
    close(fd);
    return sent;
}

BoxLink::BoxLink(const std::string& address_0, const std::string& address_1)
{
    // Each namespace is held by a process sleeping in it; without root the
    // second is made inside the first's user namespace, so that one link
    // may join them.
    std::vector<std::string> sleep_there = {"--net", "--", "sleep", "infinity"};
    std::vector<std::string> first = {"unshare"};
    if (geteuid() != 0) first.insert(first.end(), {"--user", "--map-root-user"});
    first.insert(first.end(), sleep_there.begin(), sleep_there.end());
    const std::string own = network_of(getpid());
    const auto settled = [&](pid_t pid) {
        // The spawned pid is unshare (or nsenter) until it execs sleep inside the new namespace.
        // Both the name "sleep" and a namespace other than the test's therefore show it is in
        // place.
        return wait_until([&] { return program_of(pid) == "sleep" && network_of(pid) != own; }, 30s);
    };
    holders_[0] = spawn_quietly(first);
    if (holders_[0] <= 0 || !settled(holders_[0])) {
        failure_ = "no network namespace for the first box";
        return;
    }
    std::vector<std::string> second = {"unshare"};
    second.insert(second.end(), sleep_there.begin(), sleep_there.end());
    if (geteuid() != 0) {
        // nsenter and unshare both exec in turn, so holders_[1] stays the pid that ends as the
        // sleep.
        std::vector<std::string> enter = {"nsenter", "--target", std::to_string(holders_[0]), "--user",
                                          "--preserve-credentials", "--"};
        second.insert(second.begin(), enter.begin(), enter.end());
    }
    holders_[1] = spawn_quietly(second);
    if (holders_[1] <= 0 || !settled(holders_[1])) {
        failure_ = "no network namespace for the second box";
        return;
    }
    // The pair is made in the first namespace with its peer in the second:
    // it never appears in the test's own.
    if (run_quietly(in_network_of(holders_[0], {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
                                                "netns", std::to_string(holders_[1])})) != 0) {
        failure_ = "no veth pair between the two namespaces";
        return;
    }
    const std::string addresses[2] = {address_0, address_1};
    for (int end = 0; end < 2; ++end) {
        // A failure at either end records failure_ but the loop still sets up the other end.
        const std::string up = "ip link set lo up && ip address add " + addresses[end] + " dev eth0 && ip link set eth0 up";
        if (run_quietly(in_network_of(holders_[end], {"sh", "-c", up})) != 0) failure_ = "eth0 not set up";
    }
}

BoxLink::~BoxLink()
{
    for (pid_t pid : holders_) {
        if (pid <= 0) continue;
        // SIGKILL and then waitpid, so no zombie holder is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::vector<std::string> BoxLink::in_network(int end, const std::vector<std::string>& command) const
{
    // `end` is 0 or 1 and is not checked.
    return in_network_of(holders_[end], command);
}

bool BoxLink::ready(std::string* why) const
{
    if (why) *why = failure_;
    return failure_.empty();
}

bool BoxProcess::available(std::string* why)
{
    // static, so every BoxProcess in this test program shares the result of one probe.
    static int verdict = -1; // probed once per test program
    if (verdict < 0) {
        std::vector<std::string> probe = unshare_command();
        probe.push_back("true");
        verdict = run_quietly(probe) == 0 ? 1 : 0;
    }
    if (!verdict && why) *why = "unshare cannot make network, mount and pid namespaces on this machine";
    return verdict == 1;
}

BoxProcess::BoxProcess(const TestRoot& root, NamespaceOptions options) : root_(root)
{
    // stdout and stderr of the launcher, ns-init.sh and the box all go to this one file, which
    // output() reads.
    output_path_ = root.dir() + ".out";
    std::vector<std::string> command = unshare_command();
    // The box joins an existing network namespace, such as a BoxLink holder's, and only its mount
    // and pid namespaces are new.
    if (options.network_of > 0) {
        // A network of its own already: the rest of the namespaces inside it.
        command = in_network_of(options.network_of,
                                {"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"});
    }
    command.push_back("/bin/sh");
    command.push_back(source_dir() + "/tests/e2e/harness/ns-init.sh");
    // Options for ns-init.sh come before "--", and the program comes after it.
    if (options.without_box_root) command.push_back("--private-tmp");
    for (const std::string& file : options.pinned) command.push_back("--pin=" + file);
    for (const std::string& link : options.links) command.push_back(link);
    command.push_back("--");
    command.push_back(BOX_PROGRAM);

    // The test's environment, with the root's stand-ins first in PATH and
    // BOX_ROOT set (or left out).
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view variable(*entry);
        // PATH and BOX_ROOT are dropped here so that each appears once, with the values set below;
        // options.environment goes last.
        if (variable.rfind("PATH=", 0) != 0 && variable.rfind("BOX_ROOT=", 0) != 0) environment.emplace_back(variable);
    }
    environment.push_back("PATH=" + search_path_after(root.dir() + "/bin"));
    if (!options.without_box_root) environment.push_back("BOX_ROOT=" + root.dir());
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // Both lists are built before fork; the child does only open, dup2 and exec.
    std::vector<char*> argv = exec_list(command);
    std::vector<char*> envp = exec_list(environment);
    launcher_ = fork();
    if (launcher_ == 0) {
        int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    wait_for_start();
}

void BoxProcess::wait_for_start()
{
    // Making the namespaces can stall for long on a busy machine: the tests'
    // waits count from the box's start, not from the launcher's.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Ends when mirrorbox is found, when the launcher has ended (its status is kept for
    // wait_exit), or after 60 s.
    while (launcher_ > 0 && host_pid() <= 0) {
        int status = 0;
        if (waitpid(launcher_, &status, WNOHANG) == launcher_) {
            exit_status_ = status; // ended already (a box that may not start)
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the box did not start within 60 s";
            return;
        }
        // Each look reads every process's command line: not every 2 ms.
        std::this_thread::sleep_for(20ms);
    }
}

BoxProcess::~BoxProcess()
{
    // Only while the launcher is unreaped; a recorded exit status means it is gone.
    if (launcher_ > 0 && exit_status_ < 0) {
        // unshare takes its namespace's first process, and with it every process there, along.
        kill(launcher_, SIGKILL);
        waitpid(launcher_, nullptr, 0);
    }
}

pid_t BoxProcess::host_pid() const
{
    // box_pid_ is cached, and the name is checked again each time, so a pid that ended or was
    // reused triggers a fresh search.
    if (launcher_ <= 0 || exit_status_ >= 0) return 0;
    if (box_pid_ > 0 && program_of(box_pid_) == "mirrorbox") return box_pid_;
    box_pid_ = find_descendant(launcher_, "mirrorbox");
    return box_pid_;
}

pid_t BoxProcess::own_pid() const
{
    // The pid inside the box's own pid namespace, the number its pid file holds. For example,
    // "NSpid:\t12345\t7" gives 7.
    pid_t pid = host_pid();
    if (pid <= 0) return 0;
    // "NSpid:" lists the pid in each namespace, the box's own last.
    std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        size_t last = line.find_last_of(" \t");
        return static_cast<pid_t>(atoi(line.c_str() + last + 1));
    }
    return 0;
}

bool BoxProcess::signal(int signo) const
{
    pid_t pid = host_pid();
    return pid > 0 && kill(pid, signo) == 0;
}

bool BoxProcess::blocks(int signo) const
{
    pid_t pid = host_pid();
    if (pid <= 0) return false;
    std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        // SigBlk is a hex mask with signal n at bit n-1. For SIGTERM (15) that is bit 14, 0x4000.
        unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
        return (mask >> (signo - 1)) & 1;
    }
    return false;
}

std::vector<std::string> BoxProcess::in_network(const std::vector<std::string>& command) const
{
    return in_network_of(host_pid(), command);
}

std::vector<std::string> BoxProcess::in_namespaces(const std::vector<std::string>& command) const
{
    // The pid and mount namespaces too, so the command sees the box's files and processes, not
    // only its network.
    return in_network_of(host_pid(), command, {"--pid", "--mount"});
}

bool BoxProcess::listening(int port) const
{
    pid_t pid = host_pid();
    // The process's /proc/<pid>/net shows the sockets of its network namespace, not the test's.
    return pid > 0 && loopback::listener_inode(port, "/proc/" + std::to_string(pid) + "/net") != 0;
}

int BoxProcess::open_descriptors() const
{
    pid_t pid = host_pid();
    DIR* dir = pid > 0 ? opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()) : nullptr;
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

int BoxProcess::descriptors_to(const std::string& prefix) const
{
    pid_t pid = host_pid();
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = pid > 0 ? opendir(folder.c_str()) : nullptr;
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        char target[256] = {};
        // "." and ".." give no link and are not counted. The prefix is matched at the start of
        // targets such as "socket:[…]" or a path.
        ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

void BoxProcess::for_each_thread(const std::function<bool(const std::string&, const std::string&)>& each) const
{
    pid_t pid = host_pid();
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = pid > 0 ? opendir(tasks.c_str()) : nullptr;
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::string name = read_whole(task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // A thread that ended before its comm was read gives an empty name and is skipped. The
        // callback returns false to stop the walk.
        if (!name.empty() && !each(task, name)) break;
    }
    closedir(dir);
}

std::vector<std::string> BoxProcess::thread_names() const
{
    std::vector<std::string> names;
    for_each_thread([&](const std::string&, const std::string& name) {
        names.push_back(name);
        return true;
    });
    return names;
}

BoxProcess::ThreadTimes BoxProcess::thread_times(const std::string& name) const
{
    ThreadTimes times;
    for_each_thread([&](const std::string& task, const std::string& thread) {
        if (thread != name) return true;
        // The first two schedstat fields are nanoseconds on the CPU and nanoseconds waiting to
        // run. Only the first thread with this name is measured; with none, the defaults are
        // returned.
        std::ifstream(task + "/schedstat") >> times.run_ns >> times.wait_ns;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) times.sleeps = std::stoll(line.substr(24));
        return false;
    });
    return times;
}

std::string BoxProcess::output() const { return read_whole(output_path_); }

// Size only, without reading the file; a missing file gives 0.
size_t BoxProcess::output_size() const
{
    struct stat st;
    return stat(output_path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// True while the launcher is unreaped and a mirrorbox is found below it.
bool BoxProcess::running() const { return host_pid() > 0; }

int BoxProcess::wait_exit(std::chrono::milliseconds timeout)
{
    if (exit_status_ >= 0) return exit_status_;
    int status = 0;
    bool ended = wait_until(
        [&] {
            // Reaps the launcher, whose wait status the tests read as the box's.
            pid_t done = waitpid(launcher_, &status, WNOHANG);
            return done == launcher_;
        },
        timeout);
    if (ended) exit_status_ = status;
    // On a timeout nothing is recorded, so a later call waits again and the destructor still kills
    // the launcher.
    return ended ? status : -1;
}

} // namespace e2e
