#pragma once

// Removes the temporary files that writes cut short left beside the files
// the box replaces whole (its settings, the network daemons' configuration,
// the passwords, the pictures, the firmware copy in RAM): a box that loses
// power now and then would otherwise keep every one of them. A save of
// several files cut short between its renames is finished first. Run at
// start, before anything reads or writes those files.
void remove_write_leftovers();
