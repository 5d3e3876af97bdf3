#pragma once

#include "async_msg.h"

// The async-command thread: makes the command channel (its write end is the
// main context's async_efd) and carries out each command on its own, in the
// order written, until IPC_MSG_QUIT or the channel closes.
void async_thread();

// Carries out one command on the calling thread, after its delay.
void async_proc_msg(AsyncIPCMsg& msg);
