// The box's program: start-up in a fixed order, then the main thread parks
// until a signal shuts the box down (startup/).
#include "startup/startup.h"

int main(int, char**) { return box_main(); }
