#pragma once

// Runs another program (a peer such as ffmpeg, or one of our tools) from a
// test: started without a shell, its standard output and error kept apart
// in scratch files, waited for with a deadline and killed past it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/search_path.h"

extern char** environ;

// The file a program name stands for: the name itself when it holds a '/',
// else the first of that name in the search path; empty when there is none.
inline std::string find_program(const std::string& program)
{
    if (program.find('/') != std::string::npos) return program;
    const std::string path = search_path();
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string candidate = path.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// True when the program is found in the search path.
inline bool installed(const char* program) { return !find_program(program).empty(); }

class Program {
public:
    // `input`: the file its standard input reads (a FIFO the test writes
    // lines into as it goes); /dev/null when empty.
    explicit Program(std::vector<std::string> args, const std::string& input = "")
    {
        char out_name[] = "/tmp/boxtest_out_XXXXXX";
        char err_name[] = "/tmp/boxtest_err_XXXXXX";
        out_ = mkstemp(out_name);
        err_ = mkstemp(err_name);
        if (out_ >= 0) unlink(out_name);
        if (err_ >= 0) unlink(err_name);
        if (out_ < 0 || err_ < 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_, 1);
        posix_spawn_file_actions_adddup2(&actions, err_, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Found as installed() finds it, and given the same search path
        // when the test itself has none.
        std::string file = args.empty() ? "" : find_program(args[0]);
        std::string path = "PATH=" + search_path();
        std::vector<char*> envp;
        for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
        if (!getenv("PATH")) envp.push_back(path.data());
        envp.push_back(nullptr);
        if (file.empty() || posix_spawn(&pid_, file.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~Program()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_, pidfd_})
            if (fd >= 0) close(fd);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0 && pidfd_ >= 0; }
    // Its process id (a test signals a peer with it); -1 when it did not start.
    pid_t pid() const { return pid_; }

    // Whether it has not ended yet (it is left running).
    bool running() const
    {
        if (!started() || done_) return false;
        pollfd child = {pidfd_, POLLIN, 0};
        return poll(&child, 1, 0) == 0;
    }

    // The exit status, or -1 when it did not end in time (it is then killed)
    // or ended by a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120))
    {
        if (!started()) return -1;
        if (done_) return status_;
        pollfd child = {pidfd_, POLLIN, 0};
        bool ended = poll(&child, 1, static_cast<int>(timeout.count())) > 0;
        if (!ended) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        done_ = true;
        status_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

private:
    static std::string read_all(int fd)
    {
        std::string text;
        if (fd < 0) return text;
        char buffer[65536];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd, buffer, sizeof(buffer), at);
            if (n <= 0) break;
            text.append(buffer, n);
            at += n;
        }
        return text;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1, err_ = -1;
    bool done_ = false;
    int status_ = -1;
};

struct ProgramRun {
    int status = -1; // exit status, -1 when it could not run or was killed
    std::string out, err;
};

inline ProgramRun run_program(std::vector<std::string> args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    Program p(std::move(args));
    ProgramRun run;
    run.status = p.wait(timeout);
    run.out = p.out();
    run.err = p.err();
    return run;
}
