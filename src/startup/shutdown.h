#pragma once

// Blocks the signals the box handles (SIGINT, SIGTERM, SIGABRT, SIGALRM and
// SIGCHLD) in the calling thread, and so in every thread started after it,
// and ignores SIGPIPE. Call first in main, before any thread starts.
void block_box_signals();

// Starts the thread that takes those signals one by one: SIGCHLD reaps
// spawned children, SIGALRM marks a timed command's time-out once one has
// run, any other runs appstop. Returns -1 when the thread cannot start.
int start_signal_thread();

// Shutdown on a signal: runs once, wakes and stops every thread and ends the
// process with status 0. SIGALRM reboots the box first.
void appstop(int signo);
