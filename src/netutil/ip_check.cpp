// Address validation and reachability checks that run a system tool.
#include "netutil/netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Runs argv[0] from PATH without a shell, with its standard output on a pipe,
// and hands each output line (at most 255 characters; longer ones arrive in
// pieces) to on_line. Returns the wait status, -1 when it cannot be run.
int run_reading_lines(const char* const argv[], const std::function<void(const char*)>& on_line)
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
        // Like every child of the box: no signal blocked, and none of the
        // box's sockets and files kept open.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_range(3, ~0U, 0);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    if (output) {
        char line[256];
        while (fgets(line, sizeof(line), output)) on_line(line);
        fclose(output);
    } else {
        close(out[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

} // namespace

int isValidIPv4(const char* ip)
{
    if (!ip) return -1;
    in_addr address;
    // inet_pton takes exactly four decimal numbers 0-255 and nothing more.
    if (inet_pton(AF_INET, ip, &address) != 1) return -1;
    if (reinterpret_cast<const unsigned char*>(&address)[0] == 0) return -1;
    return 0;
}

int checkConnect(const char* host, int count)
{
    if (!host) return -1;
    std::string count_text = std::to_string(count);
    // The host is one argument after "--", never shell text or an option.
    const char* const argv[] = {"ping", "-c", count_text.c_str(), "-W", "1", "--", host, nullptr};
    int replies = 0;
    int status = run_reading_lines(argv, [&](const char* line) {
        if (strstr(line, "time=")) replies++;
    });
    if (status == -1) return -1;
    return replies > 0 ? 0 : -1;
}

int checkWifiConnection()
{
    const char* const argv[] = {"/bin/sh", "-c", "wpa_cli stat | grep wpa_state", nullptr};
    std::string output;
    int status = run_reading_lines(argv, [&](const char* line) {
        if (output.size() < 63) output.append(line, std::min(strlen(line), 63 - output.size()));
    });
    if (status == -1) return -1;
    printf("====checkWifiConnection %s \n", output.c_str());
    return output.find("COMPLETED") != std::string::npos ? 0 : -1;
}
