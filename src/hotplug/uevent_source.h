#pragma once

// Where the hotplug watchers get the kernel's device events (uevents) from:
// a netlink socket of their own and, when the box runs under a root on a PC
// (BOX_ROOT set), a copy of every text sent to the Unix datagram socket
// run/uevent in the root, since a PC raises no uevent for a test's device
// files and no test can send as the kernel.

#include <sys/types.h>

#include <cstddef>

// A uevent is one datagram of at most this many bytes.
constexpr size_t kUeventMaxSize = 2048;

// A netlink socket for kernel-object uevents, bound to every multicast group
// with the calling thread's id as its port id; -1 (logged) on failure.
int open_uevent_netlink();

// Reads one waiting datagram from the netlink socket into `text` (at least
// kUeventMaxSize + 1 bytes), terminated after its received length. Returns
// its length; 0 for a datagram dropped because the kernel did not send it
// (port id other than 0); -1 when none is waiting or on an error.
ssize_t read_kernel_uevent(int fd, char* text, size_t size);

// Reads one waiting datagram of the root's relay (subscribe_root_uevents)
// the same way: its length, or -1 when none is waiting.
ssize_t read_root_uevent(int fd, char* text, size_t size);

// A descriptor that receives a copy of every text sent to run/uevent in the
// root (the relay thread starts with the first subscriber); -1 when the box
// runs without a root or the socket cannot be made.
int subscribe_root_uevents();
// Stops the copies and closes the descriptor.
void unsubscribe_root_uevents(int fd);
// Ends the relay thread and removes run/uevent (shutdown); subscribers get
// nothing more. A later subscription starts it again.
void stop_root_uevent_relay();
