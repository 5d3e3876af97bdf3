#pragma once

// Small helpers over Linux hidraw devices (/dev/hidraw<n>, under the box's
// root on a PC). Console lines only; no state.

#include <cstdint>

// The size HID_Read reads at most: its buffer must hold this many bytes.
constexpr int kHidReadSize = 1024;

// Opens /dev/hidraw<n> for reading and writing; the descriptor, or -1 after
// "[HID_DevOpen:<line>] open <path> failure" on the console.
int HID_DevOpen(int n);

// One write of `len` bytes; the count written, or -1.
int HID_Write(int fd, void* buf, int len);

// Waits up to one second for a report and reads at most 1024 bytes into
// `buf`. 0 on time-out, -1 on a wait error, a null buffer or a negative
// descriptor. A report beginning with AA BB CC DD gives its length; so does
// an empty read or one longer than 64 bytes; a read error gives its negative
// result; any other report of 1 to 64 bytes gives -1.
int HID_Read(int fd, uint8_t* buf);
