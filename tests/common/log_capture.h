#pragma once

// Takes the box's log lines for as long as the object lives, at the given
// level, and gives them back as one text. One at a time per process.

#include <mutex>
#include <string>

#include "log/Logging.h"

class LogCapture {
public:
    explicit LogCapture(int level = Logger::DEBUG) : old_level_(Logger::logLevel())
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
    int old_level_;
};
