#pragma once

#include <memory>

#include "drm/dmabuf.h"

// CPU view of a dma-buf descriptor, held while a blit reads or writes it.
// Buffers made in this process (display buffers, decoder and capture
// pictures) are mapped once by their maker for their whole life and found
// here by descriptor; a descriptor from elsewhere is mapped here, and the
// last few of those are kept. Null when the descriptor cannot be mapped.
std::shared_ptr<const DmaBuf> dmabuf_map(int fd);
