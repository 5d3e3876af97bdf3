/*
 * Splits URI text into scheme, userinfo, host, port, path, query and fragment, each held as its
 * own NUL-terminated copy. uri_parse rejects text with any character outside the URI set, then
 * makes one allocation with the result struct followed by storage for the copies, so uri_free
 * releases everything at once. Text starting with '/' is a bare path; otherwise a scheme is taken
 * only before "://", and what precedes the next '/', '?' or '#' is the authority. uri_path and
 * uri_userinfo rebuild or split parts into caller buffers.
 */
#include "protocol/uri.h"

#include "protocol/text_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_uri_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

// First of the characters in set within [s, end), or end.
const char* find_any(const char* s, const char* end, const char* set)
{
    for (; s < end; ++s) {
        if (strchr(set, *s)) return s;
    }
    return end;
}

// Copies [s, e) to *store, NUL-terminated, and returns the copy.
char* keep(char** store, const char* s, const char* e)
{
    // The caller must have reserved room for the piece and its NUL; store moves past both.
    char* copy = *store;
    memcpy(copy, s, e - s);
    copy[e - s] = '\0';
    *store += e - s + 1;
    return copy;
}

bool parse_authority(uri_t* uri, char** store, const char* s, const char* end)
{
    const char* at = nullptr;
    for (const char* c = s; c < end; ++c) {
        // The last '@' ends the userinfo, so an '@' inside a password stays in the userinfo.
        if (*c == '@') at = c;
    }
    if (at) {
        uri->userinfo = keep(store, s, at);
        s = at + 1;
    }
    const char* host_end;
    if (s < end && *s == '[') {
        const char* close = static_cast<const char*>(memchr(s, ']', end - s));
        if (!close) return false;
        // A bracketed host is kept without its brackets; anything but ':' right after ']' fails.
        uri->host = keep(store, s + 1, close);
        host_end = close + 1;
    } else {
        host_end = find_any(s, end, ":");
        uri->host = keep(store, s, host_end);
    }
    if (host_end == end) return true;
    if (*host_end != ':') return false;
    const char* digits = host_end + 1;
    unsigned long long port = 0;
    // The rest must be digits up to 65535: "h:554" gives 554, "h:99999" or "h:5a" fails, and "h:"
    // leaves the port at 0.
    if (protocol_text::read_decimal(&digits, end, 65535, &port) < 0 || digits != end) return false;
    uri->port = static_cast<int>(port);
    return true;
}

} // namespace

uri_t* uri_parse(const char* text, int bytes)
{
    if (!text || bytes < 1 || text[0] == '\0') return nullptr;
    const char* end = text + bytes;
    for (const char* c = text; c < end; ++c) {
        if (!is_uri_char(static_cast<unsigned char>(*c))) return nullptr;
    }

    // The parts are disjoint pieces of the text, each with its own NUL.
    auto* uri = static_cast<uri_t*>(calloc(1, sizeof(uri_t) + bytes + 8));
    if (!uri) return nullptr;
    char* store = reinterpret_cast<char*>(uri + 1);

    const char* s = text;
    if (*s != '/') {
        const char* delim = find_any(s, end, ":/?#");
        // Without "://" at the first delimiter there is no scheme, and the text up to '/', '?' or
        // '#' is read as the authority.
        if (delim + 2 < end && delim[0] == ':' && delim[1] == '/' && delim[2] == '/') {
            uri->scheme = keep(&store, s, delim);
            s = delim + 3;
        }
        const char* authority_end = find_any(s, end, "/?#");
        if (!parse_authority(uri, &store, s, authority_end)) {
            free(uri);
            return nullptr;
        }
        s = authority_end;
    }
    const char* path_end = find_any(s, end, "?#");
    if (path_end > s) uri->path = keep(&store, s, path_end);
    s = path_end;
    if (s < end && *s == '?') {
        const char* query_end = find_any(s + 1, end, "#");
        uri->query = keep(&store, s + 1, query_end);
        s = query_end;
    }
    if (s < end && *s == '#') uri->fragment = keep(&store, s + 1, end);
    return uri;
}

void uri_free(uri_t* uri)
{
    free(uri);
}

// "/a" with query "b" and fragment "c" gives "/a?b#c" and returns 6; empty parts drop their
// separator. -1 when the result does not fit with its NUL.
int uri_path(const uri_t* uri, char* buffer, int size)
{
    bool query = uri->query && *uri->query;
    bool fragment = uri->fragment && *uri->fragment;
    int n = snprintf(buffer, size, "%s%s%s%s%s", uri->path ? uri->path : "", query ? "?" : "",
                     query ? uri->query : "", fragment ? "#" : "", fragment ? uri->fragment : "");
    return n < 0 || n >= size ? -1 : n;
}

int uri_userinfo(const uri_t* uri, char* user, int usersize, char* password, int passwordsize)
{
    // Both outputs start empty, so with no userinfo the call returns 0 with empty strings.
    if (usersize > 0) user[0] = '\0';
    if (passwordsize > 0) password[0] = '\0';
    if (!uri->userinfo) return 0;
    const char* info = uri->userinfo;
    const char* colon = strchr(info, ':');
    int user_len = colon ? static_cast<int>(colon - info) : static_cast<int>(strlen(info));
    int password_len = colon ? static_cast<int>(strlen(colon + 1)) : 0;
    // Splits at the first colon; each part needs room for its text plus NUL, otherwise -1.
    if (user_len >= usersize || password_len >= passwordsize) return -1;
    memcpy(user, info, user_len);
    user[user_len] = '\0';
    if (colon) memcpy(password, colon + 1, password_len + 1);
    return 0;
}
