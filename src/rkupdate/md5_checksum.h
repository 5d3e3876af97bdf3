#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// MD5 digests (RFC 1321) as 32 lower-case hex digits, of a buffer, of the
// first bytes of an open file, or of the first bytes of a named file. The
// firmware updater's own check uses libcrypto; this class backs its
// alternative check, CUpdateImg::Md5Check.
class CMD5Checksum {
public:
    // The first `length` bytes of `file`, read from its start in pieces of
    // at most 1024 bytes. Empty text when the file is null, cannot be read,
    // or ends before `length` bytes.
    static std::string GetMD5(FILE* file, uint64_t length);
    // The same for the file at `path`, opened for reading ("rb"); empty text
    // when it cannot be opened.
    static std::string GetMD5(const std::string& path, uint64_t length);
    // The `count` bytes at `bytes` (null only with a count of 0).
    static std::string GetMD5(const uint8_t* bytes, size_t count);

    virtual ~CMD5Checksum() = default;

protected:
    CMD5Checksum();

    // Adds `count` bytes to the message.
    void Update(const uint8_t* bytes, size_t count);
    // Pads the message, appends its length and gives the digest as text.
    std::string Final();
    // The same as the 16 digest bytes.
    void FinalChar(uint8_t digest[16]);
    // One 64-byte block through the four rounds.
    void Transform(const uint8_t block[64]);
    // Little-endian words from bytes and back; `bytes` is a multiple of 4.
    static void ByteToDWord(uint32_t* words, const uint8_t* input, size_t bytes);
    static void DWordToByte(uint8_t* output, const uint32_t* words, size_t bytes);

private:
    static std::string _GetMD5(FILE* file, uint64_t length);
    static std::string _GetMD5(const uint8_t* bytes, size_t count);

    uint32_t m_lMD5[4];        // the chaining words
    uint32_t m_nCount[2];      // message length in bits, low word first
    uint8_t m_lpszBuffer[64];  // the block being filled
};
