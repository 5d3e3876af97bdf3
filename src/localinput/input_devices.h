#pragma once

// The local input devices /dev/input/event4 and up (event0 to event3 are
// the board's own): opened, described and grabbed for input capture, and
// let go when their node goes. The main context's input_devices holds them
// (input-capture thread only).

// Prints the device's description the way the evtest tool does and tells
// its kind (InputKind): a mouse has relative axes and both a left and a
// right button; a keyboard has keys but no axes; a touch screen has
// absolute axes and BTN_TOUCH, and its axis maxima (of ABS_MT_POSITION_X/Y
// when it has them, else of ABS_X/Y) are returned; one whose maxima are not
// above 0 is unsupported. `name` (256 bytes) gets the device's name. 0, or
// 1 when the device tells no version ("evtest: can't get version").
int print_device_info(int fd, int* kind, char* name, int* abs_x_max, int* abs_y_max);

// Opens the devices not yet open, from event4 on, as many as are open and
// pending (the pending count is then 0); the first that does not open ends
// the scan. Supported ones are grabbed; the rest stay open, unread. The
// name and maxima of the last one examined are returned.
void input_start(char name[256], int* abs_x_max, int* abs_y_max);

// Lets go of the devices whose node is gone (hiding the pointer when a
// mouse goes) and of the device `fd` when it is not 0.
void input_stop(int fd);
