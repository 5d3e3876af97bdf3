#pragma once

// The program from its start to the wait for shutdown, step by step in the
// box's fixed order. src/main.cpp is only `return box_main();`.

class CMirrorCtrl;

// Runs start-up and parks the main thread until shutdown ends the process.
// Returns 1 when a PC build is started without BOX_ROOT and -1 when the main
// context cannot be made; otherwise it does not return.
int box_main();

// The steps, in the order box_main runs them.

// A PC build reaches its files only under BOX_ROOT: without it the program
// says so in the log and start-up must stop (-1). Always 0 on a
// board build.
int check_box_root();
// Signals blocked for every thread to come, standard output line-buffered
// (the process ends with _exit), the logger's time zone and level, the
// libraries' own log lines sent to the logger, and the pid file's state
// before start-up writes it.
void prepare_process();
// Makes the main context and publishes it in spMirrorCtrlPtr; -1 (logged)
// when it cannot be made.
int create_main_context();
void read_startup_settings(CMirrorCtrl& ctx);
// The kernel's UDP buffers, sized for the box's multishow role.
void tune_socket_buffers(const CMirrorCtrl& ctx);
// The long-lived service threads, in their start-up order.
void start_service_threads(CMirrorCtrl& ctx);
// Volume, sender limit, listen port and PIN from the settings; on the first
// start after boot the access point and the uplink.
void bring_up_network();
// The decoder channels and what is sized by their count.
void set_up_channels(CMirrorCtrl& ctx);
// The multicast library's receive callbacks: the multishow source of the
// message server.
void install_multishow_receive_hooks();
// Audio playback, the USB-disk watcher (unless the box is a multishow
// non-sender), local input, the message server and, when it is on, the
// Miracast sink.
void start_session_threads(CMirrorCtrl& ctx);
void write_pid_file();
// The heartbeat to the local supervising process.
void start_heartbeat();
// Names the main thread, waits the five seconds hotplug handling waits for,
// and marks start-up done.
void finish_startup(CMirrorCtrl& ctx);
// Unless the box is a multishow receiver: the AirPlay receiver, and once it
// is up the publisher helper.
void start_airplay_and_publisher(const CMirrorCtrl& ctx);
// Makes the AirPlay receiver, keeps it in the main context and starts it:
// 0, or -1 (logged).
int start_airplay(CMirrorCtrl& ctx);
// Parks on the exit semaphore; shutdown ends the process.
[[noreturn]] void wait_for_shutdown(CMirrorCtrl& ctx);
