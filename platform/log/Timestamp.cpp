/*
 * Reads the wall clock as microseconds since the Unix epoch.
 */
#include "log/Timestamp.h"

#include <sys/time.h>

Timestamp Timestamp::now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return Timestamp(static_cast<int64_t>(tv.tv_sec) * kMicroSecondsPerSecond + tv.tv_usec);
}
