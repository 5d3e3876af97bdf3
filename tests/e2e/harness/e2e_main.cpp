// main of every end-to-end test program. Without namespaces the program's
// tests cannot run: it exits with 77, which CTest counts as skipped, or,
// where CI=true, with 1: CI must run them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "box_harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!GTEST_FLAG_GET(list_tests) && !e2e::BoxProcess::available(&why)) {
        const char* ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) {
            fprintf(stderr, "FAILED: %s, and CI=true: the end-to-end tests must run here\n", why.c_str());
            return 1;
        }
        fprintf(stderr, "SKIPPED: %s\n", why.c_str());
        return 77;
    }
    return RUN_ALL_TESTS();
}
