#include "config/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "config/file_copy.h"

std::recursive_mutex& config_files_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

FileWriterLock::FileWriterLock(const char* path, Mode mode)
{
    std::string lock_path = std::string(path) + ".lock";
    // Only kMakeAndWait creates the lock file; with kIfFree a missing lock file leaves fd_ at -1
    // and busy_ false.
    const int make = mode == kMakeAndWait ? O_CREAT : 0;
    fd_ = ::open(lock_path.c_str(), O_RDWR | make | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return;
    int locked;
    do {
        locked = flock(fd_, mode == kMakeAndWait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // busy_ is set only when the non-blocking lock is held elsewhere; any other failure leaves
        // it false.
        busy_ = errno == EWOULDBLOCK;
        close(fd_);
        fd_ = -1;
    }
}

FileWriterLock::~FileWriterLock()
{
    if (fd_ >= 0) close(fd_); // releases the lock
}

bool has_control_char(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

std::string log_text(std::string_view text) { return log_text(text, std::string::npos, nullptr); }

std::string log_text(std::string_view text, size_t max, size_t* shown)
{
    std::string out;
    out.reserve(std::min(text.size(), max));
    size_t taken = 0;
    for (; taken < text.size(); ++taken) {
        const unsigned char c = static_cast<unsigned char>(text[taken]);
        // Five bytes fit the longest form, "\xHH" and its terminator; a plain byte is copied alone
        // and a backslash doubled.
        char escape[5] = {static_cast<char>(c), '\0'};
        if (c == '\\') {
            escape[1] = '\\';
            escape[2] = '\0';
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escape, sizeof escape, "\\x%02x", c);
        }
        const size_t length = strlen(escape);
        // A whole escape is left out rather than cut: for "ab\n" with max 5, "ab" takes 2 and
        // "\x0a" would make 6, so the result is "ab" with *shown 2.
        if (out.size() + length > max) break;
        out.append(escape, length);
    }
    if (shown) *shown = taken;
    return out;
}

size_t read_line(FILE* fp, char* buf, size_t size)
{
    size_t n = 0;
    int c;
    // n + 1 < size keeps one byte for the terminator, so size 1 reads nothing and returns 0.
    while (n + 1 < size && (c = getc_unlocked(fp)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n;
}

int file_mode_of(FILE* fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return static_cast<int>(st.st_mode & 07777);
}

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string replacement_temp_path(const std::string& path, unsigned serial)
{
    return path + "~" + std::to_string(getpid()) + "." + std::to_string(serial);
}

} // namespace

bool is_replacement_temp_name(std::string_view entry, std::string_view file_name)
{
    // For "a.ini", "a.ini~12.3" matches, but "a.ini~12" (no dot) and "a.ini~12." (no digits after
    // the dot) do not.
    if (file_name.empty() || entry.size() <= file_name.size() + 1 || entry.substr(0, file_name.size()) != file_name ||
        entry[file_name.size()] != '~')
        return false;
    const std::string_view numbers = entry.substr(file_name.size() + 1);
    const size_t dot = numbers.find('.');
    return dot != std::string_view::npos && all_digits(numbers.substr(0, dot)) && all_digits(numbers.substr(dot + 1));
}

FileReplacement::~FileReplacement()
{
    if (fp_) fclose(fp_);
    if (fp_ || aside_) unlink(temp_.c_str());
}

FILE* FileReplacement::open(int mode)
{
    // One temporary file per object; a second open while one is open or aside returns null.
    if (fp_ || aside_) return nullptr;
    // Unique per process and call: two writers (or a stale file left by a
    // crash) never share a temporary file.
    static std::atomic<unsigned> serial{0};
    // Each EEXIST tries the next serial from the counter shared by every object, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = replacement_temp_path(path_, serial++);
        // O_EXCL never reuses an existing file; a mode given through fchmod sets exact bits, and
        // -1 keeps 0666 less the umask.
        int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        if ((mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) || !(fp_ = fdopen(fd, "wb"))) {
            close(fd);
            unlink(temp_.c_str());
            return nullptr;
        }
        return fp_;
    }
    return nullptr;
}

int FileReplacement::sync_and_close()
{
    if (!fp_) return -1;
    // ferror catches an earlier short fwrite; fclose runs even after a failure, and a failing
    // fclose also fails the write.
    bool written = fflush(fp_) == 0 && !ferror(fp_) && fsync(fileno(fp_)) == 0;
    written = fclose(fp_) == 0 && written;
    fp_ = nullptr;
    if (!written) {
        unlink(temp_.c_str());
        return -1;
    }
    aside_ = true;
    return 0;
}

int FileReplacement::commit() { return sync_and_close() == 0 ? put_in_place() : -1; }

int FileReplacement::write_aside(int mode, std::string_view text)
{
    FILE* out = open(mode);
    if (!out) return -1;
    fwrite(text.data(), 1, text.size(), out); // a short write leaves the stream's error set
    return sync_and_close();
}

int FileReplacement::put_in_place()
{
    // aside_ is cleared only after a rename succeeds, so the destructor leaves the new file alone.
    if (!aside_ || rename(temp_.c_str(), path_.c_str()) != 0) return -1;
    aside_ = false;
    return 0;
}

bool read_rest(FILE* fp, std::string* text)
{
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text->append(buf, n);
    return !ferror(fp);
}

int read_file_text(const char* path, const char* open_mode, FileText* file)
{
    file->text.reset();
    file->mode = -1;
    FILE* fp = fopen(path, open_mode);
    if (!fp) return errno == ENOENT ? 0 : -1;
    std::string text;
    const bool read = read_rest(fp, &text);
    const int mode = file_mode_of(fp);
    // errno is saved before fclose, which may overwrite it.
    const int read_error = errno;
    fclose(fp);
    if (!read) {
        errno = read_error;
        return -1;
    }
    file->text = std::move(text);
    file->mode = mode;
    return 0;
}

TextReader::TextReader(const std::string& text)
    // Opened for reading only: the text is never written through it.
    : fp_(fmemopen(const_cast<char*>(text.data()), text.size(), "r"))
{
}

TextReader::~TextReader()
{
    if (fp_) fclose(fp_);
}

PathParts split_path(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // "/etc" splits into "/" and "etc", "a/b" into "a" and "b".
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int sync_folder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = fsync(fd);
    close(fd);
    return rc == 0 ? 0 : -1;
}

int copy_file_replacing(const char* from, const char* to) { return copy_regular_file(from, to, UINT64_MAX); }
