#include "config/config_transaction.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "config/commit_journal.h"
#include "config/config_file.h"
#include "config/ini_write.h"
#include "log/Logging.h"

namespace {

const char* c_str(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::optional<std::string> copy_of(const char* text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}

} // namespace

ConfigTransaction::ConfigTransaction(std::string journal_path) : journal_path_(std::move(journal_path)) {}

bool ConfigTransaction::refuse()
{
    refused_ = true;
    return false;
}

bool ConfigTransaction::add(const std::string& file, Change change)
{
    // The journal names a file on a line of its own.
    if (file.empty() || has_control_char(file.c_str())) return refuse();
    files_[file].push_back(std::move(change));
    return true;
}

bool ConfigTransaction::put_ini(const std::string& file, const char* section, const char* key, const char* value)
{
    if (!ini_put_allowed(section, key, value)) return refuse();
    return add(file, IniChange{copy_of(section), copy_of(key), copy_of(value)});
}

bool ConfigTransaction::put_line(const std::string& file, const char* key, const char* value)
{
    std::optional<KvEdit> edit = add_or_alt_config_edit(key, value);
    return edit ? add(file, std::move(*edit)) : refuse();
}

bool ConfigTransaction::put_quoted(const std::string& file, const char* key, const char* value)
{
    std::optional<KvEdit> edit = alt_config_edit(key, value);
    return edit ? add(file, std::move(*edit)) : refuse();
}

namespace {

using Change = ConfigTransaction::Change;
using IniChange = ConfigTransaction::IniChange;

// One file of a commit: its writer lock, held to the end, and its new text
// written aside.
struct FileCommit {
    std::unique_ptr<FileWriterLock> writers;
    std::unique_ptr<FileReplacement> replacement;
};

bool apply(const Change& change, const std::string& file, std::optional<std::string>* text)
{
    if (const auto* ini = std::get_if<IniChange>(&change))
        return ini_put_text(text, c_str(ini->section), c_str(ini->key), c_str(ini->value));
    const KvEdit& edit = std::get<KvEdit>(change);
    if (!*text) {
        LOG_ERROR << edit.who << " cannot change " << file << ": it is missing";
        return false;
    }
    return kv_edit_text(&**text, edit);
}

// Locks the file, applies its changes to its text as it stands and writes a
// changed text aside (no replacement when the text ends as it was). -1 on
// any failure.
int stage(const std::string& file, const std::vector<Change>& changes, FileCommit* commit)
{
    const bool creates = std::any_of(changes.begin(), changes.end(), [](const Change& change) {
        const auto* ini = std::get_if<IniChange>(&change);
        return ini && ini->key && ini->value;
    });
    // A key=value edit opens the file as its single call does (for writing
    // too).
    const char* open_mode = "rbe";
    for (const Change& change : changes)
        if (const auto* edit = std::get_if<KvEdit>(&change)) open_mode = edit->open_mode;

    FileText old_file;
    // As ini_puts: a file that is not there and that nothing creates takes
    // no lock file.
    if (creates || access(file.c_str(), F_OK) == 0 || errno != ENOENT) {
        commit->writers = std::make_unique<FileWriterLock>(file.c_str());
        if (!commit->writers->held()) {
            LOG_ERROR << "cannot lock " << file << ": " << strerror(errno);
            return -1;
        }
        if (read_file_text(file.c_str(), open_mode, &old_file) != 0) {
            LOG_ERROR << "cannot read " << file << ": " << strerror(errno);
            return -1;
        }
    }
    std::optional<std::string> text = old_file.text;
    for (const Change& change : changes)
        if (!apply(change, file, &text)) return -1;
    if (text == old_file.text) return 0;

    commit->replacement = std::make_unique<FileReplacement>(file.c_str());
    if (commit->replacement->write_aside(old_file.mode, *text) != 0) {
        LOG_ERROR << "cannot write the new " << file << ": " << strerror(errno);
        return -1;
    }
    return 0;
}

} // namespace

int ConfigTransaction::commit()
{
    if (refused_) {
        LOG_ERROR << "settings not stored: a change was refused";
        return -1;
    }
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    // A commit left unfinished goes first: what it has yet to put in place
    // would otherwise be put back over this one at the next start.
    for (const auto& entry : files_)
        if (finish_unfinished_commit_before_writing(entry.first) != 0) return -1;
    // In path order: a failure removes every temporary file made (with the
    // FileReplacements), the files untouched.
    std::vector<FileCommit> files(files_.size());
    std::vector<CommitRename> renames;
    size_t at = 0;
    for (const auto& [file, changes] : files_) {
        FileCommit& staged = files[at++];
        if (stage(file, changes, &staged) != 0) return -1;
        if (staged.replacement) renames.push_back({staged.replacement->temp_path(), file});
    }
    if (renames.empty()) return 0;

    // One rename is all or nothing by itself; several are only once the
    // journal names them all.
    const bool journaled = renames.size() > 1;
    std::unique_ptr<FileWriterLock> journal_lock;
    if (journaled) {
        // Taken last, so that it never waits on a holder that waits for a
        // file this commit holds.
        journal_lock = std::make_unique<FileWriterLock>(journal_path_.c_str());
        if (!journal_lock->held()) {
            LOG_ERROR << "cannot lock " << journal_path_ << ": " << strerror(errno);
            return -1;
        }
        // A journal there is a commit not finished yet (of another process,
        // or one whose journal could not be removed): never written over.
        if (access(journal_path_.c_str(), F_OK) == 0 || errno != ENOENT) {
            LOG_ERROR << "settings not stored: " << journal_path_ << " still names a commit not finished";
            return -1;
        }
        if (write_commit_journal(journal_path_, renames) != 0) return -1;
    }

    // From here on the commit is made: what a rename leaves undone, the
    // journal finishes.
    bool all_in_place = true;
    for (FileCommit& staged : files) {
        if (!staged.replacement || staged.replacement->put_in_place() == 0) continue;
        LOG_ERROR << "cannot put " << staged.replacement->path() << " in place: " << strerror(errno);
        // One file alone stays as it was, its temporary file removed.
        if (!journaled) return -1;
        staged.replacement->keep_aside();
        all_in_place = false;
    }
    if (!journaled) return 0;
    if (all_in_place && sync_rename_folders(renames) == 0 &&
        (unlink(journal_path_.c_str()) == 0 || errno == ENOENT))
        return 0;
    hold_unfinished_commit(journal_path_, renames);
    LOG_ERROR << journal_path_ << " is kept: the commit is finished before its files are written again, or at"
              << " the next start";
    return 0;
}
