#pragma once

// Writes the process id as "%lu\n" to `path` (a symbolic link there is
// refused). 0 on success, -1 on any failure (logged).
int PidfileCreate(const char* path);

// Removes the pid file; nothing for a null path.
void PidfileRemove(const char* path);
