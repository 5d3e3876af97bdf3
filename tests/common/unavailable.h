#pragma once

// What a test program does when the machine lacks what its tests need
// (namespaces): exits with 77, which CTest counts as skipped, or, where
// CI=true, fails: CI must run them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline int unavailable_exit_code(const std::string& why)
{
    const char* ci = getenv("CI");
    if (ci && strcmp(ci, "true") == 0) {
        fprintf(stderr, "FAILED: %s, and CI=true: these tests must run here\n", why.c_str());
        return 1;
    }
    fprintf(stderr, "SKIPPED: %s\n", why.c_str());
    return 77;
}
