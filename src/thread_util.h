#pragma once

// Starts `body` on a new detached thread. 0 on success, -1 (logged) when the
// thread cannot be created.
int start_detached_thread(void (*body)());
