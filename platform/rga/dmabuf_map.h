#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// CPU view of a dma-buf descriptor. On this PC every such descriptor is a
// memfd (display buffers, decoder and capture buffers), so it is mapped
// directly. Mappings are kept per file, so a buffer blitted every frame is
// mapped once; a mapping lives while the cache or a caller holds it.
struct DmaBufMapping {
    uint8_t* data = nullptr;
    size_t size = 0;
    ~DmaBufMapping();
};

// Null when the descriptor cannot be mapped.
std::shared_ptr<const DmaBufMapping> dmabuf_map(int fd);
