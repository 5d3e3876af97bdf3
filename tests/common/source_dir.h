#pragma once

// The project's source folder, where tests find scripts, fixtures and the
// factory files: $BOX_SOURCE_DIR when it is set, else the folder the test
// program was built from, so that a test program runs the same outside CTest.

#include <string>

std::string source_dir();
