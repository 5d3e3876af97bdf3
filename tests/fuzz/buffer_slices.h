#pragma once

// Feeds a fuzz input into a connection's input buffer slice by slice, as
// reads would bring it, letting a reader take what it can after each.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "evpp/buffer.h"

// `take` runs after each slice; returning false stops the feeding (the
// reader closed the connection).
template <typename Take>
void feed_in_slices(const uint8_t* data, size_t size, size_t slice, evpp::Buffer& buffer, Take take)
{
    for (size_t at = 0; at < size; at += slice) {
        buffer.Append(data + at, size - at < slice ? size - at : slice);
        if (!take()) return;
    }
}

// The input's first byte picks a slice size (1 to 64), the rest is read
// whole and in slices of that size by `read(data, size, slice)`, which
// describes what it found as text: the two readings must agree.
template <typename Read>
void check_whole_and_sliced(const uint8_t* data, size_t size, Read read)
{
    if (size == 0) return;
    const size_t slice = 1 + data[0] % 64;
    ++data;
    --size;
    if (std::string(read(data, size, size ? size : 1)) != std::string(read(data, size, slice))) abort();
}
