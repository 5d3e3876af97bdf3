// main of the tests that take the sink's fixed ports: they run in a network
// namespace of their own, with the source's group address on loopback.
// Where none can be made the program exits with 77 (skipped), or, where
// CI=true, fails.
#include <gtest/gtest.h>

#include <string>

#include "common/private_network.h"
#include "common/unavailable.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!GTEST_FLAG_GET(list_tests) && private_network::enter({"192.168.100.2"}, &why) != 0)
        return unavailable_exit_code(why);
    return RUN_ALL_TESTS();
}
