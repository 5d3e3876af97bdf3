// main of every end-to-end test program. Without namespaces the program's
// tests cannot run: it exits with 77, which CTest counts as skipped, or,
// where CI=true, with 1: CI must run them.
#include <gtest/gtest.h>

#include <string>

#include "box_harness.h"
#include "common/unavailable.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!GTEST_FLAG_GET(list_tests) && !e2e::BoxProcess::available(&why)) return unavailable_exit_code(why);
    return RUN_ALL_TESTS();
}
