#include "config/replacement_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "config/commit_journal.h"
#include "config/config_file.h"
#include "log/Logging.h"

int remove_replacement_leftovers(const std::string& path)
{
    const auto [folder, name] = split_path(path);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        if (errno == ENOENT) return 0; // no folder, no leftovers
        LOG_ERROR << "cannot read " << folder << ": " << strerror(errno);
        return -1;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(dir.get()))
        if (is_replacement_temp_name(entry->d_name, name)) leftovers.push_back(entry->d_name);
    if (leftovers.empty()) return 0;

    // Listed before the lock is looked at: a writer of another process
    // makes the lock file before its temporary file and holds the lock
    // until that is renamed, so a file listed while there was no lock file,
    // or still there once the lock is taken, is no running writer's.
    FileWriterLock writers(path.c_str(), FileWriterLock::kIfFree);
    if (writers.busy()) {
        LOG_WARN << path << " is being written by another process: its temporary files are left for now";
        return 0;
    }
    // Those a commit not finished has yet to put in place are no leftovers.
    const std::vector<std::string> kept = unfinished_commit_temps();
    int rc = 0;
    for (const std::string& leftover : leftovers) {
        const std::string leftover_path = folder + "/" + leftover;
        if (std::find(kept.begin(), kept.end(), leftover_path) != kept.end()) continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirfd(dir.get()), leftover.c_str(), 0) != 0) {
            if (errno == ENOENT) continue;
            LOG_ERROR << "cannot remove " << leftover_path << ": " << strerror(errno);
            rc = -1;
            continue;
        }
        LOG_WARN << "removed " << leftover_path << ", left by a write of " << name << " cut short";
    }
    return rc;
}
