#pragma once
// URI parsing (RFC 3986 subset) and URL percent-encoding.

// One allocation holding the record and copies of its parts; absent text
// parts are null. Released with uri_free.
struct uri_t {
    char* scheme;
    char* userinfo;
    char* host; // an IPv6 literal without its brackets
    int port;   // 0 when absent
    char* path;
    char* query;    // text after "?"
    char* fragment; // text after "#"
};

// Null for an empty text, a character outside the URI set or a bad
// authority (unclosed IPv6 literal, port that is not a number up to 65535).
uri_t* uri_parse(const char* text, int bytes);
void uri_free(uri_t* uri);
// Path, "?query" and "#fragment" when present and non-empty; -1 when it
// does not fit.
int uri_path(const uri_t* uri, char* buffer, int size);
// Userinfo split at its first ":"; absent parts give empty texts. -1 when a
// part does not fit.
int uri_userinfo(const uri_t* uri, char* user, int usersize, char* password, int passwordsize);

// Letters, digits and "-_.~" are copied, a blank becomes "+", any other byte
// "%XX". bytes -1 means up to the NUL. Returns the length, -1 when the output
// does not fit; the output is NUL-terminated when there is room.
int url_encode(const char* in, int bytes, char* out, int size);
// "+" becomes a blank, "%%" a "%", "%XX" the byte. Returns the length, -1 for
// a bad or cut escape or when the output does not fit; the output is
// NUL-terminated when there is room.
int url_decode(const char* in, int bytes, char* out, int size);
