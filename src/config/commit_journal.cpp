#include "config/commit_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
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

    int rc = 0;
    std::vector<CommitRename> renames, done;
    if (!parse_journal(*journal.text, &renames)) {
        LOG_WARN << journal_path << " was not written whole: the commit it began stored nothing";
        renames.clear();
    }
    for (const CommitRename& rename : renames) {
        if (!finishable(rename, allowed)) {
            LOG_ERROR << "ignored in " << journal_path << ": " << log_text(rename.temp) << " for "
                      << log_text(rename.target);
            continue;
        }
        if (!still_aside(rename.temp)) continue;
        if (::rename(rename.temp.c_str(), rename.target.c_str()) != 0) {
            LOG_ERROR << "cannot put " << rename.target << " in place: " << strerror(errno);
            rc = -1;
            continue;
        }
        LOG_WARN << "put " << rename.target << " in place: a commit cut short is finished";
        done.push_back(rename);
    }
    if (sync_rename_folders(done) != 0) rc = -1;
    if (unlink(journal_path.c_str()) != 0 && errno != ENOENT) {
        LOG_ERROR << "cannot remove " << journal_path << ": " << strerror(errno);
        rc = -1;
    }
    return rc;
}
