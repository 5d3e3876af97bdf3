// Fuzz target: the report-descriptor printer on any bytes (its lines go to
// standard output: scripts/fuzz closes it). Every item is read within the
// buffer.
#include <cstdint>
#include <cstdio>

#include "miracast/hid_report_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ri_Parse(data, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    return 0;
}
