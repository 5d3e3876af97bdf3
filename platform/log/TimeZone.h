#pragma once

#include <ctime>
#include <string>

// A fixed-offset time zone, enough for the box's one zone ("CST", UTC+8).
class TimeZone {
public:
    TimeZone() = default;
    TimeZone(int east_of_utc_seconds, const char* name) : offset_(east_of_utc_seconds), name_(name ? name : "") {}

    bool valid() const { return !name_.empty(); }
    int offset() const { return offset_; }
    const std::string& name() const { return name_; }

    // Broken-down local time of a UTC second count.
    struct tm toLocalTime(time_t seconds_since_epoch) const;

private:
    int offset_ = 0;
    std::string name_;
};
