#pragma once

// A file bound on itself in a mount namespace of a forked child: nothing can
// be renamed over it there (EBUSY), as over a file on a failing disk, while
// it is read and written in place as before. The body may unmount it (the
// disk working again).

#include <sys/mount.h>

#include <functional>
#include <string>

#include "common/child_process.h"
#include "common/private_network.h"

// Runs `body` in the child with `file` pinned; the run's output begins with
// "skip:" where no such namespace can be made here.
inline ChildRun run_with_file_pinned(const std::string& file, const std::function<std::string()>& body)
{
    return run_in_child([&] {
        std::string why;
        if (private_network::unshare_as_root(CLONE_NEWNS, &why) != 0) return "skip: " + why;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("skip: no bind mount of its own");
        return body();
    });
}
