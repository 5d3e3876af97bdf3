#pragma once

#include <cstddef>

// The login passwords of the password files. A password is written as a
// salted SHA-512 crypt hash ("$6$..."); a stored value that is not a hash
// (the factory files hold the password itself) is still compared as it is.

// True when the password given matches the stored value. An empty stored
// value (a file or key that is missing or cannot be read) matches nothing,
// not even an empty password: a box without a stored password has no
// login of that kind.
bool password_matches(const char* stored, const char* given);

// The hash to store for a new password, into out. 0, or -1.
int password_hash(const char* plain, char* out, size_t size);
