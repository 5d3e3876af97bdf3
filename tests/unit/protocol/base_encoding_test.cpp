#include "protocol/base_encoding.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Encoder = size_t (*)(char*, const void*, size_t);
using Decoder = size_t (*)(void*, const char*, size_t);

std::string encode(Encoder f, const std::string& in)
{
    std::string out(in.size() * 2 + 8, '\0');
    out.resize(f(out.data(), in.data(), in.size()));
    return out;
}

// The text is copied into a buffer of exactly its size, so that a read past
// its end is caught by AddressSanitizer.
std::string decode(Decoder f, const std::string& text)
{
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    memcpy(exact.get(), text.data(), text.size());
    std::string out(text.size() + 1, '\0');
    out.resize(f(out.data(), exact.get(), text.size()));
    return out;
}

TEST(BaseEncoding, Rfc4648Vectors)
{
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* b64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    const char* b32[] = {"", "MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTB", "MZXW6YTBOI======"};
    const char* b16[] = {"", "66", "666F", "666F6F", "666F6F62", "666F6F6261", "666F6F626172"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(plain[i]);
        EXPECT_EQ(b64[i], encode(base64_encode, plain[i]));
        EXPECT_EQ(b64[i], encode(base64_encode_url, plain[i]));
        EXPECT_EQ(b32[i], encode(base32_encode, plain[i]));
        EXPECT_EQ(b16[i], encode(base16_encode, plain[i]));
        EXPECT_EQ(plain[i], decode(base64_decode, b64[i]));
        EXPECT_EQ(plain[i], decode(base32_decode, b32[i]));
        EXPECT_EQ(plain[i], decode(base16_decode, b16[i]));
    }
}

// Random inputs with the encodings Python's base64 module gave for them.
TEST(BaseEncoding, AgreesWithPythonOnRandomInputs)
{
    int count = 0;
    for (const CodecVector& v : codec_vectors()) {
        SCOPED_TRACE(v.base16);
        EXPECT_EQ(v.base64, encode(base64_encode, v.data));
        EXPECT_EQ(v.base64_url, encode(base64_encode_url, v.data));
        EXPECT_EQ(v.base32, encode(base32_encode, v.data));
        EXPECT_EQ(v.base16, encode(base16_encode, v.data));
        EXPECT_EQ(v.data, decode(base64_decode, v.base64));
        EXPECT_EQ(v.data, decode(base64_decode, v.base64_url));
        EXPECT_EQ(v.data, decode(base32_decode, v.base32));
        EXPECT_EQ(v.data, decode(base16_decode, v.base16));
        std::string lower = v.base16;
        for (char& c : lower) c = static_cast<char>(tolower(c));
        EXPECT_EQ(v.data, decode(base16_decode, lower));
        ++count;
    }
    EXPECT_EQ(81, count);
}

TEST(BaseEncoding, LenientBase64Decoding)
{
    // The URL-safe alphabet decodes too: 0xFB 0xFF is "+/8=" or "-_8=".
    EXPECT_EQ("\xFB\xFF", decode(base64_decode, "-_8="));
    EXPECT_EQ("\xFB\xFF", decode(base64_decode, "+/8="));
    // Characters outside both alphabets decode as 0 ("A").
    EXPECT_EQ(decode(base64_decode, "Zm9A"), decode(base64_decode, "Zm9!"));
    // Decoding stops at the first "=".
    EXPECT_EQ("f", decode(base64_decode, "Zg==Zm8="));
    // A trailing partial group gives the whole bytes it holds, and nothing
    // past the text is read.
    EXPECT_EQ("foob", decode(base64_decode, "Zm9vYg"));
    EXPECT_EQ("foo", decode(base64_decode, "Zm9vY"));
    EXPECT_EQ("", decode(base64_decode, "Z"));
    EXPECT_EQ("fo", decode(base32_decode, "MZXQ"));
    EXPECT_EQ("f", decode(base16_decode, "667"));
}

} // namespace
