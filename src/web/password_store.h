#pragma once

#include <cstddef>

// The login passwords of the password files. A password is written as a
// salted SHA-512 crypt hash ("$6$..."); a stored value that is not a hash
// (the factory files hold the password itself) is still compared as it is,
// and a key that is absent reads as an empty password.

// True when the password given matches the stored value.
bool password_matches(const char* stored, const char* given);

// The hash to store for a new password, into out. 0, or -1.
int password_hash(const char* plain, char* out, size_t size);
