#include "process/process_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/search_path.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "log/Logging.h"

using namespace std::chrono_literals;

namespace {

std::mutex g_log_lock;
std::string g_log;

void capture_log(const char* text, size_t len)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.append(text, len);
}

class ProcessHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger::setOutput(capture_log);
        Logger::setLogLevel(1);
        std::lock_guard<std::mutex> guard(g_log_lock);
        g_log.clear();
    }
    void TearDown() override
    {
        Logger::setOutput(nullptr);
        unsetenv("BOX_ROOT");
    }

    std::string file(const std::string& name) const { return dir_.path(name); }
    static std::string read(const std::string& path) { return TempDir::read_file(path); }
    void write_script(const std::string& name, const std::string& body) const
    {
        dir_.write(name, "#!/bin/sh\n" + body, 0755);
    }

    static std::string log_text()
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        return g_log;
    }

    // A copy of sleep at `program` in the folder, started by its full path
    // for 30 s: its pid.
    pid_t start_sleep_as(const std::string& program) const
    {
        const std::string path = file(program);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file("/bin/sleep", path);
        pid_t pid = fork();
        if (pid == 0) {
            execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    // The limit of a timed command whose program ends by itself: it only
    // bounds a run that goes wrong, and a loaded machine may take seconds
    // to start a shell.
    static constexpr int kAmpleLimit = 60;
    // How long the scripts of the timed commands run when nobody ends them.
    static constexpr auto kScriptRuns = 30s;

    // Runs a script through safe_exec_command with a limit of 1 s: it does
    // `steps` (writing `expected` on its way), touches the file "reached"
    // and sleeps kScriptRuns. A loaded machine may start the shell too late
    // to get through its steps within the limit: the run is then made again
    // with 2, 4 and 8 s. `check` sees every run (its output, how long it
    // took and its limit, with the log of that run alone). True once a run
    // got through its steps and its output was read.
    bool run_until_reached(const std::string& steps, const std::string& expected,
                           const std::function<void(const std::string&, std::chrono::nanoseconds, int)>& check) const
    {
        write_script("slow", "cd " + dir_.path() + "\n" + steps + "\n: > reached\nexec sleep " +
                                 std::to_string(kScriptRuns.count()) + "\n");
        for (int limit = 1; limit <= 8; limit *= 2) {
            std::filesystem::remove(file("reached"));
            {
                std::lock_guard<std::mutex> guard(g_log_lock);
                g_log.clear();
            }
            auto start = std::chrono::steady_clock::now();
            std::string out = safe_exec_command(file("slow"), limit);
            check(out, std::chrono::steady_clock::now() - start, limit);
            if (out == expected && TempDir::file_exists(file("reached"))) return true;
        }
        return false;
    }

    // True when this process has no child left, running or unreaped.
    static bool no_children() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }
    // Reaps what has ended of the spawned children; true once none is left.
    static bool reaped_all()
    {
        reap_spawned_children();
        return no_children();
    }

    TempDir dir_;
};

// From here on this process meets a filter on pidfd_open: `action` for
// each call. The seccomp call's result (a listener's descriptor with
// `flags` asking for one), -1 when no filter can be installed.
int filter_pidfd_open(uint32_t action, unsigned int flags)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// ENOSYS for pidfd_open, as on a kernel without it.
bool refuse_pidfd_open() { return filter_pidfd_open(SECCOMP_RET_ERRNO | ENOSYS, 0) == 0; }

// pidfd_open waits until a signal interrupts it: it asks a listener that
// never answers (its descriptor stays open, unread, until the process ends).
bool hold_pidfd_open() { return filter_pidfd_open(SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER) >= 0; }

TEST_F(ProcessHelpers, ExecCommandReturnsTheShellsRawWaitStatus)
{
    EXPECT_EQ(ExecCommand(nullptr), -1);
    EXPECT_EQ(ExecCommand("exit 0"), 0);
    EXPECT_EQ(ExecCommand("exit 3"), 768);
    EXPECT_EQ(ExecCommand("no-such-program-here 2>/dev/null"), 127 << 8);
    // Redirections and pipes are the shell's business.
    EXPECT_EQ(ExecCommand(("echo a b | tr ' ' - > " + file("out")).c_str()), 0);
    EXPECT_EQ(read(file("out")), "a-b\n");
    EXPECT_TRUE(no_children());
}

TEST_F(ProcessHelpers, ExecArgvRunsOneWordAnArgumentWithoutAShell)
{
    write_script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"\nexit 5\n");
    ScopedEnv out("OUT", file("out"));
    ScopedEnv path("PATH", search_path_after(dir_.path()));
    const std::string name = "Room \"A\"; touch " + file("pwned");
    const char* argv[] = {"args", name.c_str(), "$(id)", "", nullptr};
    EXPECT_EQ(ExecArgv(argv), 5 << 8);
    EXPECT_EQ(read(file("out")), "[" + name + "][$(id)][]");
    EXPECT_FALSE(TempDir::file_exists(file("pwned")));
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(ExecArgv(missing), 127 << 8);
    EXPECT_EQ(ExecArgv(nullptr), -1);
    EXPECT_TRUE(no_children());
}

// Every way the box starts a program gives it only descriptors 0, 1 and 2
// and no blocked signal, whatever the calling thread has open or blocked.
TEST_F(ProcessHelpers, ChildrenInheritNoDescriptorAboveTwoAndNoBlockedSignal)
{
    // Descriptor 3 and a socket, both without close-on-exec.
    int saved3 = dup(3);
    int null = open("/dev/null", O_RDONLY);
    if (null != 3) {
        ASSERT_EQ(dup2(null, 3), 3);
        close(null);
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(sock, 3);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);

    // The program reports on itself: the shell reads its own status with a
    // built-in, so no fork of its own is under way meanwhile.
    write_script("report", "for fd in 3 " + std::to_string(sock) + "; do\n"
                           "  if [ -e /proc/$$/fd/$fd ]; then printf 'fd%s open ' $fd; fi\n"
                           "done >> \"$REPORT\"\n"
                           "while read -r key value; do\n"
                           "  [ \"$key\" = SigBlk: ] && echo \"$value\" >> \"$REPORT\"\n"
                           "done < /proc/$$/status\n"
                           "mv \"$REPORT\" \"$REPORT.done\"\n");
    const std::string program = file("report");
    struct Case {
        const char* helper;
        std::function<void()> run;
    } cases[] = {
        // The shell clears the mask of what it forks: it must run the program in its place.
        {"ExecCommand", [&] { ExecCommand(("exec " + program).c_str()); }},
        {"app_spawn",
         [&] {
             char text[] = "x";
             app_spawn(const_cast<char*>(program.c_str()), text, 1, 2, 3LL);
         }},
        {"new_fork",
         [&] {
             char rows[1][128] = {};
             new_fork(program.c_str(), rows, 1);
         }},
        {"safe_exec_command", [&] { safe_exec_command(program, kAmpleLimit); }},
        {"run_program_lines",
         [&] {
             const char* argv[] = {program.c_str(), nullptr};
             run_program_lines(argv, [](const char*) {});
         }},
        {"ExecArgv",
         [&] {
             const char* argv[] = {program.c_str(), nullptr};
             ExecArgv(argv);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        const std::string report = file(std::string("report.") + c.helper);
        setenv("REPORT", report.c_str(), 1);
        c.run();
        ASSERT_TRUE(wait_until([&] { return TempDir::file_exists(report + ".done"); }));
        EXPECT_EQ(read(report + ".done"), "0000000000000000\n");
    }
    EXPECT_TRUE(wait_until(reaped_all));

    unsetenv("REPORT");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(sock);
    if (saved3 >= 0) {
        dup2(saved3, 3);
        close(saved3);
    } else {
        close(3);
    }
}

TEST_F(ProcessHelpers, CloseAllFdClosesFromThreeBelowTheSoftLimit)
{
    struct Case {
        rlim_t soft;
        bool low_closed;  // descriptor 10
        bool high_closed; // descriptor 100, above the limit
    } cases[] = {{3, false, false}, {64, true, false}};
    for (const Case& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            int low = dup2(0, 10);
            int high = dup2(0, 100);
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = c.soft;
            if (low != 10 || high != 100 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
            if (CloseAllFd() != 0) _exit(11);
            bool low_closed = fcntl(10, F_GETFD) < 0;
            bool high_closed = fcntl(100, F_GETFD) < 0;
            _exit(low_closed == c.low_closed && high_closed == c.high_closed ? 0 : 12);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "soft limit " << c.soft << " status " << status;
    }
}

// The processes are the running system's, also when the box's files are
// under a root, which holds no process table.
TEST_F(ProcessHelpers, GetProcIdByNameFindsTheSystemsProcessesByTheirExactProgramName)
{
    // Programs named as nothing else on this machine, started by full path
    // with an argument.
    const std::string name = "procname" + std::to_string(getpid());
    const pid_t named = start_sleep_as(name);
    const pid_t longer = start_sleep_as(name + "-helper");
    ASSERT_GT(named, 0);
    ASSERT_GT(longer, 0);
    // The root's own proc folder names the program too: it is not looked at.
    mkdir(file("proc").c_str(), 0755);
    mkdir(file("proc/12").c_str(), 0755);
    std::ofstream(file("proc/12/cmdline"), std::ios::binary) << file(name) << '\0' << "30" << '\0';
    setenv("BOX_ROOT", dir_.path().c_str(), 1);

    // A child shows its own command line until it has run the program.
    EXPECT_TRUE(wait_until([&] { return getProcIdByName(name) == named; }, 30s));
    EXPECT_TRUE(wait_until([&] { return getProcIdByName(name + "-helper") == longer; }, 30s));
    EXPECT_EQ(getProcIdByName(name.substr(0, name.size() - 1)), -1);
    EXPECT_EQ(getProcIdByName(""), -1);

    for (pid_t pid : {named, longer}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(getProcIdByName(name), -1);
}

// Under a root only the programs inside it are the box's: a process of the
// PC with the same name is neither found nor (by the callers) killed. On the
// board, without a root, every process counts.
TEST_F(ProcessHelpers, UnderARootOnlyProgramsInsideItAreFoundByName)
{
    const std::string name = "udhcpc-" + std::to_string(getpid());
    const pid_t host = start_sleep_as("host/" + name);
    const pid_t own = start_sleep_as("root/bin/" + name);
    ASSERT_GT(host, 0);
    ASSERT_GT(own, 0);
    std::filesystem::create_directory_symlink(file("root"), file("link"));
    auto found = [&] {
        std::vector<int> pids = getProcIdsByName(name);
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    const std::vector<int> both = host < own ? std::vector<int>{host, own} : std::vector<int>{own, host};
    // Each shows its program name once its exec is done.
    unsetenv("BOX_ROOT");
    EXPECT_TRUE(wait_until([&] { return found() == both; }, 30s)) << ::testing::PrintToString(found());

    for (const std::string& root : {file("root"), file("root/"), file("link")}) {
        setenv("BOX_ROOT", root.c_str(), 1);
        EXPECT_EQ(found(), std::vector<int>{own}) << root;
        EXPECT_EQ(getProcIdByName(name), own) << root;
    }
    // A root whose name merely begins like the folder of the program.
    setenv("BOX_ROOT", file("roo").c_str(), 1);
    EXPECT_TRUE(found().empty());

    for (pid_t pid : {host, own}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST_F(ProcessHelpers, SafeExecCommandSplitsAtBlanksWithoutAShell)
{
    EXPECT_EQ(safe_exec_command("", kAmpleLimit), "");
    EXPECT_EQ(safe_exec_command("   ", kAmpleLimit), "");
    EXPECT_TRUE(no_children());
    // Two blanks give one argument, and shell characters are plain text.
    write_script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    EXPECT_EQ(safe_exec_command(file("args") + "  one $(two) ;three", kAmpleLimit), "[one][$(two)][;three]");
    EXPECT_EQ(safe_exec_command("no-such-program-here", kAmpleLimit), "");
    EXPECT_TRUE(no_children());
    EXPECT_EQ(log_text().find("Scan command timeout"), std::string::npos);
}

TEST_F(ProcessHelpers, SafeExecCommandKillsAndReapsAProgramPastItsLimit)
{
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    } cases[] = {
        {"keeps writing", "echo partial", "partial\n"},
        {"closes its output and goes on", "echo early; exec >&-", "early\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto check = [&](const std::string& out, std::chrono::nanoseconds took, int limit) {
            // What it wrote before the limit; nothing where it had not started by then.
            EXPECT_TRUE(out == c.expected || out.empty()) << out;
            EXPECT_GE(took, std::chrono::seconds(limit) - 100ms);
            EXPECT_LT(took, kScriptRuns); // killed, not waited for
            EXPECT_TRUE(no_children());
            EXPECT_NE(log_text().find("Scan command timeout"), std::string::npos);
        };
        bool reached = run_until_reached(c.body, c.expected, check);
        EXPECT_TRUE(reached) << "the script never got as far as its case within 8 s";
        EXPECT_TRUE(alarm_marks_timeout());
    }
}

// A kernel without pidfds (or one filtered, as in some containers) gives
// the wait for a program that closed its output no limit of its own: the
// time-out's SIGALRM lands in that wait, or just before it (held here: the
// look for a pidfd waits until the alarm interrupts it). Either way the
// program is killed at the limit and reaped. Run in a child of the test
// with pidfd_open filtered; exit codes: 0 as expected, 2 wrong output, 3
// waited for the program, 4 a child left, 5 the script never closed its
// output within 8 s, 77 no filter could be installed.
TEST_F(ProcessHelpers, SafeExecCommandEndsAndReapsAProgramWhenTheTimeOutLandsInTheWait)
{
    struct Case {
        const char* what;
        bool (*filter)();
    } cases[] = {{"pidfd_open refused", refuse_pidfd_open}, {"pidfd_open held until the time-out", hold_pidfd_open}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0); // what it leaves behind, the test ends with the group
            if (!c.filter()) _exit(77);
            int wrong = 0;
            auto check = [&](const std::string& out, std::chrono::nanoseconds took, int) {
                if (wrong) return;
                wrong = out != "early\n" && !out.empty() ? 2 : took >= kScriptRuns ? 3 : !no_children() ? 4 : 0;
            };
            bool reached = run_until_reached("echo early; exec >&-", "early\n", check);
            _exit(wrong ? wrong : reached ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        kill(-pid, SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "2 wrong output, 3 waited for the program, 4 a child left, 5 never closed its output in time";
    }
}

TEST_F(ProcessHelpers, AppSpawnPassesFourArgumentsAndIsReaped)
{
    write_script("player", "printf '%s|' \"$@\" > " + file("args.tmp") + "; mv " + file("args.tmp") + " " +
                               file("args") + "\n");
    std::string program = file("player");
    char text[] = "/media/usb0/a b.mp4";
    ASSERT_EQ(app_spawn(program.data(), text, 1920, 1080, 0LL), 0);
    ASSERT_TRUE(wait_until([&] { return TempDir::file_exists(file("args")); }));
    EXPECT_EQ(read(file("args")), "/media/usb0/a b.mp4|1920|1080|0|");
    EXPECT_NE(log_text().find(" spawned as pid:"), std::string::npos);

    // Once it has ended it is reaped, not left as a zombie.
    EXPECT_TRUE(wait_until(reaped_all));
}

TEST_F(ProcessHelpers, NewForkRunsThePathWithItsRows)
{
    write_script("tool", "printf '%s|' \"$@\" > " + file("out") + "\n");
    char rows[3][128] = {"-a", "value", "unused"};
    new_fork(file("tool").c_str(), rows, 3);
    EXPECT_TRUE(wait_until(reaped_all));
    EXPECT_EQ(read(file("out")), "-a|value|");
    EXPECT_NE(log_text().find(" =========ok "), std::string::npos);
}

} // namespace

TEST_F(ProcessHelpers, ASpawnedPlayerIsSignalledByItsOwnPidOnlyWhileItIsOurs)
{
    pid_t pid = spawn_player_process("/bin/sleep", "30", 0, 0, 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(spawned_child_running(pid));
    EXPECT_EQ(signal_spawned_child(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !spawned_child_running(pid); }));
    // Reaped: its pid is no longer ours to signal, nor is any other.
    EXPECT_EQ(signal_spawned_child(pid, 0), -1);
    EXPECT_EQ(signal_spawned_child(getpid(), 0), -1);
    EXPECT_FALSE(spawned_child_running(getpid()));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}
