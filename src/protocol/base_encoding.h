#pragma once
// RFC 4648 Base16, Base32 and Base64. Encoders write no terminating NUL and
// return the text length; decoders return the byte count. The caller sizes
// the output: encoders need 2 x bytes (base16), 8 per 5 bytes rounded up
// (base32), 4 per 3 bytes rounded up (base64); decoders at most 5/8 (base32)
// or 3/4 (base64) of the text length, rounded up.
#include <cstddef>

size_t base64_encode(char* out, const void* in, size_t bytes);
// The URL-safe alphabet ("-" and "_"), still padded with "=".
size_t base64_encode_url(char* out, const void* in, size_t bytes);
// Accepts both alphabets; stops at "=" or the end; other characters decode as 0.
size_t base64_decode(void* out, const char* in, size_t bytes);

// Upper-case hexadecimal digits.
size_t base16_encode(char* out, const void* in, size_t bytes);
// Pairs of hexadecimal digits (either case), not validated.
size_t base16_decode(void* out, const char* in, size_t bytes);

size_t base32_encode(char* out, const void* in, size_t bytes);
size_t base32_decode(void* out, const char* in, size_t bytes);
