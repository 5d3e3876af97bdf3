#pragma once

// The sender's end of the box's control connection: the messages a casting
// sender sends, written from the protocol's tables, and the box's messages
// as they arrive, one frame at a time.

#include <cstdint>
#include <string>

namespace msg_sender {

struct SenderConfig {
    std::string name = "android-msg_sender";
    std::string code;  // connection code the user typed (up to 6 characters)
    int32_t width = 1920;
    int32_t height = 1080;
    bool fec = false;  // the greeting asks for FEC-protected media
    uint8_t cap_fec = 3, cap_protocol = 3, cap_dimension = 7; // capability offered
};

// Sub-messages (type byte first).
std::string greeting_msg(bool fec);
std::string capability_msg(const SenderConfig& config);
std::string info_msg(const SenderConfig& config);
// A body in its frame.
std::string frame(const std::string& body);
// "00 00 00 01 66" (spaces allowed) into bytes; false on a stray character.
bool parse_hex(const std::string& text, std::string* out);
std::string to_hex(const std::string& bytes);
// What a box message means, for people ("greeting reply port=40000 fec").
std::string describe(const std::string& frame);

class SenderLink {
public:
    SenderLink() = default;
    ~SenderLink();
    SenderLink(const SenderLink&) = delete;
    SenderLink& operator=(const SenderLink&) = delete;

    // false (with `error` set) when the box cannot be reached; from
    // `local_ip` when given.
    bool connect(const std::string& host, int port, std::string* error, const std::string& local_ip = "");
    void close();
    bool is_open() const { return fd_ >= 0; }
    bool send(const std::string& bytes);

    enum class Read { kFrame, kTimeout, kClosed };
    // The next whole frame from the box, waiting up to timeout_ms.
    Read read_frame(int timeout_ms, std::string* frame);

private:
    int fd_ = -1;
    std::string pending_;
};

} // namespace msg_sender
