/*
 * Builds and emits each log line. The constructor writes the time, zone, thread id and level
 * header into the stream, callers stream the message, and the destructor appends the file:line tag
 * and hands the whole line to the current output function. The output function and the time zone
 * are process-wide and can be replaced while other threads log.
 */
#include "log/Logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/CurrentThread.h"

std::atomic<int> g_logLevel{Logger::INFO};

namespace {

// Indexed by level; padded names keep the columns aligned.
const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

// The time zone is set once at start-up, before other threads log; the lock
// keeps a late change from tearing the name.
std::mutex g_zone_lock;
TimeZone g_zone;

void write_stdout(const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, len);
        // Partial writes are resumed; an error or zero-byte write gives up on the rest of the
        // line.
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Atomic, so setOutput may swap it while other threads are writing lines.
std::atomic<Logger::OutputFunc> g_output{write_stdout};

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

void Logger::setTimeZone(const TimeZone& tz)
{
    std::lock_guard<std::mutex> guard(g_zone_lock);
    g_zone = tz;
}

// Null puts standard output back.
void Logger::setOutput(OutputFunc out) { g_output.store(out ? out : write_stdout); }

Logger::Logger(const char* file, int line, LogLevel level, const char* func)
    : file_(base_name(file)), line_(line), level_(level), func_(func)
{
    Timestamp now = Timestamp::now();
    time_t seconds = now.secondsSinceEpoch();
    // Microseconds within the current second, 0..999999.
    int micros = static_cast<int>(now.microSecondsSinceEpoch() % Timestamp::kMicroSecondsPerSecond);
    struct tm tm_time;
    char zone_name[16] = "UTC";
    {
        std::lock_guard<std::mutex> guard(g_zone_lock);
        if (g_zone.valid()) {
            tm_time = g_zone.toLocalTime(seconds);
            // The zone name is copied under the lock into 16 bytes, cut if longer.
            snprintf(zone_name, sizeof(zone_name), "%s", g_zone.name().c_str());
        } else {
            gmtime_r(&seconds, &tm_time);
        }
    }
    char head[96];
    int n = snprintf(head, sizeof(head), "%04d%02d%02d %02d:%02d:%02d.%06d %s %d %s ", tm_time.tm_year + 1900,
                     tm_time.tm_mon + 1, tm_time.tm_mday, tm_time.tm_hour, tm_time.tm_min, tm_time.tm_sec, micros,
                     zone_name, CurrentThread::tid(), kLevelNames[level_ < 0 || level_ > FATAL ? INFO : level_]);
    stream_.append(head, static_cast<size_t>(n));
}

Logger::~Logger()
{
    // The tag goes at the end so that it is never lost to a long message.
    char tail[160];
    int n = snprintf(tail, sizeof(tail), " - %s:%d %s\n", file_, line_, func_ ? func_ : "");
    std::string_view body = stream_.text();
    size_t tail_len = static_cast<size_t>(n) < sizeof(tail) ? static_cast<size_t>(n) : sizeof(tail) - 1;
    // The body is at most kCapacity bytes and the tail fits in its own size, so the line always
    // fits in this buffer.
    char line[LogStream::kCapacity + sizeof(tail)];
    memcpy(line, body.data(), body.size());
    memcpy(line + body.size(), tail, tail_len);
    // The output gets the line as a pointer and a length, with no terminator.
    g_output.load()(line, body.size() + tail_len);
}
