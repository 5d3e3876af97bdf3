/*
 * Checks the helpers that turn a P2P virtual MAC into a real one and back by changing only the
 * fifth octet, and the check on interface names.
 */
#include "miracast/wpa_p2p/wpa_cli.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The first two helpers flip the top bit of the fifth octet (c4 and 44, 04 to 84). The _pc one
// takes 3 from its low nibble modulo 16 (44 to 41, 40 to 4d).
TEST(P2pAddress, ConversionsOfTheFifthOctet)
{
    struct Row {
        int (*convert)(const char*, char*);
        const char* in;
        const char* out;
    } rows[] = {
        {vir_mac_to_mac, "02:11:22:33:c4:55", "02:11:22:33:44:55"},
        {vir_mac_to_mac, "02:11:22:33:04:55", "02:11:22:33:84:55"},
        {vir_mac_to_mac, "02:11:22:33:f4:55", "02:11:22:33:74:55"},
        {mac_to_vir_mac, "02:11:22:33:44:55", "02:11:22:33:c4:55"},
        {vir_mac_to_mac_pc, "02:11:22:33:44:55", "02:11:22:33:41:55"},
        {vir_mac_to_mac_pc, "02:11:22:33:40:55", "02:11:22:33:4d:55"},
        {vir_mac_to_mac_pc, "02:11:22:33:42:55", "02:11:22:33:4f:55"},
    };
    for (const Row& row : rows) {
        char out[24] = {};
        EXPECT_EQ(row.convert(row.in, out), 0) << row.in;
        EXPECT_EQ(std::string(out), row.out) << row.in;
    }
    char out[24] = "untouched";
    // A four-octet address gives -1 and leaves the output unwritten.
    EXPECT_EQ(vir_mac_to_mac("02:11:22:33:c4", out), -1);
    EXPECT_EQ(std::string(out), "untouched");
}

TEST(P2pAddress, InterfaceNames)
{
    EXPECT_TRUE(valid_ifname("p2p-p2p0-0"));
    EXPECT_FALSE(valid_ifname(""));
    EXPECT_FALSE(valid_ifname("p2p0;reboot"));
    // Sixteen characters are already too long.
    EXPECT_FALSE(valid_ifname("a-name-of-16-chr"));
}

} // namespace
