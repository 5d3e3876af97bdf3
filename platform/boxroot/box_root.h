#pragma once

#include <string>
#include <string_view>

// On the board the box sees its real file system. On a PC the environment
// variable BOX_ROOT names a folder that stands for "/": every absolute path
// the box uses (settings, /tmp, /proc, /sys, /dev, unix sockets...) is built
// with box_path(), so nothing outside that folder is touched.

// The root folder without a trailing slash; empty when BOX_ROOT is not set.
std::string box_root();

// An absolute path inside the root ("/tmp/x" -> "$BOX_ROOT/tmp/x").
std::string box_path(std::string_view absolute_path);

// The same, ready to be written into a /bin/sh command line: quoted when it
// holds anything but letters, digits and "/._-+".
std::string box_shell_path(std::string_view absolute_path);

// Quotes any text as one /bin/sh word.
std::string shell_quote(std::string_view text);
