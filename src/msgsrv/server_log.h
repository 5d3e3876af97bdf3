#pragma once

// For the message server's own members on its loop: a line that a peer
// caused (by a message, or by a connection coming or going) counts against
// that sender's share of the log, or the listening server's; any other line
// is written as the plain macros write it.
#include "log_budget.h"

#define LOG_CAUSED(level) LOG_WITHIN_ANY(cause_log_, level)
