#pragma once

// Runs a Debian tool (ffmpeg, ffprobe...) as a test peer: an argument
// vector, no shell, its output kept for a failure message.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

// The tool's exit status (0 for success), -1 when it could not be run.
// `output`, when given, receives what it wrote to stdout and stderr.
inline int run_tool(std::vector<std::string> args, std::string* output = nullptr)
{
    char name[] = "/tmp/boxtool.XXXXXX";
    int out = mkstemp(name);
    if (out < 0) return -1;
    unlink(name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (output) {
        output->clear();
        char buf[4096];
        ssize_t n;
        lseek(out, 0, SEEK_SET);
        while ((n = read(out, buf, sizeof(buf))) > 0) output->append(buf, static_cast<size_t>(n));
    }
    close(out);
    if (spawned != 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
