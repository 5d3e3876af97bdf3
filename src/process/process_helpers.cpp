#include "process/process_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "boxroot/box_root.h"
#include "log/Logging.h"

extern char** environ;

std::atomic<bool> scan_timeout{false};

namespace {

// Set by the first timed command: from then on SIGALRM only marks a time-out.
std::atomic<bool> g_alarm_marks_timeout{false};

// Children started without waiting, reaped when they end.
std::mutex g_spawned_lock;
std::vector<pid_t> g_spawned;

// safe_exec_command shares the process's one alarm: one call at a time.
std::mutex g_timed_command_lock;

// What a timed command may hand back; the rest of its output is read and dropped.
constexpr size_t kMaxTimedOutput = 1 << 20;

// In a forked child, before exec: the box blocks its shutdown signals in
// every thread, and a child must not inherit that (killall must still work),
// nor the box's sockets and files.
void prepare_child()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    CloseAllFd();
}

void write_stderr(const char* a, const char* b)
{
    if (a) (void)!write(STDERR_FILENO, a, strlen(a));
    if (b) (void)!write(STDERR_FILENO, b, strlen(b));
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remaining_ms(int64_t deadline_ms)
{
    int64_t left = deadline_ms - now_ms();
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
}

// Waits until the child ends or the deadline passes, without reaping it;
// true when it ended.
bool child_ended_by(pid_t pid, int64_t deadline_ms)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // No pidfd (an older kernel, a filtered container): looked at every
        // 10 ms. A signal cannot be what ends this wait: one that came just
        // before it would be lost.
        for (;;) {
            siginfo_t info = {};
            int looked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (looked == 0 && info.si_pid == pid) return true;
            if (looked != 0 && errno != EINTR) return true; // not a child of ours: nothing to wait for
            if (remaining_ms(deadline_ms) == 0) return false;
            usleep(10 * 1000);
        }
    }

    struct pollfd pfd = {pidfd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, remaining_ms(deadline_ms));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    return ready > 0;
}

// Under a root (a run on a PC) the box's own programs are those whose file
// lies inside it: the PC's processes of the same names (its own udhcpc or
// dnsmasq) are none of the box's business. The root's real path with a
// trailing '/', empty on the board, where every process counts.
std::string root_programs_prefix()
{
    const std::string root = box_root();
    if (root.empty()) return "";
    char* real = realpath(root.c_str(), nullptr);
    std::string prefix = real ? real : root;
    free(real);
    if (prefix.back() != '/') prefix += '/';
    return prefix;
}

// Whether the program file that process `pid` runs lies under `prefix`; a
// process whose program cannot be read (not ours to see, or gone) does not.
bool runs_program_under(const char* pid, const std::string& prefix)
{
    char program[PATH_MAX];
    ssize_t length = readlink((std::string("/proc/") + pid + "/exe").c_str(), program, sizeof(program) - 1);
    if (length <= 0) return false;
    program[length] = '\0';
    return strncmp(program, prefix.c_str(), prefix.size()) == 0;
}

// Waits for a child the caller started: its raw wait status, -1 when the
// wait fails for another reason than a signal.
int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Ends a timed command's program that ran past its limit.
void end_timed_program(pid_t pid)
{
    kill(pid, SIGKILL);
    LOG_DEBUG << "Scan command timeout";
}

} // namespace

int CloseAllFd()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    rlim_t max = limit.rlim_cur == RLIM_INFINITY ? 1024 : limit.rlim_cur;
    if (max < 4) return 0;
    // One call where the kernel has it; the loop gives the same result.
    if (syscall(SYS_close_range, 3u, static_cast<unsigned>(max - 1), 0u) == 0) return 0;
    for (rlim_t fd = 3; fd < max; ++fd) {
        if (close(static_cast<int>(fd)) != 0 && errno != EBADF) {
            write_stderr("CloseAllFd error!!!\n", nullptr);
            return -1;
        }
    }
    return 0;
}

int ExecCommand(const char* command)
{
    if (!command) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prepare_child();
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    return wait_status(pid);
}

int ExecArgv(const char* const argv[])
{
    if (!argv || !argv[0]) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prepare_child();
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    return wait_status(pid);
}

int app_spawn(char* program, ...)
{
    va_list args;
    va_start(args, program);
    const char* text_arg = va_arg(args, char*);
    int a = va_arg(args, int);
    int b = va_arg(args, int);
    long long value = va_arg(args, long long);
    va_end(args);
    return spawn_player_process(program, text_arg, a, b, value) > 0 ? 0 : -1;
}

pid_t spawn_player_process(const char* program, const char* text_arg, int a, int b, long long value)
{
    char text[4096];
    char a_text[16];
    char b_text[16];
    char value_text[64];
    snprintf(text, sizeof(text), "%s", text_arg ? text_arg : "");
    snprintf(a_text, sizeof(a_text), "%d", a);
    snprintf(b_text, sizeof(b_text), "%d", b);
    snprintf(value_text, sizeof(value_text), "%lld", value);

    // Logged here: the child of a threaded process must not take the logger's locks.
    LOG_DEBUG << program << " " << text << " " << a_text << " " << b_text << " " << value_text;
    const char* argv[] = {program, text, a_text, b_text, value_text, nullptr};
    pid_t pid = spawn_reaped(program, argv);
    if (pid < 0) {
        LOG_ERROR << " fork failed...";
        return -1;
    }
    LOG_DEBUG << " spawned as pid:" << pid;
    return pid;
}

pid_t spawn_reaped(const char* file, const char* const argv[])
{
    if (!file || !argv || !argv[0]) return -1;
    pid_t pid;
    {
        // Recorded before the reaper can look: a child that ends at once is
        // still reaped on its SIGCHLD.
        std::lock_guard<std::mutex> guard(g_spawned_lock);
        pid = fork();
        if (pid == 0) {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            prepare_child();
            execve(file, const_cast<char* const*>(argv), environ);
            write_stderr(file, " fork failed...\n");
            _exit(1);
        }
        if (pid > 0) g_spawned.push_back(pid);
    }
    return pid;
}

bool spawned_child_running(pid_t pid)
{
    std::lock_guard<std::mutex> guard(g_spawned_lock);
    auto it = std::find(g_spawned.begin(), g_spawned.end(), pid);
    if (pid <= 0 || it == g_spawned.end()) return false;
    // One that has ended is reaped here, before its SIGCHLD is taken.
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
        g_spawned.erase(it);
        return false;
    }
    return true;
}

int signal_spawned_child(pid_t pid, int signo)
{
    // Under the reaper's lock a recorded child is not reaped yet, so its pid
    // cannot belong to another process.
    std::lock_guard<std::mutex> guard(g_spawned_lock);
    if (pid <= 0 || std::find(g_spawned.begin(), g_spawned.end(), pid) == g_spawned.end()) return -1;
    return kill(pid, signo);
}

void new_fork(const char* path, char (*rows)[128], int count)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path));
    for (int i = 0; i + 1 < count; ++i) argv.push_back(rows[i]);
    argv.push_back(nullptr);

    pid_t pid;
    int fork_error = 0;
    int status = 0;
    pid_t done = 0;
    {
        // Fork, first look and record under the reaper's lock: a child that
        // ends in between is either seen here or reaped on its SIGCHLD.
        std::lock_guard<std::mutex> guard(g_spawned_lock);
        pid = fork();
        if (pid == 0) {
            prepare_child();
            execv(path, argv.data());
            _exit(0);
        }
        fork_error = errno;
        if (pid > 0) {
            usleep(50);
            done = waitpid(pid, &status, WNOHANG | WUNTRACED);
            // Still running (or only stopped): reaped when it ends.
            if (done == 0 || (done == pid && !(WIFEXITED(status) || WIFSIGNALED(status)))) g_spawned.push_back(pid);
        }
    }
    if (pid < 0) {
        if (fork_error == EAGAIN) LOG_ERROR << "To much processes";
        if (fork_error == ENOMEM) LOG_ERROR << "Not enough space available.";
    } else if (done < 0) {
        LOG_ERROR << "Error - Execution failed";
    } else if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        LOG_ERROR << "Child process error - Execution failed";
    }
    LOG_DEBUG << " =========ok ";
}

void reap_spawned_children()
{
    std::lock_guard<std::mutex> guard(g_spawned_lock);
    auto ended = [](pid_t pid) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
    };
    g_spawned.erase(std::remove_if(g_spawned.begin(), g_spawned.end(), ended), g_spawned.end());
}

int getProcIdByName(std::string name)
{
    std::vector<int> pids = getProcIdsByName(name);
    return pids.empty() ? -1 : pids.front();
}

std::vector<int> getProcIdsByName(const std::string& name)
{
    std::vector<int> found;
    for (const RunningProgram& program : running_programs(name)) found.push_back(program.pid);
    return found;
}

std::vector<RunningProgram> running_programs(const std::string& name)
{
    std::vector<RunningProgram> found;
    // The processes are the running system's, whatever root the box's files
    // are under: a root holds no process table.
    DIR* dir = opendir("/proc");
    if (!dir) return found;
    const std::string programs = root_programs_prefix();
    while (struct dirent* entry = readdir(dir)) {
        long pid = strtol(entry->d_name, nullptr, 10);
        if (pid < 1) continue;
        if (!programs.empty() && !runs_program_under(entry->d_name, programs)) continue;
        std::string cmdline_path = std::string("/proc/") + entry->d_name + "/cmdline";
        FILE* file = fopen(cmdline_path.c_str(), "rb");
        if (!file) continue;
        char line[4096];
        size_t len = fread(line, 1, sizeof(line) - 1, file);
        fclose(file);
        line[len] = '\0';
        if (char* newline = static_cast<char*>(memchr(line, '\n', len))) len = static_cast<size_t>(newline - line);
        if (len == 0 || line[0] == '\0') continue;
        // argv[0] ends at the first NUL; its program name follows the last '/'.
        const char* program = line;
        if (const char* slash = strrchr(line, '/')) program = slash + 1;
        if (name != program) continue;
        RunningProgram running;
        running.pid = static_cast<int>(pid);
        for (size_t at = 0; at < len; at += strlen(line + at) + 1) running.argv.emplace_back(line + at);
        char exe[PATH_MAX];
        ssize_t exe_length = readlink((std::string("/proc/") + entry->d_name + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (exe_length > 0) running.file.assign(exe, static_cast<size_t>(exe_length));
        struct stat st;
        running.uid = stat((std::string("/proc/") + entry->d_name).c_str(), &st) == 0 ? st.st_uid : -1;
        found.push_back(std::move(running));
    }
    closedir(dir);
    return found;
}

int start_program(const char* const argv[])
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        prepare_child();
        execve(argv[0], const_cast<char* const*>(argv), environ);
        write_stderr(argv[0], " exec failed\n");
        _exit(1);
    }
    return pid < 0 ? -1 : static_cast<int>(pid);
}

void end_program(int pid)
{
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Starts argv (looked up in PATH) with its standard output on a pipe whose
// reading end goes to *read_fd. The pid, -1 when it cannot be started.
static pid_t spawn_reading_stdout(const char* const argv[], int* read_fd)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        prepare_child();
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    *read_fd = out[0];
    return pid;
}

int run_program_lines(const char* const argv[], const std::function<void(const char*)>& on_line)
{
    int out = -1;
    pid_t pid = spawn_reading_stdout(argv, &out);
    if (pid < 0) return -1;
    if (FILE* output = fdopen(out, "r")) {
        char line[256];
        while (fgets(line, sizeof(line), output)) on_line(line);
        fclose(output);
    } else {
        close(out);
    }
    return wait_status(pid);
}

int run_program_lines_for(const char* const argv[], const std::function<bool(const char*)>& on_line, int timeout_ms)
{
    int out = -1;
    pid_t pid = spawn_reading_stdout(argv, &out);
    if (pid < 0) return -1;

    const int64_t deadline = now_ms() + timeout_ms;
    char line[256];
    size_t used = 0;
    bool stop = false;
    while (!stop) {
        struct pollfd pfd = {out, POLLIN, 0};
        int ready = poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(out, line + used, sizeof(line) - 1 - used);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        line[used] = '\0';
        // Whole lines go on; a line longer than the buffer goes in pieces.
        char* start = line;
        while (!stop) {
            char* newline = strchr(start, '\n');
            if (!newline && !(start == line && used == sizeof(line) - 1)) break;
            char keep = '\0';
            if (newline) {
                keep = newline[1];
                newline[1] = '\0';
            }
            stop = on_line(start);
            if (!newline) {
                start = line + used;
                break;
            }
            newline[1] = keep;
            start = newline + 1;
        }
        used = strlen(start);
        memmove(line, start, used + 1);
    }
    if (!stop && used > 0) on_line(line);
    close(out);

    bool killed = false;
    if (!child_ended_by(pid, deadline)) {
        kill(pid, SIGKILL);
        killed = true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return killed ? -1 : status;
}

void alarm_handler(int)
{
    scan_timeout.store(true);
}

bool alarm_marks_timeout() { return g_alarm_marks_timeout.load(); }

std::string safe_exec_command(const std::string& command, int seconds)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= command.size()) {
        size_t blank = command.find(' ', start);
        if (blank == std::string::npos) blank = command.size();
        if (blank > start) words.push_back(command.substr(start, blank - start));
        start = blank + 1;
    }
    if (words.empty()) return "";
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::lock_guard<std::mutex> one_at_a_time(g_timed_command_lock);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";

    // Where SIGALRM is not taken by the box's signal thread, the handler marks the time-out itself.
    struct sigaction action = {};
    action.sa_handler = alarm_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    g_alarm_marks_timeout.store(true);
    alarm(seconds > 0 ? static_cast<unsigned>(seconds) : 0);

    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        prepare_child();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "";
    }

    // One time limit for every wait of the call.
    int64_t deadline = now_ms() + static_cast<int64_t>(seconds) * 1000;
    scan_timeout.store(false);
    std::string output;
    bool out_of_time = false;
    char buffer[256];
    while (!scan_timeout.load()) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int ready = poll(&pfd, 1, remaining_ms(deadline));
        if (ready == 0) {
            out_of_time = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        memset(buffer, 0, sizeof(buffer));
        ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
        if (n <= 0) break;
        if (output.size() < kMaxTimedOutput) output.append(buffer, strnlen(buffer, static_cast<size_t>(n)));
    }
    close(fds[0]);

    // A program that closed its output but keeps running is out of time too.
    if (scan_timeout.load() || out_of_time || !child_ended_by(pid, deadline)) end_timed_program(pid);
    // Ended or killed: always reaped, though the time-out's SIGALRM may
    // still interrupt the wait.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    alarm(0);
    return output;
}
