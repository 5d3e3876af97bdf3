/*
 * Encodes and decodes RFC 4648 Base64, Base32 and Base16 by treating the data as a bit stream.
 * encode_bits shifts bytes into an accumulator and emits one character per full group of bits.
 * decode_bits does the reverse through lookup tables built at compile time. Hex digits are decoded
 * with the shared text_scan helper.
 */
#include "protocol/base_encoding.h"

#include "protocol/text_scan.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase16[] = "0123456789ABCDEF";

// Character value in an alphabet; characters outside it decode as 0.
constexpr std::array<uint8_t, 256> decode_table(const char* alphabet, const char* also)
{
    // Every entry starts at 0, so characters outside the alphabet decode as 0. The extra
    // characters take values 62 upward.
    std::array<uint8_t, 256> t{};
    for (int i = 0; alphabet[i]; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    for (int i = 0; also[i]; ++i) t[static_cast<uint8_t>(also[i])] = static_cast<uint8_t>(62 + i);
    return t;
}

// Both Base64 alphabets decode: "-" and "_" are 62 and 63 as well.
constexpr auto kBase64Values = decode_table(kBase64, "-_");
constexpr auto kBase32Values = decode_table(kBase32, "");

// Emits the input as characters of `bits` bits each, then "=" up to a
// multiple of `group` characters.
size_t encode_bits(char* out, const void* in, size_t bytes, const char* alphabet, int bits, size_t group)
{
    const auto* p = static_cast<const uint8_t*>(in);
    const unsigned mask = (1u << bits) - 1;
    size_t n = 0;
    unsigned acc = 0;
    int have = 0;
    for (size_t i = 0; i < bytes; ++i) {
        // Only the low `have` bits are still needed, and they stay under bits + 8, so older bits
        // may shift out of the unsigned accumulator.
        acc = (acc << 8) | p[i];
        have += 8;
        while (have >= bits) {
            have -= bits;
            out[n++] = alphabet[(acc >> have) & mask];
        }
    }
    // Example: the single byte 0x4D emits value 19 ('T'), then its last 2 bits shifted up to 16
    // ('Q'), then pads to "TQ==".
    if (have > 0) out[n++] = alphabet[(acc << (bits - have)) & mask];
    while (n % group) out[n++] = '=';
    return n;
}

// Collects `bits` bits per character until "=" or the end; a trailing
// partial group gives the whole bytes it holds.
size_t decode_bits(void* out, const char* in, size_t bytes, const std::array<uint8_t, 256>& values, int bits)
{
    auto* o = static_cast<uint8_t*>(out);
    size_t n = 0;
    unsigned acc = 0;
    int have = 0;
    // Example: "TQ==" collects 19 then 16 (12 bits) and emits 1232 >> 4 = 0x4D; the 4 leftover
    // bits are dropped.
    for (size_t i = 0; i < bytes && in[i] != '='; ++i) {
        acc = (acc << bits) | values[static_cast<uint8_t>(in[i])];
        have += bits;
        if (have >= 8) {
            have -= 8;
            o[n++] = static_cast<uint8_t>(acc >> have);
        }
    }
    return n;
}

} // namespace

size_t base64_encode(char* out, const void* in, size_t bytes)
{
    return encode_bits(out, in, bytes, kBase64, 6, 4);
}

size_t base64_encode_url(char* out, const void* in, size_t bytes)
{
    return encode_bits(out, in, bytes, kBase64Url, 6, 4);
}

size_t base64_decode(void* out, const char* in, size_t bytes)
{
    return decode_bits(out, in, bytes, kBase64Values, 6);
}

size_t base32_encode(char* out, const void* in, size_t bytes)
{
    return encode_bits(out, in, bytes, kBase32, 5, 8);
}

size_t base32_decode(void* out, const char* in, size_t bytes)
{
    return decode_bits(out, in, bytes, kBase32Values, 5);
}

size_t base16_encode(char* out, const void* in, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(in);
    for (size_t i = 0; i < bytes; ++i) {
        out[2 * i] = kBase16[p[i] >> 4];
        out[2 * i + 1] = kBase16[p[i] & 0x0F];
    }
    return 2 * bytes;
}

size_t base16_decode(void* out, const char* in, size_t bytes)
{
    auto* o = static_cast<uint8_t*>(out);
    // With an odd length the last character is ignored, which matches the bytes / 2 returned.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        int hi = protocol_text::hex_value(in[i]);
        int lo = protocol_text::hex_value(in[i + 1]);
        // Invalid digits count as 0.
        o[i / 2] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
    return bytes / 2;
}
