#pragma once

// The hostile peer (tools/net_storm) and the test sender run inside a box's
// network namespace, and what the box's process shows meanwhile.

#include <cstdio>
#include <string>
#include <utility>

#include "../msgsrv/sender_peer.h"
#include "net_storm_peer.h"
#include "unit/msgsrv/sender_frames.h"

namespace e2e {

using sender::to_hex;

// What "ping:S" of the test sender printed: {median, max} in ms, or {-1, -1}.
inline std::pair<double, double> ping_times(const std::string& out)
{
    size_t at = out.find("ping n=");
    double median = -1, max = -1;
    if (at != std::string::npos) sscanf(out.c_str() + at, "ping n=%*d median_ms=%lf max_ms=%lf", &median, &max);
    return {median, max};
}

} // namespace e2e
