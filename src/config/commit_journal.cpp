#include "config/commit_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "config/config_file.h"
#include "log/Logging.h"

namespace {

constexpr std::string_view kEnd = "end ";

std::string journal_text(const std::vector<CommitRename>& renames)
{
    std::string text;
    for (const CommitRename& rename : renames) text += rename.temp + '\t' + rename.target + '\n';
    text += std::string(kEnd) + std::to_string(renames.size()) + '\n';
    return text;
}

// false when the text is not a journal written whole.
bool parse_journal(const std::string& text, std::vector<CommitRename>* renames)
{
    if (text.empty() || text.back() != '\n') return false;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (at == text.size()) return line == std::string(kEnd) + std::to_string(renames->size());
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size() ||
            line.find('\t', tab + 1) != std::string_view::npos)
            return false;
        renames->push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    return false;
}

// A rename a commit of the box makes: a file it replaces, from one of that
// file's own temporary files beside it. Nothing else is renamed on the word
// of a file found on the disk.
bool finishable(const CommitRename& rename, const std::vector<std::string>& allowed)
{
    if (rename.target.empty() || rename.target[0] != '/' ||
        std::find(allowed.begin(), allowed.end(), rename.target) == allowed.end())
        return false;
    const PathParts temp = split_path(rename.temp), target = split_path(rename.target);
    return temp.folder == target.folder && is_replacement_temp_name(temp.name, target.name);
}

// The temporary file is still there to put in place: a regular file, not a
// link. Gone, it was renamed before the cut.
bool still_aside(const std::string& temp)
{
    struct stat st;
    return lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The commit of this process whose journal stays until its renames are
// done; guarded by config_files_lock().
struct UnfinishedCommit {
    std::string journal;
    std::vector<CommitRename> renames;
};
std::optional<UnfinishedCommit>& held_commit()
{
    static std::optional<UnfinishedCommit> commit;
    return commit;
}

// Puts the held commit's temporary files still aside in place and, once
// all are and survive a power cut, removes its journal and lets it go.
// True when no commit is held any more.
bool finish_held_commit()
{
    std::optional<UnfinishedCommit>& held = held_commit();
    if (!held) return true;
    bool all_in_place = true;
    for (const CommitRename& rename : held->renames) {
        if (!still_aside(rename.temp)) continue;
        if (::rename(rename.temp.c_str(), rename.target.c_str()) != 0) {
            LOG_ERROR << "cannot put " << rename.target << " in place: " << strerror(errno);
            all_in_place = false;
            continue;
        }
        LOG_WARN << "put " << rename.target << " in place: a commit cut short is finished";
    }
    // Until the renames are sure to survive a power cut, the journal is
    // what finishes them.
    if (!all_in_place || sync_rename_folders(held->renames) != 0) return false;
    if (unlink(held->journal.c_str()) != 0 && errno != ENOENT) {
        LOG_ERROR << "cannot remove " << held->journal << ": " << strerror(errno);
        return false;
    }
    const std::string folder = split_path(held->journal).folder;
    if (sync_folder(folder) != 0) LOG_ERROR << "cannot sync the folder " << folder << ": " << strerror(errno);
    held.reset();
    return true;
}

} // namespace

int sync_rename_folders(const std::vector<CommitRename>& renames)
{
    std::set<std::string> folders;
    for (const CommitRename& rename : renames) folders.insert(split_path(rename.target).folder);
    int rc = 0;
    for (const std::string& folder : folders) {
        if (sync_folder(folder) != 0) {
            LOG_ERROR << "cannot sync the folder " << folder << ": " << strerror(errno);
            rc = -1;
        }
    }
    return rc;
}

int write_commit_journal(const std::string& path, const std::vector<CommitRename>& renames)
{
    // The temporary files first: a journal found after a power cut must
    // find them too.
    if (sync_rename_folders(renames) != 0) return -1;
    FileReplacement journal(path.c_str());
    if (journal.write_aside(-1, journal_text(renames)) != 0 || journal.put_in_place() != 0) {
        LOG_ERROR << "cannot write the journal " << path << ": " << strerror(errno);
        return -1;
    }
    const std::string folder = split_path(path).folder;
    if (sync_folder(folder) != 0) {
        LOG_ERROR << "cannot sync the folder " << folder << ": " << strerror(errno);
        unlink(path.c_str());
        return -1;
    }
    return 0;
}

int finish_interrupted_commit(const std::string& journal_path, const std::vector<std::string>& allowed)
{
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    // A commit of another process holds the journal while it runs, and
    // removes it itself.
    FileWriterLock commit(journal_path.c_str(), FileWriterLock::kIfFree);
    if (commit.busy()) {
        LOG_WARN << journal_path << " is in use by a commit of another process: left to it";
        return 0;
    }
    FileText journal;
    if (read_file_text(journal_path.c_str(), "rbe", &journal) != 0) {
        LOG_ERROR << "cannot read " << journal_path << ": " << strerror(errno);
        return -1;
    }
    if (!journal.text) return 0;

    std::vector<CommitRename> renames, finishable_renames;
    if (!parse_journal(*journal.text, &renames)) {
        LOG_WARN << journal_path << " was not written whole: the commit it began stored nothing";
        renames.clear();
    }
    for (const CommitRename& rename : renames) {
        if (finishable(rename, allowed)) {
            finishable_renames.push_back(rename);
            continue;
        }
        LOG_ERROR << "ignored in " << journal_path << ": " << log_text(rename.temp) << " for "
                  << log_text(rename.target);
    }
    hold_unfinished_commit(journal_path, finishable_renames);
    if (finish_held_commit()) return 0;
    LOG_ERROR << journal_path << " is kept: the commit it names is finished before its files are written";
    return -1;
}

void hold_unfinished_commit(const std::string& journal_path, const std::vector<CommitRename>& renames)
{
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    held_commit() = UnfinishedCommit{journal_path, renames};
}

int finish_unfinished_commit_before_writing(const std::string& file)
{
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    if (finish_held_commit()) return 0;
    for (const CommitRename& rename : held_commit()->renames) {
        if (rename.target != file) continue;
        LOG_ERROR << file << " is not written: a commit that changes it is not finished";
        return -1;
    }
    return 0;
}

std::vector<std::string> unfinished_commit_temps()
{
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    std::vector<std::string> temps;
    if (const std::optional<UnfinishedCommit>& held = held_commit())
        for (const CommitRename& rename : held->renames)
            if (still_aside(rename.temp)) temps.push_back(rename.temp);
    return temps;
}

void abandon_unfinished_commit()
{
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    std::optional<UnfinishedCommit>& held = held_commit();
    if (!held) return;
    for (const CommitRename& rename : held->renames)
        if (still_aside(rename.temp) && unlink(rename.temp.c_str()) != 0)
            LOG_ERROR << "cannot remove " << rename.temp << ": " << strerror(errno);
    if (unlink(held->journal.c_str()) != 0 && errno != ENOENT)
        LOG_ERROR << "cannot remove " << held->journal << ": " << strerror(errno);
    LOG_WARN << "a commit not finished is given up: " << held->journal << " removed";
    held.reset();
}
