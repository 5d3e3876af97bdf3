#pragma once

// Writes the process id as "%lu\n" to `path` (a symbolic link there is
// refused). 0 on success, -1 on any failure (logged).
int PidfileCreate(const char* path);

// Removes the pid file; nothing for a null path.
void PidfileRemove(const char* path);

// Start-up notes, before any thread starts, whether the pid file is already
// there: it is when the program was restarted without a reboot. Asked later,
// when start-up has written the file itself.
void note_pid_file_at_start(const char* path);
// True when the file was there before start-up wrote it.
bool pid_file_existed_at_start();
