#pragma once

// Where a test finds the programs it runs and what it gives the programs it
// starts, also when it runs with no environment at all (`env -i ./test`).

#include <cstdlib>
#include <string>
#include <vector>

// The test's PATH, or without one the folders Debian keeps programs in, the
// system programs' (sfdisk, ip) among them.
inline std::string search_path()
{
    const char* path = getenv("PATH");
    return path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// `dir` (a root's recording stand-ins) first, then the search path.
inline std::string search_path_after(const std::string& dir) { return dir + ":" + search_path(); }

// `command` with a home of its own in `dir`: a peer such as GStreamer keeps
// its plugin registry and settings there instead of in the user's home.
inline std::vector<std::string> with_own_home(const std::string& dir, const std::vector<std::string>& command)
{
    std::vector<std::string> line = {"env",
                                     "HOME=" + dir,
                                     "XDG_CACHE_HOME=" + dir + "/cache",
                                     "XDG_CONFIG_HOME=" + dir + "/config",
                                     "XDG_DATA_HOME=" + dir + "/data",
                                     "XDG_STATE_HOME=" + dir + "/state",
                                     "GSETTINGS_BACKEND=memory"};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}
