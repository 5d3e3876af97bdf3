#pragma once

// Changes to one or more settings and configuration files, stored all or
// nothing. Each change is recorded; commit() applies them, in order, to the
// files as they stand at that moment, writes every file that changes aside,
// and only once all are written puts them in place. A commit of more than
// one file notes its renames in a journal first, so that a kill or a power
// cut between two renames is finished at the next start
// (finish_interrupted_commit). One object per save, used by one thread;
// commits of all threads and processes are kept apart by the files' locks.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/kv_edit.h"

class ConfigTransaction {
public:
    // journal_path: where a commit of several files notes its renames; the
    // same for every commit of the box, and known to its start-up.
    explicit ConfigTransaction(std::string journal_path);
    ConfigTransaction(const ConfigTransaction&) = delete;
    ConfigTransaction& operator=(const ConfigTransaction&) = delete;

    // Each put is false, and the whole transaction refused (commit() then
    // writes nothing and returns -1), when the single call would refuse it:
    // a control character, a name that would not be found again, an empty
    // file name (or one holding a control character).

    // As ini_puts(section, key, value, file): a null value deletes the key,
    // a null key the section; a missing file is created for an entry.
    bool put_ini(const std::string& file, const char* section, const char* key, const char* value);
    // As AddOrAltConfig(file, key, value): key=value, appended when no line
    // has the key.
    bool put_line(const std::string& file, const char* key, const char* value);
    // As AltConfig(file, key, value): every line with the key becomes
    // key="value".
    bool put_quoted(const std::string& file, const char* key, const char* value);

    // No change recorded (nor refused).
    bool empty() const { return files_.empty() && !refused_; }

    // 0 when every change is stored; -1 when none is: every file as it was
    // and no temporary file left. A file whose text ends as it was is not
    // written at all. A missing file that a key=value change meets fails
    // the commit, as AltConfig and AddOrAltConfig fail on it, and so does a
    // file that a commit not finished has yet to replace.
    // Once its journal is written the commit is made and answers 0: a
    // rename that fails then leaves it unfinished (hold_unfinished_commit),
    // to be finished before its files are written again or at the next
    // start.
    int commit();

    // A recorded change: an INI entry (ini_puts' arguments) or a key=value
    // edit.
    struct IniChange {
        std::optional<std::string> section, key, value;
    };
    using Change = std::variant<IniChange, KvEdit>;

private:
    bool add(const std::string& file, Change change);
    bool refuse();

    std::string journal_path_;
    // By path: the files' locks are taken in this order, so that two
    // commits never wait for each other.
    std::map<std::string, std::vector<Change>> files_;
    bool refused_ = false;
};
