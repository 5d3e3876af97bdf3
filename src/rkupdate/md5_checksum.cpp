// MD5 as RFC 1321 describes it: 64-byte blocks through four rounds of
// sixteen steps, the message padded with 0x80, zeros and its bit length.
#include "rkupdate/md5_checksum.h"

#include <cstring>

namespace {

// Size of each read from a file in _GetMD5; one piece sits on the stack at a time.
constexpr size_t kFilePiece = 1024;

// The sine-derived constants: the integer part of 2^32 * |sin(i)|, i = 1..64.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations of each round's four steps.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The shifts come only from kShift (4 to 23), so neither shift here is ever by 32.
constexpr uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} // namespace

// The four chaining words start at the values RFC 1321 gives, with a zero bit count and an empty
// block.
CMD5Checksum::CMD5Checksum()
    : m_lMD5{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_nCount{0, 0}, m_lpszBuffer{}
{
}

void CMD5Checksum::ByteToDWord(uint32_t* words, const uint8_t* input, size_t bytes)
{
    // Four input bytes make one word, low byte first: bytes 01 02 03 04 become 0x04030201.
    for (size_t i = 0, j = 0; j < bytes; ++i, j += 4)
        words[i] = static_cast<uint32_t>(input[j]) | static_cast<uint32_t>(input[j + 1]) << 8 |
                   static_cast<uint32_t>(input[j + 2]) << 16 | static_cast<uint32_t>(input[j + 3]) << 24;
}

void CMD5Checksum::DWordToByte(uint8_t* output, const uint32_t* words, size_t bytes)
{
    for (size_t i = 0, j = 0; j < bytes; ++i, j += 4) {
        output[j] = static_cast<uint8_t>(words[i]);
        output[j + 1] = static_cast<uint8_t>(words[i] >> 8);
        output[j + 2] = static_cast<uint8_t>(words[i] >> 16);
        output[j + 3] = static_cast<uint8_t>(words[i] >> 24);
    }
}

// Each call folds one full block into m_lMD5. Update calls it only once 64 bytes are at hand,
// whether in m_lpszBuffer or straight from the caller's bytes.
void CMD5Checksum::Transform(const uint8_t block[64])
{
    uint32_t x[16];
    ByteToDWord(x, block, 64);
    uint32_t a = m_lMD5[0], b = m_lMD5[1], c = m_lMD5[2], d = m_lMD5[3];
    // The round picks the mixing function and which word to read. For example, step 17 reads word
    // (5*17+1)%16 = 6, step 32 reads (3*32+5)%16 = 5, and step 48 reads (7*48)%16 = 0.
    for (int step = 0; step < 64; ++step) {
        const int round = step / 16;
        uint32_t f;
        int word;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            word = step;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            word = (5 * step + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            word = (3 * step + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            word = (7 * step) % 16;
            break;
        }
        uint32_t next = b + rotate_left(a + f + x[word] + kSine[step], kShift[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    m_lMD5[0] += a;
    m_lMD5[1] += b;
    m_lMD5[2] += c;
    m_lMD5[3] += d;
}

void CMD5Checksum::Update(const uint8_t* bytes, size_t count)
{
    // Bytes already waiting in the block: the bit count shifted right 3 gives bytes, and the mask
    // takes that mod 64. The low word is enough, since 2^32 bits is a whole number of blocks.
    size_t used = (m_nCount[0] >> 3) & 0x3F;
    // The bit count is 64 bits in two words; it wraps as RFC 1321 allows.
    uint64_t bits = (static_cast<uint64_t>(m_nCount[1]) << 32 | m_nCount[0]) + (static_cast<uint64_t>(count) << 3);
    m_nCount[0] = static_cast<uint32_t>(bits);
    m_nCount[1] = static_cast<uint32_t>(bits >> 32);

    size_t done = 0;
    // With 40 bytes waiting and 100 new ones, 24 fill and hash the block, bytes 24 to 87 are
    // hashed straight from the input, and the last 12 wait in the buffer, since 140 mod 64 = 12.
    if (used + count >= 64) {
        done = 64 - used;
        memcpy(m_lpszBuffer + used, bytes, done);
        Transform(m_lpszBuffer);
        for (; done + 64 <= count; done += 64) Transform(bytes + done);
        used = 0;
    }
    if (count > done) memcpy(m_lpszBuffer + used, bytes + done, count - done);
}

void CMD5Checksum::FinalChar(uint8_t digest[16])
{
    // The length is taken before padding, since each Update call below raises m_nCount.
    uint8_t length[8];
    DWordToByte(length, m_nCount, 8);
    static const uint8_t kPadding[64] = {0x80};
    size_t used = (m_nCount[0] >> 3) & 0x3F;
    // Pads to 56 bytes mod 64 so the 8 length bytes end a block. With 60 bytes waiting, 120 - 60 =
    // 60 bytes of padding give 120 bytes, that is 64 + 56.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(length, 8);
    DWordToByte(digest, m_lMD5, 16);
}

std::string CMD5Checksum::Final()
{
    uint8_t digest[16];
    FinalChar(digest);
    std::string text;
    char hex[3];
    for (uint8_t byte : digest) {
        // Two digits for every byte: 0x0a is "0a".
        snprintf(hex, sizeof(hex), byte < 16 ? "0%x" : "%x", byte);
        text += hex;
    }
    return text;
}

std::string CMD5Checksum::_GetMD5(FILE* file, uint64_t length)
{
    // Hashing always starts at the file's beginning, wherever the file position was. A length of 0
    // gives the digest of the empty message.
    if (!file || fseek(file, 0, SEEK_SET) != 0) return "";
    CMD5Checksum md5;
    uint8_t piece[kFilePiece];
    for (uint64_t left = length; left > 0;) {
        size_t want = left < kFilePiece ? static_cast<size_t>(left) : kFilePiece;
        size_t got = fread(piece, 1, want, file);
        if (got != want) return ""; // read error or the file ends early
        md5.Update(piece, got);
        left -= got;
    }
    return md5.Final();
}

std::string CMD5Checksum::_GetMD5(const uint8_t* bytes, size_t count)
{
    // A null pointer with a count of 0 gives the empty message's digest, and Update is never
    // reached with it.
    if (!bytes && count > 0) return "";
    CMD5Checksum md5;
    if (count > 0) md5.Update(bytes, count);
    return md5.Final();
}

std::string CMD5Checksum::GetMD5(FILE* file, uint64_t length) { return _GetMD5(file, length); }

std::string CMD5Checksum::GetMD5(const std::string& path, uint64_t length)
{
    // The "e" flag, a glibc extension, opens the file close-on-exec.
    FILE* file = fopen(path.c_str(), "rbe");
    if (!file) return "";
    std::string text = _GetMD5(file, length);
    fclose(file);
    return text;
}

std::string CMD5Checksum::GetMD5(const uint8_t* bytes, size_t count) { return _GetMD5(bytes, count); }
