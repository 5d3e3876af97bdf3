#pragma once

// The temporary files that writes cut short (a kill, a power cut between
// making a FileReplacement's temporary file and renaming it) leave beside
// the files they were replacing. Nothing else ever removes them.

#include <string>

// Removes the temporary files of FileReplacements of `path` found beside it
// ("NAME~PID.N", regular files only), naming each in the log; nothing else
// in the folder is touched, nor the temporary files a commit not finished
// has yet to put in place (config/commit_journal.h). While a writer in another process holds the
// file's writer lock its temporary file may be in use, and nothing is
// removed. 0, or -1 when the folder cannot be read or a file not removed.
int remove_replacement_leftovers(const std::string& path);
