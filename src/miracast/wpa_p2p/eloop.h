#pragma once

// A single-threaded event loop on epoll: sockets ready to read (or write,
// or in error), one-shot timeouts in due-time order, and signals turned into
// callbacks. One loop per process. Everything runs in the thread that calls
// eloop_run, except eloop_register_timeout, eloop_cancel_timeout and
// eloop_terminate, which any thread may call: the loop is woken at once.

#include <csignal>

#include "miracast/wpa_p2p/wpa_utils.h"

typedef enum {
    EVENT_TYPE_READ = 0,
    EVENT_TYPE_WRITE,
    EVENT_TYPE_EXCEPTION,
} eloop_event_type;

typedef void (*eloop_sock_handler)(int sock, void* eloop_ctx, void* sock_ctx);
typedef void (*eloop_timeout_handler)(void* eloop_ctx, void* user_ctx);
typedef void (*eloop_signal_handler)(int sig, void* signal_ctx);

// Matches any data in eloop_cancel_timeout.
#define ELOOP_ALL_CTX reinterpret_cast<void*>(-1)

// Clears everything and makes the epoll instance. 0, or -1.
int eloop_init();

int eloop_register_sock(int sock, eloop_event_type type, eloop_sock_handler handler, void* eloop_data,
                        void* user_data);
int eloop_register_read_sock(int sock, eloop_sock_handler handler, void* eloop_data, void* user_data);
void eloop_unregister_sock(int sock, eloop_event_type type);
void eloop_unregister_read_sock(int sock);
int eloop_sock_requeue();

// A one-shot timeout due after secs + usecs. 0, or -1 (out of memory, or no
// loop made).
int eloop_register_timeout(unsigned int secs, unsigned int usecs, eloop_timeout_handler handler, void* eloop_data,
                           void* user_data);
// Removes every timeout of `handler` whose data match (ELOOP_ALL_CTX matches
// any); how many were removed.
int eloop_cancel_timeout(eloop_timeout_handler handler, void* eloop_data, void* user_data);
// Removes the first exact match; 1 with its time left, or 0.
int eloop_cancel_timeout_one(eloop_timeout_handler handler, void* eloop_data, void* user_data,
                             struct os_reltime* remaining);
int eloop_is_timeout_registered(eloop_timeout_handler handler, void* eloop_data, void* user_data);
// Brings an exact match forward to secs/usecs from now when it is due later
// (1); 0 when it is not, -1 when absent.
int eloop_deplete_timeout(unsigned int req_secs, unsigned int req_usecs, eloop_timeout_handler handler,
                          void* eloop_data, void* user_data);
// Moves an exact match back to secs/usecs from now when it is due sooner.
int eloop_replenish_timeout(unsigned int req_secs, unsigned int req_usecs, eloop_timeout_handler handler,
                            void* eloop_data, void* user_data);

// Records `handler` for `sig`. Where the calling thread has the signal
// blocked, another part of the program takes it (the box takes its signals
// on a thread of its own), and only the record is kept; otherwise the
// loop's handler is installed for it until eloop_destroy. 0, or -1.
int eloop_register_signal(int sig, eloop_signal_handler handler, void* user_data);
// SIGINT and SIGTERM.
int eloop_register_signal_terminate(eloop_signal_handler handler, void* user_data);
// SIGHUP.
int eloop_register_signal_reconfig(eloop_signal_handler handler, void* user_data);

// Runs until terminated, or until no socket and no timeout is left.
void eloop_run();
void eloop_terminate();
int eloop_terminated();
// Frees everything, printing each timeout and socket left.
void eloop_destroy();
// Blocks until `sock` can be read.
void eloop_wait_for_read_sock(int sock);
