#pragma once

// Takes the box's log lines for as long as the object lives, at the given
// level, and gives them back as one text. One at a time per process.
//
// With kEveryLine, the lines the calling thread writes meanwhile are all
// written, whatever their places in the code wrote before (LogSite.h): a
// test that reads what one call logs does not depend on the tests the
// same program ran before it.

#include <mutex>
#include <string>

#include "log/Logging.h"

class LogCapture {
public:
    enum Admission { kAtTheirPace, kEveryLine };
    explicit LogCapture(int level = Logger::DEBUG, Admission admission = kAtTheirPace)
        : old_level_(Logger::logLevel()), cause_(admission == kEveryLine ? &every_line_ : LogCauseScope::current())
    {
        std::lock_guard<std::mutex> guard(lock());
        text().clear();
        Logger::setLogLevel(level);
        Logger::setOutput(append);
    }
    ~LogCapture()
    {
        Logger::setOutput(nullptr);
        Logger::setLogLevel(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string str() const
    {
        std::lock_guard<std::mutex> guard(lock());
        return text();
    }
    bool contains(const std::string& part) const { return str().find(part) != std::string::npos; }
    // What the lines say, without their time, thread, level and tag: one
    // line each, as a console would have shown them.
    std::string messages() const
    {
        std::string out;
        const std::string text = str();
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            // "date time zone thread LEVEL message - file:line function"
            size_t from = at;
            for (int field = 0; field < 4 && from < end; ++field) from = text.find(' ', from) + 1;
            from += 6; // the level, five wide, and a blank
            const size_t tag = text.rfind(" - ", end);
            if (from > end || tag == std::string::npos || tag < from) continue;
            out.append(text, from, tag - from).push_back('\n');
        }
        return out;
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static void append(const char* line, size_t len)
    {
        std::lock_guard<std::mutex> guard(lock());
        text().append(line, len);
    }
    struct EveryLine : LogShare {
        bool take_line(int) override { return true; }
    };

    int old_level_;
    EveryLine every_line_;
    LogCauseScope cause_;
};
