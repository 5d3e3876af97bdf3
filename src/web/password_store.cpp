/*
 * Checks a login password against its stored value and makes a salted SHA-512 crypt value for a
 * new one. A stored value with the "$6$" prefix is hashed again from the given password by
 * crypt_r, the stored value serving as the setting so its salt is reused, and the two are
 * compared; any other stored value is compared with the given text as it is.
 */
#include "web/password_store.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace {

constexpr const char* kHashPrefix = "$6$";

bool same_text(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    // Unequal lengths alone fail the match, and the loop then covers only the shorter text; e.g.
    // "abc" against "abcd" compares three bytes with diff already 1.
    unsigned char diff = la == lb ? 0 : 1;
    for (size_t i = 0; i < la && i < lb; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_hash(const char* stored) { return strncmp(stored, kHashPrefix, strlen(kHashPrefix)) == 0; }

} // namespace

bool password_matches(const char* stored, const char* given)
{
    if (!stored || !given || !*stored) return false;
    if (!is_hash(stored)) return same_text(stored, given);
    std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data());
    if (!data) return false;
    const char* hashed = crypt_r(given, stored, data.get());
    return hashed && hashed[0] != '*' && same_text(hashed, stored);
}

int password_hash(const char* plain, char* out, size_t size)
{
    if (!plain || !out || size == 0) return -1;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, setting, sizeof(setting))) return -1;
    std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data());
    if (!data) return -1;
    const char* hashed = crypt_r(plain, setting, data.get());
    // A result beginning with '*' is libxcrypt's failure token; a result as long as size leaves no
    // room for its terminator, so it is refused.
    if (!hashed || hashed[0] == '*' || strlen(hashed) >= size) return -1;
    memcpy(out, hashed, strlen(hashed) + 1);
    return 0;
}
