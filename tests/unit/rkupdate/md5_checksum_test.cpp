// The MD5 of our own: RFC 1321's test suite, and files across the block and
// piece boundaries compared with libcrypto's MD5.
#include "rkupdate/md5_checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/firmware_image.h"
#include "common/temp_dir.h"

namespace {

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(MD5Checksum, TestSuiteOfTheRfc)
{
    // RFC 1321, appendix A.5.
    const struct {
        const char* message;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    TempDir dir;
    for (const auto& row : suite) {
        std::string message = row.message;
        EXPECT_EQ(CMD5Checksum::GetMD5(bytes_of(message), message.size()), row.digest) << '"' << message << '"';
        std::string path = dir.write("message", message);
        EXPECT_EQ(CMD5Checksum::GetMD5(path, message.size()), row.digest) << '"' << message << '"';
    }
    // A length of 0 is the empty message, whatever the buffer or file holds.
    EXPECT_EQ(CMD5Checksum::GetMD5(static_cast<const uint8_t*>(nullptr), 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CMD5Checksum::GetMD5(dir.write("some", "some bytes"), 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Checksum, FilesAgreeWithLibcrypto)
{
    TempDir dir;
    // Sizes at the padding limit (55, 56), one block, and past the 1024-byte
    // pieces of a file read with a few bytes over.
    for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                        size_t{1023}, size_t{1024}, size_t{1025}, size_t{(1 << 20) + 3}}) {
        std::string data(size, '\0');
        uint32_t x = 0x2545F491u ^ static_cast<uint32_t>(size);
        for (char& c : data) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        const std::string expected = fw_image::md5_text(data);
        EXPECT_EQ(CMD5Checksum::GetMD5(bytes_of(data), data.size()), expected) << size;
        std::string path = dir.write("data", data);
        EXPECT_EQ(CMD5Checksum::GetMD5(path, size), expected) << size;
        // An open file is read from its start, only as far as asked.
        FILE* file = fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        fseek(file, 0, SEEK_END);
        EXPECT_EQ(CMD5Checksum::GetMD5(file, size), expected) << size;
        if (size > 0) {
            EXPECT_EQ(CMD5Checksum::GetMD5(file, size - 1), fw_image::md5_text(data.substr(0, size - 1)));
        }
        fclose(file);
    }
}

TEST(MD5Checksum, UnreadableInputGivesNoDigest)
{
    TempDir dir;
    EXPECT_EQ(CMD5Checksum::GetMD5(dir.path("missing"), 0), "");
    EXPECT_EQ(CMD5Checksum::GetMD5(dir.path("missing"), 10), "");
    EXPECT_EQ(CMD5Checksum::GetMD5(static_cast<FILE*>(nullptr), 10), "");
    // A folder opens but cannot be read; a file shorter than asked is not
    // the digest of those bytes.
    EXPECT_EQ(CMD5Checksum::GetMD5(dir.path(), 10), "");
    EXPECT_EQ(CMD5Checksum::GetMD5(dir.write("short", "abc"), 4), "");
    EXPECT_EQ(CMD5Checksum::GetMD5(static_cast<const uint8_t*>(nullptr), 3), "");
}

} // namespace
