#pragma once

#include <cstddef>

// The two login sessions of the web server: slot 0 for "admin", slot 1 for
// the controller user (the device's ODM name). A user holds one session at
// a time; both start without one. Safe to call from any worker thread.

constexpr size_t kSessionTextSize = 64;

// Names the controller user (cut to 63 characters). An empty name never
// gets a session.
void session_set_controller_user(const char* name);

// A fresh session id (32 upper-case hex digits from the kernel's random
// source) for the user, replacing that user's previous one, copied into id
// (at least 33 bytes). 0, or -1 when the user is neither session user.
int CreateHttpSessionId(const char* user, char* id, size_t size);

// True when the pair names a user's current session.
bool session_authorized(const char* user, const char* id);

// Ends the session of the named user, if that user holds one.
void session_clear(const char* user);
