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
// commit stored nothing; its temporary files go as leftovers). A rename
// that fails leaves the commit unfinished (below), its journal in place.
// Run at start, before the leftovers are removed and before anything
// writes. 0, or -1 when the journal cannot be read or a rename failed.
int finish_interrupted_commit(const std::string& journal_path, const std::vector<std::string>& allowed);

// A commit whose journal is written and whose renames are not all done (one
// failed, at the commit or at the start that took it up) is made all the
// same: its journal and the temporary files it has yet to put in place
// stay, and it is finished before any later write of a file it names
// (which it would otherwise put back over at the next start) and before
// any other commit writes a journal. The process keeps one such commit.
void hold_unfinished_commit(const std::string& journal_path, const std::vector<CommitRename>& renames);

// Finishes the commit held, if any: puts each of its temporary files still
// aside in place and, once all are and their names are synced, removes the
// journal. -1 when it is still not finished and names `file`: a writer of
// `file` must not write it then (not even one the commit has replaced
// already, or the files would be left half of this commit, half of the
// later write). Called by every writer of the settings and configuration
// files, under config_files_lock(), before it reads the file it changes.
int finish_unfinished_commit_before_writing(const std::string& file);

// The temporary files the commit held has yet to put in place: not
// leftovers of writes cut short.
std::vector<std::string> unfinished_commit_temps();

// A factory reset writes every file a commit can name anew: the commit
// held is given up, its temporary files and its journal removed, so that
// the next start puts nothing back over the factory files.
void abandon_unfinished_commit();
