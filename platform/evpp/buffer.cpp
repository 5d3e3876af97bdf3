/*
 * A growable byte queue kept in one vector with a read index and a write index. Appends go after
 * the write index; reads and Retrieve move the read index. When the back runs out of room,
 * EnsureWritable either slides the unread bytes to the front or makes the vector larger. Integers
 * are converted with htonl/htons on the way in and ntohl/ntohs on the way out.
 */
#include "evpp/buffer.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace evpp {

Buffer::Buffer(size_t initial_size) : storage_(initial_size) {}

void Buffer::EnsureWritable(size_t len)
{
    if (writable() >= len) return;
    size_t readable = length();
    // For example: storage 2048, read at 1500, write at 2000, and 600 needed. Only 48 bytes are
    // free at the back, but 1548 are free counting the reclaimed front, so 500 bytes move to
    // offset 0.
    if (read_index_ + writable() >= len) {
        // Enough room once the read bytes at the front are reclaimed.
        std::memmove(begin(), data(), readable);
    } else {
        // At least doubling keeps repeated appends from copying the whole queue each time.
        std::vector<char> grown(std::max(storage_.size() * 2, readable + len));
        std::memcpy(grown.data(), data(), readable);
        storage_.swap(grown);
    }
    read_index_ = 0;
    write_index_ = readable;
}

void Buffer::Append(const void* src, size_t len)
{
    if (len == 0) return;
    EnsureWritable(len);
    std::memcpy(begin() + write_index_, src, len);
    write_index_ += len;
}

void Buffer::AppendInt32(int32_t x)
{
    uint32_t be = htonl(static_cast<uint32_t>(x));
    Append(&be, sizeof be);
}

void Buffer::AppendInt16(int16_t x)
{
    uint16_t be = htons(static_cast<uint16_t>(x));
    Append(&be, sizeof be);
}

int32_t Buffer::PeekInt32() const
{
    if (length() < sizeof(uint32_t)) return 0;
    uint32_t be;
    std::memcpy(&be, data(), sizeof be);
    return static_cast<int32_t>(ntohl(be));
}

int16_t Buffer::PeekInt16() const
{
    if (length() < sizeof(uint16_t)) return 0;
    uint16_t be;
    std::memcpy(&be, data(), sizeof be);
    return static_cast<int16_t>(ntohs(be));
}

int8_t Buffer::PeekInt8() const
{
    if (empty()) return 0;
    return static_cast<int8_t>(*data());
}

int32_t Buffer::ReadInt32()
{
    int32_t x = PeekInt32();
    // With fewer than 4 readable bytes, Peek gives 0 and Retrieve still drops what is there.
    Retrieve(sizeof x);
    return x;
}

int16_t Buffer::ReadInt16()
{
    int16_t x = PeekInt16();
    Retrieve(sizeof x);
    return x;
}

int8_t Buffer::ReadInt8()
{
    int8_t x = PeekInt8();
    Retrieve(sizeof x);
    return x;
}

void Buffer::Retrieve(size_t n)
{
    // Emptying also rewinds both indexes to 0, so the whole vector is writable again without
    // moving bytes.
    if (n >= length()) {
        RetrieveAll();
        return;
    }
    read_index_ += n;
}

std::string Buffer::NextString(size_t n)
{
    n = std::min(n, length());
    std::string out(data(), n);
    Retrieve(n);
    return out;
}

ssize_t Buffer::ReadFromFD(int fd, int* saved_errno)
{
    // Read straight into the free space; what does not fit lands in a stack
    // area and is appended, so one call takes up to 64 KiB more than is free.
    char extra[65536];
    struct iovec vec[2];
    const size_t free_space = writable();
    vec[0].iov_base = begin() + write_index_;
    vec[0].iov_len = free_space;
    vec[1].iov_base = extra;
    vec[1].iov_len = sizeof extra;
    ssize_t n = ::readv(fd, vec, 2);
    if (n < 0) {
        *saved_errno = errno;
        return -1;
    }
    if (static_cast<size_t>(n) <= free_space) {
        write_index_ += static_cast<size_t>(n);
    } else {
        // vec[0] was filled to the end of storage, so the overflow is appended right after it and
        // may grow the vector.
        write_index_ = storage_.size();
        Append(extra, static_cast<size_t>(n) - free_space);
    }
    return n;
}

} // namespace evpp
