// The test sender against a box of the test's own on the loopback: its media
// follows what the box's replies settled, also when the capability's reply
// comes well after the greeting's.

#include <gtest/gtest.h>
#include <poll.h>

#include "common/loopback_peer.h"
#include "common/program.h"
#include "common/temp_dir.h"

namespace {

std::string be32(uint32_t value)
{
    const uint32_t be = htonl(value);
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

bool readable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

} // namespace

// The greeting's reply names the media port and no FEC; the capability's
// reply, half a second later, settles on FEC for video and audio. Nothing
// is sent before it, and the video then comes as FEC slices (magic FE C0,
// kind 2 for video).
TEST(MsgSender, VideoWaitsForTheCapabilityReply)
{
    TempDir dir;
    // One IDR slice of H.264, enough for one frame.
    const std::string video = dir.write("clip.h264", std::string("\0\0\0\1\x65\x88\x84", 7) + std::string(300, 'v'));

    const int listener = loopback::listen_tcp();
    ASSERT_GE(listener, 0);
    const int media = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in media_addr = loopback::address(0);
    ASSERT_EQ(bind(media, reinterpret_cast<sockaddr*>(&media_addr), sizeof media_addr), 0);
    const int media_port = loopback::local_port(media);

    Program sender({MSG_SENDER, "--port", std::to_string(loopback::local_port(listener)), "--fps", "10", "--video",
                    video, "hello", "video"});
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(readable(listener, 10000)) << sender.err();
    const int box = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(box, 0);
    loopback::set_timeouts(box, 10);

    // Greeting (56 bytes), capability (16) and sender information (73) in one frame.
    const std::string hello = loopback::read_exact(box, 4 + 145);
    ASSERT_EQ(hello.size(), 4u + 145u);
    EXPECT_EQ(static_cast<uint8_t>(hello[4]), 0x99);

    ASSERT_TRUE(loopback::write_all(box, loopback::frame("\x99" + std::string(3, '\0') + be32(media_port) + be32(12))));
    EXPECT_FALSE(readable(media, 500)) << "media sent before the capability was answered";
    const std::string capability = "\x98" + std::string(3, '\0') + std::string("\x03\0\0\0\x01\x02", 6) +
                                   std::string(6, '\0');
    ASSERT_TRUE(loopback::write_all(box, loopback::frame(capability)));

    ASSERT_TRUE(readable(media, 10000)) << sender.out() << sender.err();
    char datagram[2048];
    const ssize_t n = recv(media, datagram, sizeof datagram, 0);
    ASSERT_GE(n, 3);
    EXPECT_EQ(std::string(datagram, 3), std::string("\xFE\xC0\x02", 3)) << sender.out() << sender.err();

    close(box);
    close(media);
    close(listener);
}
