#pragma once

// The journal of a commit of several files (ConfigTransaction): the
// temporary files written aside and the file each one replaces, noted
// before the first rename, so that a commit cut short between its renames
// (a kill, a power cut) is finished at the next start. One line a rename,
// "TEMP<TAB>TARGET", and a last line "end N" (N renames) that marks a
// journal written whole.

#include <string>
#include <vector>

struct CommitRename {
    std::string temp;
    std::string target;
};

// Makes the temporary files' names survive a power cut, then writes the
// journal at `path` through a FileReplacement and makes its name survive
// too: from then on the commit counts as made. 0, or -1 (no journal then).
int write_commit_journal(const std::string& path, const std::vector<CommitRename>& renames);

// Makes the renames done so far survive a power cut. 0, or -1.
int sync_rename_folders(const std::vector<CommitRename>& renames);

// Finishes a commit cut short between its renames, from its journal, and
// removes the journal. Only a target listed in `allowed` (absolute paths)
// whose temporary file is one of its FileReplacement temporary files, in
// the same folder, is put in place; anything else in the journal is
// ignored and logged. A journal not written whole is removed unused (the
// commit stored nothing; its temporary files go as leftovers). Run at
// start, before the leftovers are removed and before anything writes. 0,
// or -1 when the journal cannot be read or a rename failed.
int finish_interrupted_commit(const std::string& journal_path, const std::vector<std::string>& allowed);
