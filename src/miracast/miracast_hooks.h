#pragma once

// Puts the Miracast sink's entries where the core (the Miracast thread, the
// shutdown and the in-process quit command) and the decoder find them.
// Start-up calls it once, before the threads that use them start.
void install_miracast_hooks();
