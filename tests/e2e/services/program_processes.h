#pragma once

// The processes of this machine that run a given program file, as the
// kernel names their program: a box's namespaces are seen from here too.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

// The pids of the processes that run the program file `path` (a real path).
inline std::vector<pid_t> pids_running(const std::string& path)
{
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (struct dirent* entry = readdir(dir)) {
        if (atoi(entry->d_name) < 1) continue;
        char program[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), program, sizeof program - 1);
        if (n > 0 && std::string(program, static_cast<size_t>(n)) == path) pids.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    return pids;
}
