#include "startup/library_log_routes.h"

#include <alsa/asoundlib.h>
#include <event2/event.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "library_log.h"

namespace {

LogFormatSites g_ffmpeg_sites("ffmpeg");
LogFormatSites g_alsa_sites("alsa");
LogFormatSites g_libevent_sites("libevent");

Logger::LogLevel ffmpeg_level(int level)
{
    if (level <= AV_LOG_ERROR) return Logger::ERROR;
    if (level <= AV_LOG_WARNING) return Logger::WARN;
    if (level <= AV_LOG_INFO) return Logger::INFO;
    return Logger::DEBUG;
}

// FFmpeg's own filter stays: a message above the level the box sets for it
// (av_log_set_level) is not written.
void ffmpeg_log(void* object, int level, const char* format, va_list args)
{
    if (level > av_log_get_level() || !format) return;
    // The "[h264 @ 0x...] " of the object the message is about, as FFmpeg
    // writes it.
    char line[kLibraryLineMax];
    int print_prefix = 1;
    const int n = av_log_format_line2(object, level, format, args, line, sizeof line, &print_prefix);
    if (n < 0) return;
    library_log_line(g_ffmpeg_sites, LogFormatSites::format_key(format), ffmpeg_level(level), "av_log", "",
                     std::string_view(line, strnlen(line, sizeof line)));
}

// As ALSA's own handler words it: "ALSA lib file:line:(function) message".
void alsa_log(const char* file, int line, const char* function, int err, const char* format, ...)
{
    if (!format) return;
    char message[kLibraryLineMax];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) return;
    char text[kLibraryLineMax + 256];
    snprintf(text, sizeof text, "%s:%i:(%s) %s%s%s", file ? file : "", line, function ? function : "", message,
             err ? ": " : "", err ? snd_strerror(err) : "");
    library_log_line(g_alsa_sites, LogFormatSites::format_key(format), Logger::ERROR, "snd_lib_error", "ALSA lib ",
                     text);
}

// libevent hands over finished text only: a message is known by its shape.
void libevent_log(int severity, const char* message)
{
    if (!message) return;
    Logger::LogLevel level = severity >= EVENT_LOG_ERR    ? Logger::ERROR
                             : severity == EVENT_LOG_WARN ? Logger::WARN
                             : severity == EVENT_LOG_MSG  ? Logger::INFO
                                                          : Logger::DEBUG;
    library_log_line(g_libevent_sites, LogFormatSites::text_key(message), level, "event_log", "libevent: ", message);
}

} // namespace

void route_library_logs()
{
    av_log_set_callback(ffmpeg_log);
    snd_lib_error_set_handler(alsa_log);
    event_set_log_callback(libevent_log);
}
