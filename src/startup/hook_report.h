#pragma once

#include <string>
#include <vector>

// The upward calls of the box go through hook tables that start-up fills.
// An entry left empty quietly switches its feature off, so start-up names
// every empty entry in one log line when it is over:
//
//     hook entries left empty: service_hooks.capture_disable source_hooks.hdmi_source
//
// or "hook entries left empty: none".

// Every entry of every hook table that is empty now, as "table.entry", in
// the tables' own order.
std::vector<std::string> empty_hook_entries();

// Writes the line above.
void log_empty_hook_entries();
