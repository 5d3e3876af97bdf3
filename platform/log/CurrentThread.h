#pragma once

// The calling thread's kernel id (cached on first use) and short name.
namespace CurrentThread {

int tid();

// Names the calling thread for the log and for the kernel (ps, top: 15 characters).
void setName(const char* name);
const char* name();

} // namespace CurrentThread
