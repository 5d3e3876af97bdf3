/*
 * Local time is the UTC count shifted by the fixed offset, then broken down as UTC.
 */
#include "log/TimeZone.h"

struct tm TimeZone::toLocalTime(time_t seconds_since_epoch) const
{
    time_t local = seconds_since_epoch + offset_;
    struct tm out;
    gmtime_r(&local, &out);
    return out;
}
