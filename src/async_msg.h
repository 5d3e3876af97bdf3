#pragma once

#include <cstdint>

// An in-process command: written whole (8 bytes) to a command channel and
// carried out by the thread that reads it, after `delay` milliseconds.
struct AsyncIPCMsg {
    uint32_t id = 0;
    uint32_t delay = 0;
};
static_assert(sizeof(AsyncIPCMsg) == 8, "an AsyncIPCMsg is one eventfd value");

enum {
    IPC_MSG_QUIT = 10,
    IPC_MSG_AP_START = 11,
    IPC_MSG_AP_STOP = 12,
    IPC_MSG_AP_REBOOT = 13,
    IPC_MSG_ETH0_DHCP = 14,
    IPC_MSG_ETH0_STATIC = 15,
    IPC_MSG_ETH0_DISABLE = 16,
    IPC_MSG_AIRPLAY_RESTART = 17,
    IPC_MSG_REBOOT = 18,
    IPC_MSG_FACTORY_RESET = 19,
    IPC_MSG_INPUT_START = 20,
    IPC_MSG_INPUT_STOP = 21,
    IPC_MSG_MIRACAST_QUIT = 22,
};

// Writes the message to the channel's write end `fd` once, without waiting.
// -1 for a descriptor 0 to 2 (a channel that was never opened) or a failed
// write (a full channel among them).
int async_send_msg(int fd, AsyncIPCMsg msg);

// A command channel: a pipe that carries whole 8-byte messages. Every
// message written is read on its own and in order; two never merge (a pipe
// keeps writes this small whole). Makes both ends, close-on-exec, the write
// end non-blocking so a sender never waits. 0, or -1 when it cannot.
int async_channel_open(int* read_fd, int* write_fd);

// Waits for the next message of the channel. 1 with a message, 0 once the
// write end is closed and every message read, -1 on a read error.
int async_channel_read(int read_fd, AsyncIPCMsg* msg);
