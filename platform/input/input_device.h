#pragma once

// The box's one way to the kernel's input event devices (/dev/input/event*)
// and hidraw devices (/dev/hidraw*): open by path, the device requests the
// box uses, read, write and close. The descriptor is a real one: wait on it
// with select or poll.
//
// A character device at the path is used through the kernel's own calls.
// A Unix socket or a FIFO at the path is a fake device (a PC has no input
// device a test may create): its description comes from the sidecar file
// "<path>.info" (fake_info.h), reads give what the other end wrote (whole
// 24-byte event records, or one report per message), and a grab is recorded
// as the file "<path>.grab", which exists while the device is grabbed.

#include <sys/types.h>

#include <cstddef>

// Opens the device (flags O_RDONLY or O_RDWR; close-on-exec is added): the
// descriptor, or -1 with errno set. A fake device whose sidecar is missing
// or malformed does not open (ENODEV).
int input_open(const char* path, int flags);

// One request of <linux/input.h> or <linux/hidraw.h>, with the result and
// errno of ioctl(2): EVIOCGVERSION, EVIOCGID, EVIOCGNAME, EVIOCGBIT,
// EVIOCGABS, EVIOCGPROP, EVIOCGKEY, EVIOCGLED, EVIOCGSW, EVIOCGRAB,
// HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWINFO and HIDIOCGRAWNAME. A fake
// device answers them from its sidecar: a device whose file name begins
// with "hidraw" the hidraw requests, any other the event requests (ENOTTY
// for the rest).
int input_ioctl(int fd, unsigned long request, void* arg);

// read(2) and write(2) of the device. A write to a fake device that is a
// FIFO fails (EBADF): a FIFO only carries input to the box.
ssize_t input_read(int fd, void* buf, size_t size);
ssize_t input_write(int fd, const void* buf, size_t size);

// The highest code of an event type (EV_MAX for type 0): the size of its
// bits in EVIOCGBIT. -1 for a type without codes.
int input_max_code(int type);

// Closes the device (a grab ends with it); close(2)'s result.
int input_close(int fd);
