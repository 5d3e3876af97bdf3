#pragma once

// What the INI and the key=value functions share: one lock and a safe way
// to replace a file.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Taken by every read and write of a settings or configuration file, so a
// reader never meets a half-done change and two writers never lose one.
// Recursive: an ini_browse callback may read and write settings itself.
std::recursive_mutex& config_files_lock();

// A file opened for one call, with the lock held as long as it is open.
class LockedFile {
public:
    LockedFile(const char* path, const char* mode)
        : guard_(config_files_lock()), fp_(path ? fopen(path, mode) : nullptr)
    {
    }
    ~LockedFile()
    {
        if (fp_) fclose(fp_);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    FILE* get() const { return fp_; }

private:
    std::lock_guard<std::recursive_mutex> guard_;
    FILE* fp_;
};

// Held by a writer of a file for the whole read, change and replace: an
// exclusive flock on "<file>.lock" beside it, so that writers in other
// processes never lose each other's changes (config_files_lock() keeps this
// process's own writers apart). Readers need no lock: a file is replaced in
// one rename.
class FileWriterLock {
public:
    // A writer makes the lock file when it is missing and waits for the
    // lock; one that must neither wait nor leave a lock file behind takes
    // it only if the file is there and free.
    enum Mode { kMakeAndWait, kIfFree };
    explicit FileWriterLock(const char* path, Mode mode = kMakeAndWait);
    ~FileWriterLock();
    FileWriterLock(const FileWriterLock&) = delete;
    FileWriterLock& operator=(const FileWriterLock&) = delete;

    // false when the lock file cannot be made or locked.
    bool held() const { return fd_ >= 0; }
    // kIfFree: the lock file is there and another writer holds it now.
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

// True when the text holds a byte below 0x20 or 0x7F: such a byte would
// split a line and slip other entries into the file.
bool has_control_char(const char* text);

// Outside text (a network name, a sender's name, a file name on a USB disk)
// made fit for one log line: a control byte is written as "\xHH" and a
// backslash as "\\", so the text can neither split the line nor pass for
// an escape.
std::string log_text(std::string_view text);
// The same, at most `max` characters of it (an escape is never cut); the
// number of bytes of `text` it shows goes to *shown.
std::string log_text(std::string_view text, size_t max, size_t* shown);

// Reads up to and including the next '\n', at most size-1 bytes, and
// terminates the text; a longer line is read as several. Returns the number
// of bytes read, 0 at the end of the file.
size_t read_line(FILE* fp, char* buf, size_t size);

// Reads the rest of the file into *text (replacing what it held). false
// on a read error.
bool read_rest(FILE* fp, std::string* text);

// A file's text as it stands and its permission bits; no text (and mode
// -1) when the file is not there.
struct FileText {
    std::optional<std::string> text;
    int mode = -1;
};
// Reads the whole file, opened with open_mode. 0, or -1 when it is there
// but cannot be read (errno tells why).
int read_file_text(const char* path, const char* open_mode, FileText* file);

// A text in memory read through a FILE*, so that the line readers of the
// files serve texts held in memory as well. get() is null when the stream
// cannot be made.
class TextReader {
public:
    explicit TextReader(const std::string& text);
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    FILE* get() const { return fp_; }

private:
    FILE* fp_;
};

// The folder of a file ("." when the path names none, "/" for the root)
// and the file's name.
struct PathParts {
    std::string folder;
    std::string name;
};
PathParts split_path(const std::string& path);

// Makes the names made, renamed and removed in the folder so far survive a
// power cut. 0, or -1.
int sync_folder(const std::string& folder);

// A new version of a file, written beside it and put in its place with one
// rename: a reader sees the old file or the new one, never a missing or
// half-written one, and a power cut leaves one of the two (and the temporary
// file, "NAME~PID.N", which start-up removes). Writing aside and putting in
// place are separate steps too, so that several files can all be written
// before any of them is replaced. A temporary file not put in place is
// removed with the object.
class FileReplacement {
public:
    explicit FileReplacement(const char* path) : path_(path) {}
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Creates the temporary file. mode: the permission bits of the file it
    // replaces, or -1 for a new file (0666 less the umask). Null on failure.
    FILE* open(int mode);
    // Syncs the temporary file and renames it over the target. 0 on
    // success; -1 when anything failed, the target then untouched.
    int commit();

    // Creates the temporary file with `text` in it, synced and closed, and
    // leaves it beside the target. 0, or -1 (no temporary file then).
    int write_aside(int mode, std::string_view text);
    // Renames the temporary file written aside over the target. 0, or -1
    // (the target untouched).
    int put_in_place();
    // A temporary file written aside stays when the object goes: a journal
    // names it, for the next start to put in place.
    void keep_aside() { aside_ = false; }

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_; }

private:
    int sync_and_close();

    std::string path_;
    std::string temp_;
    FILE* fp_ = nullptr;
    bool aside_ = false; // temp_ written and closed, not renamed yet
};

// Whether `entry` is the name of a FileReplacement's temporary file for the
// file named `file_name` (both without their folder): the file's name, '~',
// the writer's pid and '.' and a serial number, both decimal.
bool is_replacement_temp_name(std::string_view entry, std::string_view file_name);

// The permission bits of an open file, for FileReplacement::open.
int file_mode_of(FILE* fp);

// Copies the whole file `from` onto `to` through a FileReplacement, so `to`
// holds its old content or the whole copy, never part of it. 0, or -1 (then
// `to` is unchanged).
int copy_file_replacing(const char* from, const char* to);
