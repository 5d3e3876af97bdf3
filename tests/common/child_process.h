#pragma once

// Runs part of a test in a forked child, for what would change the whole
// test process: resource limits, descriptor numbers, a network namespace.
// Fork before the test starts threads of its own.

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>

struct ChildRun {
    bool skipped = false; // no network namespace could be made here
    bool ok = false;      // the child exited with 0
    std::string output;   // what the body returned
};

// With netns_setup the child first enters a network namespace of its own
// and runs that shell line there (ip commands making its links).
inline ChildRun run_in_child(const std::function<std::string()>& body, const char* netns_setup = nullptr)
{
    ChildRun run;
    int channel[2];
    if (pipe(channel) != 0) return run;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        if (netns_setup && (unshare(CLONE_NEWNET) != 0 || system(netns_setup) != 0)) _exit(77);
        std::string text = body();
        ssize_t written = write(channel[1], text.data(), text.size());
        fflush(stdout);
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(channel[1]);
    char buffer[512];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof(buffer))) > 0;) run.output.append(buffer, got);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.skipped = netns_setup && WIFEXITED(status) && WEXITSTATUS(status) == 77;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// "key=value" lines into a map.
inline std::map<std::string, std::string> key_values(const std::string& text)
{
    std::map<std::string, std::string> answers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) answers[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return answers;
}

// The lowest descriptor number the next open would get: a child that sets
// its RLIMIT_NOFILE to this can open nothing more.
inline int lowest_free_descriptor()
{
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) close(probe);
    return probe;
}
