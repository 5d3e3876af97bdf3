/*
 * Tests the WPS check digit and the random pin code built on it. expect_valid_code accepts four
 * digits from 1010 to 9999 whose first three digits form a base above 100 and whose last digit is
 * that base's check digit. The seed comes from dev/urandom under BOX_ROOT, so a test can write a
 * fixed file there to get repeatable codes or omit it.
 */
#include "netutil/netutil.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Digits from the right are weighted 3, 1, 3, and so on; the check digit brings the sum up to a
// multiple of ten. For 456: 6*3 + 5 + 4*3 = 35, giving (10 - 5) % 10 = 5.
TEST(PinChecksum, FollowsTheWpsRule)
{
    struct Case {
        unsigned long pin;
        int digit;
    } cases[] = {{456, 5}, {0, 0}, {101, 4}, {999, 7}, {123, 6}, {1234567, 0}, {10, 9}};
    for (const Case& c : cases) EXPECT_EQ(pin_checksum(c.pin), c.digit) << c.pin;
}

void expect_valid_code(const char* code)
{
    ASSERT_EQ(strlen(code), 4u) << code;
    int value = std::stoi(code);
    EXPECT_GE(value, 1010) << code;
    EXPECT_LE(value, 9999) << code;
    // For example, 1014 gives base 101, whose weighted sum is 3 + 0 + 3 = 6, so its check digit is
    // 4.
    int base = value / 10;
    EXPECT_GT(base, 100) << code;
    EXPECT_EQ(value % 10, pin_checksum(base)) << code;
}

TEST(GeneratePincode, EveryDrawIsFourDigitsFrom1010WithItsCheckDigit)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++) {
        // Prefilled, so a call that writes nothing fails the checks instead of passing on leftover
        // bytes.
        char code[5] = "xxxx";
        generate_pincode(code, 4);
        expect_valid_code(code);
        seen.insert(code);
    }
    // Fresh seeds from the kernel: draws are not all the same.
    EXPECT_GT(seen.size(), 100u);
}

TEST(GeneratePincode, SeedComesFromTheRootsRandomDevice)
{
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    std::set<std::string> codes;
    for (int seed = 0; seed < 8; seed++) {
        // Eight bytes that differ only in the last, so any seed taken from the whole file differs
        // between rounds.
        root.write("dev/urandom", std::string(7, 'a') + static_cast<char>('a' + seed));
        char first[5], second[5];
        generate_pincode(first, 4);
        generate_pincode(second, 4);
        expect_valid_code(first);
        EXPECT_STREQ(first, second) << "the same seed must give the same code";
        codes.insert(first);
    }
    EXPECT_GT(codes.size(), 1u) << "different seeds gave one code";
}

TEST(GeneratePincode, WithoutRandomDeviceStillMakesAValidCode)
{
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    char code[5];
    generate_pincode(code, 4);
    expect_valid_code(code);
    root.write("dev/urandom", "abc");  // too short for a seed
    generate_pincode(code, 4);
    expect_valid_code(code);
}

TEST(GeneratePincode, OutputIsCutAtTheLength)
{
    char code[8];
    memset(code, 'x', sizeof(code));
    generate_pincode(code, 2);
    EXPECT_EQ(strlen(code), 2u);
    // A length of 2 writes two characters and a terminator at index 2, so index 3 must be
    // untouched.
    EXPECT_EQ(code[3], 'x');
    generate_pincode(code, 0);
    EXPECT_STREQ(code, "");
    // A null buffer must simply return.
    generate_pincode(nullptr, 4);
}

} // namespace
