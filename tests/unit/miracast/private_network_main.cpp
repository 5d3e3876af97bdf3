// main of the sink's tests that take its fixed ports or start and end
// programs by name (the P2P supplicant, the group's DHCP server and client):
// they run in network and process namespaces of their own, with the
// source's group addresses on loopback. Where none can be made the program
// exits with 77 (skipped), or, where CI=true, fails.
#include <gtest/gtest.h>

#include <string>

#include "common/private_network.h"
#include "common/unavailable.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!GTEST_FLAG_GET(list_tests) &&
        private_network::enter_with_own_processes({"192.168.100.2", "192.168.100.3"}, &why) != 0)
        return unavailable_exit_code(why);
    return RUN_ALL_TESTS();
}
