/*
 * Keeps a fixed table of two user slots, each a name and its current session id, guarded by one
 * mutex. A login makes an id with CreateHttpSessionId, each request checks it with
 * session_authorized, and a logout empties it with session_clear. Renaming the controller user
 * also empties that slot's id. An empty id means there is no session, so a slot never matches
 * until an id has been made for it.
 */
#include "web/web_session.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct UserSession {
    char user[kSessionTextSize];
    char id[kSessionTextSize];
};

std::mutex g_sessions_lock;
UserSession g_stUserSessions[2] = {{"admin", ""}, {"KAVRO", ""}};

// The slot of a user, or null. Called with the lock held.
UserSession* slot_of(const char* user)
{
    if (!user || !*user) return nullptr;
    for (UserSession& slot : g_stUserSessions)
        if (slot.user[0] && strcmp(slot.user, user) == 0) return &slot;
    return nullptr;
}

// Compares two ids in time that does not depend on where they differ.
bool same_id(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    // A length mismatch sets diff at once. The loop still runs over the shorter length, so "AB"
    // and "ABC" are unequal even though their shared part matches.
    unsigned char diff = la == lb ? 0 : 1;
    for (size_t i = 0; i < la && i < lb; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

void session_set_controller_user(const char* name)
{
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    snprintf(g_stUserSessions[1].user, sizeof(g_stUserSessions[1].user), "%s", name ? name : "");
    g_stUserSessions[1].id[0] = '\0';
}

int CreateHttpSessionId(const char* user, char* id, size_t size)
{
    // The 33 bytes hold 32 hex digits and the terminating zero that the last snprintf writes.
    if (!id || size < 33) return -1;
    unsigned char random[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for. The loop gathers all 16, and an error or a
    // zero-length read gives -1 before any slot is touched.
    while (got < sizeof(random)) {
        ssize_t n = getrandom(random + got, sizeof(random) - got, 0);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    char text[33];
    for (size_t i = 0; i < sizeof(random); ++i) snprintf(text + 2 * i, 3, "%02X", random[i]);

    // The random bytes are read before the lock is taken, so a slow random source does not block
    // other sessions.
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    UserSession* slot = slot_of(user);
    if (!slot) return -1;
    memcpy(slot->id, text, sizeof(text));
    memcpy(id, text, sizeof(text));
    return 0;
}

bool session_authorized(const char* user, const char* id)
{
    if (!id || !*id) return false;
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    UserSession* slot = slot_of(user);
    return slot && slot->id[0] && same_id(slot->id, id);
}

void session_clear(const char* user)
{
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    if (UserSession* slot = slot_of(user)) slot->id[0] = '\0';
}
