#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace evpp {

// A byte queue: bytes are appended at the back and read from the front.
// The message callback sees a connection's input here as it grows; the
// program takes whole messages off the front and leaves the rest.
// Integers are read and written in network (big-endian) order.
class Buffer {
public:
    explicit Buffer(size_t initial_size = 2048);

    // Readable bytes.
    size_t length() const { return write_index_ - read_index_; }
    size_t size() const { return length(); }
    bool empty() const { return length() == 0; }
    const char* data() const { return begin() + read_index_; }

    void Append(const void* data, size_t len);
    void Append(std::string_view text) { Append(text.data(), text.size()); }
    void AppendInt32(int32_t x);
    void AppendInt16(int16_t x);
    void AppendInt8(int8_t x) { Append(&x, 1); }

    // Peeking needs that many readable bytes; with fewer it returns 0.
    int32_t PeekInt32() const;
    int16_t PeekInt16() const;
    int8_t PeekInt8() const;
    int32_t ReadInt32();
    int16_t ReadInt16();
    int8_t ReadInt8();

    // Drops up to n bytes from the front.
    void Retrieve(size_t n);
    void Skip(size_t n) { Retrieve(n); }
    void RetrieveAll() { read_index_ = write_index_ = 0; }
    void Reset() { RetrieveAll(); }

    // Takes up to n bytes (or all) off the front as a string.
    std::string NextString(size_t n);
    std::string NextAllString() { return NextString(length()); }
    // A copy of the readable bytes, left in place.
    std::string ToString() const { return std::string(data(), length()); }

    // Reads what the descriptor has into the buffer (one read of up to the
    // free space plus 64 KiB). Returns the count, 0 at end of stream, or -1
    // with *saved_errno set.
    ssize_t ReadFromFD(int fd, int* saved_errno);

private:
    char* begin() { return storage_.data(); }
    const char* begin() const { return storage_.data(); }
    size_t writable() const { return storage_.size() - write_index_; }
    void EnsureWritable(size_t len);

    std::vector<char> storage_;
    size_t read_index_ = 0;
    size_t write_index_ = 0;
};

} // namespace evpp
