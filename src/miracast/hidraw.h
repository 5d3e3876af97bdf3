#pragma once

// Small helpers over Linux hidraw devices (/dev/hidraw<n>, under the box's
// root on a PC), through the input device layer. Log lines only; no
// state but the count HID_ModInit leaves for HID_ModInit2.

#include <cstdint>

// The size HID_Read reads at most: its buffer must hold this many bytes.
constexpr int kHidReadSize = 1024;
// The largest report descriptor a device may have.
constexpr int kHidMaxDescriptor = 4096;

// Extra devices HID_ModInit found beside /dev/hidraw0 (0 to 2).
extern int g_hidraw;

// Opens /dev/hidraw<n> for reading and writing; the descriptor, or -1 after
// "[HID_DevOpen:<line>] open <path> failure" in the log.
int HID_DevOpen(int n);

// Closes a device HID_DevOpen (or HID_ModInit) opened.
void HID_ModUnInit(int fd);

// One write of `len` bytes; the count written, or -1.
int HID_Write(int fd, void* buf, int len);

// Waits up to one second for a report and reads at most 1024 bytes into
// `buf`. 0 on time-out, -1 on a wait error, a null buffer or a negative
// descriptor. A report beginning with AA BB CC DD gives its length; so does
// an empty read or one longer than 64 bytes; a read error gives its negative
// result; any other report of 1 to 64 bytes gives -1.
int HID_Read(int fd, uint8_t* buf);

// Reads the device's report descriptor (its size must be 1 to 4096) and
// writes the data byte of its first Usage item into `usage`. The size of
// the descriptor; 0 when it is one byte long or has no Usage item; -1 when
// it cannot be read (the request named in the log).
int HID_GetDescUsage(int fd, uint8_t* usage);

// Bus, vendor and product of the device (its raw information): 0, or -1.
int HID_GetRawInfo(int fd, uint16_t* bus, uint16_t* vendor, uint16_t* product);

// Opens /dev/hidraw0 to 2 and keeps one: hidraw0 when it is the maker's
// dongle (vendor 0x15a2, product 0xbd82), else the first whose first usage
// is 4 (a touch screen), else hidraw2 and then hidraw1 when its usage is 2 (a
// mouse), else hidraw0. The others are closed; g_hidraw counts them. The
// descriptor kept, or -1 when hidraw0 does not open.
int HID_ModInit();

// Opens /dev/hidraw<g_hidraw + 1> and keeps it when it shows the dongle's
// vendor or product; else opens /dev/hidraw<g_hidraw + 2>. The descriptor,
// or -1 when an open fails.
int HID_ModInit2();
