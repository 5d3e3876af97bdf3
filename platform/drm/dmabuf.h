#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// A buffer shared between devices by its descriptor, as a dma-buf is on the
// board (display buffers, decoder pictures, encoder input). On this PC it is
// a memfd that its maker maps once; whoever is handed the descriptor (the
// 2D engine, the display) finds that mapping through it instead of mapping
// the file again, and holds it while it draws.
struct DmaBuf {
    int fd = -1;
    uint8_t* data = nullptr;
    size_t size = 0;
    dev_t file_dev = 0; // the file behind fd: names the buffer in any descriptor of it
    ino_t file_ino = 0;

    DmaBuf() = default;
    DmaBuf(const DmaBuf&) = delete;
    DmaBuf& operator=(const DmaBuf&) = delete;
    ~DmaBuf();

    // A new zeroed buffer of `bytes`; null with errno set on failure.
    static std::shared_ptr<DmaBuf> create(size_t bytes, const char* name = "dmabuf");
    // The buffer behind a descriptor: the one this process made or mapped
    // already, else the file mapped now (a dup of fd is kept). Null when it
    // cannot be mapped.
    static std::shared_ptr<DmaBuf> adopt(int fd);
    // Only a buffer this process made or mapped already; null otherwise.
    static std::shared_ptr<DmaBuf> find(int fd);
};
