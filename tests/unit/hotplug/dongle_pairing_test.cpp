// Pairing a casting dongle over a datagram socket pair standing in for its
// hidraw device: the bytes of both messages, the frequency table, refusals,
// a dongle that never answers, and what reaches the log.
#include "hotplug/dongle_pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/child_process.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "fake_dongle.h"

namespace {

// The request, written out: magic, 0x03, length 16, 00 01, zeros, command 0x10.
Bytes expected_request()
{
    // Every message the box writes is 4096 bytes, so the expected request is the 16-byte header
    // followed by 4080 zeros.
    Bytes msg(4096, 0);
    const uint8_t head[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0x10};
    std::copy(head, head + 16, msg.begin());
    return msg;
}

// Network data with length 117 (0x75) and command 0x12; each text field
// zero-padded at its offset.
Bytes expected_network_data(const std::string& ip, const std::string& ssid, const std::string& pass,
                            const std::string& freq)
{
    Bytes msg(4096, 0);
    // The length 0x75 is 117, the end of the last field: address at 16 (16 bytes), name at 32
    // (32), passphrase at 64 (16), zeros at 80 (16), frequency at 96 (21), and 96 + 21 = 117.
    const uint8_t head[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x00, 0x00, 0x00, 0x75, 0x00, 0x01, 0, 0, 0, 0, 0x12};
    std::copy(head, head + 16, msg.begin());
    // Texts are copied uncut, so callers must pass texts that fit their fields; a longer one would
    // run into the next field.
    std::copy(ip.begin(), ip.end(), msg.begin() + 16);
    std::copy(ssid.begin(), ssid.end(), msg.begin() + 32);
    std::copy(pass.begin(), pass.end(), msg.begin() + 64);
    std::copy(freq.begin(), freq.end(), msg.begin() + 96);
    return msg;
}

// Returns the raw bytes, zeros included, so a comparison also checks the padding; at + size must
// stay within the message.
std::string field(const Bytes& msg, size_t at, size_t size)
{
    return std::string(msg.begin() + at, msg.begin() + at + size);
}

// Each test gets a fresh temporary root with BOX_ROOT pointing at it, so the hostapd.conf written
// by hostapd() is the one the pairing sees.
class DonglePairing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.made()); }

    // The values go into the file unquoted and unescaped, so quotes, ';' and '#' reach it exactly
    // as given.
    void hostapd(const std::string& ssid, const std::string& pass, const std::string& channel)
    {
        root_.write("params/conf/etc/hostapd.conf", "interface=wlan0\nssid=" + ssid + "\nchannel=" + channel +
                                                        "\nwpa=2\nwpa_passphrase=" + pass + "\n");
    }

    TempDir root_;
    // Declared after root_, so root_.path() is ready when this member is built.
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
};

TEST_F(DonglePairing, AcceptedRequestAndNetworkDataPairByteForByte)
{
    hostapd("Box_0A1B2C", "12345678", "149");
    // wlan0 with the access point's address, in a network namespace of its own.
    ChildRun run = run_in_child(
        [] {
            FakeDongle dongle({dongle_reply(0x11), dongle_reply(0x13)});
            if (!dongle.ok()) return std::string("no socket pair");
            // Only text comes back from the child, so the result and each message are joined as
            // "result;message;message;". Zeros and ';' inside the messages are harmless because
            // the whole string is compared.
            int result = do_hid_pairing(dongle.device());
            std::vector<Bytes> got = dongle.received();
            std::string text = std::to_string(result) + ";";
            for (const Bytes& msg : got) text += std::string(msg.begin(), msg.end()) + ";";
            return text;
        },
        "ip link add wlan0 type veth peer name wlan0p && ip address add 192.168.118.1/24 dev wlan0 && "
        "ip link set wlan0 up && ip link set wlan0p up");
    // A child that cannot get a network namespace reports skipped rather than failing.
    if (run.skipped) GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(run.ok) << run.output;
    const Bytes request = expected_request();
    // The address is the one given to wlan0 above, and channel 149 maps to 5745.
    const Bytes data = expected_network_data("192.168.118.1", "Box_0A1B2C", "12345678", "5745");
    std::string expected = "0;" + std::string(request.begin(), request.end()) + ";" +
                           std::string(data.begin(), data.end()) + ";";
    // A mismatch is reported with a short message instead of printing two 4096-byte messages.
    EXPECT_TRUE(run.output == expected) << "the messages differ";
}

TEST_F(DonglePairing, FrequencyFieldFollowsTheChannelTable)
{
    struct Case {
        const char* channel;
        std::string freq;
    } cases[] = {
        {"36", "5180"}, {"40", "5200"}, {"44", "5220"}, {"48", "5240"}, {"149", "5745"}, {"153", "5765"},
        {"157", "5785"}, {"161", "5805"}, {"165", "5825"},
        // Not a 5 GHz entry: the field stays zero and the data still goes out.
        {"6", ""}, {"52", ""}, {"", ""}, {"abc", ""}, {"99999999999999999999", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        hostapd("Box", "12345678", c.channel);
        FakeDongle dongle({dongle_reply(0x11), dongle_reply(0x13)});
        ASSERT_TRUE(dongle.ok());
        EXPECT_EQ(do_hid_pairing(dongle.device()), 0);
        std::vector<Bytes> got = dongle.received();
        ASSERT_EQ(got.size(), 2u);
        // The field is 21 bytes: for channel 36, "5180" followed by 17 zeros; for channels not in
        // the table, all 21 bytes are zero.
        EXPECT_EQ(field(got[1], 96, 21), c.freq + std::string(21 - c.freq.size(), '\0'));
    }
}

TEST_F(DonglePairing, TextFieldsAreSentAsHostapdHasThem)
{
    struct Case {
        const char* what;
        std::string ssid, pass;
        std::string ssid_field, pass_field; // 32 and 16 bytes
    } cases[] = {
        {"quotes, ';' and '#' intact", "Room \"A\";#1", "a;b#c\"d'e", std::string("Room \"A\";#1") + std::string(21, '\0'),
         std::string("a;b#c\"d'e") + std::string(7, '\0')},
        {"a 32-byte name fills its field", std::string(32, 'S'), "0123456789abcdef", std::string(32, 'S'),
         "0123456789abcdef"},
        {"longer texts are cut", std::string(40, 'S'), "0123456789abcdefGHIJ", std::string(32, 'S'), "0123456789abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostapd(c.ssid, c.pass, "36");
        FakeDongle dongle({dongle_reply(0x11), dongle_reply(0x13)});
        ASSERT_TRUE(dongle.ok());
        LogCapture log;
        EXPECT_EQ(do_hid_pairing(dongle.device()), 0);
        std::vector<Bytes> got = dongle.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(field(got[1], 32, 32), c.ssid_field);
        EXPECT_EQ(field(got[1], 64, 16), c.pass_field);
        EXPECT_EQ(field(got[1], 80, 16), std::string(16, '\0'));
        // Not even the first eight characters of the passphrase may reach the log.
        EXPECT_EQ(log.str().find(c.pass.substr(0, 8)), std::string::npos) << "the passphrase is in the log";
        // This notice appears only when the passphrase is longer than the 16 bytes sent.
        EXPECT_EQ(log.contains("the dongle is sent its first 16"), c.pass.size() > 16) << log.str();
    }
}

TEST_F(DonglePairing, WrongRepliesFailThePairing)
{
    hostapd("Box", "12345678", "36");
    struct Case {
        const char* what;
        std::vector<Bytes> script;
        // The count is 2 when the request was accepted. When the first reply is refused, the
        // network data is never written, so the count is 1.
        size_t messages; // the box wrote
    } cases[] = {
        {"the network data answered with 0x11", {dongle_reply(0x11), dongle_reply(0x11)}, 2},
        {"the request answered with 0x13", {dongle_reply(0x13)}, 1},
        {"a reply with another version byte", {[] { Bytes r = dongle_reply(0x11); r[4] = 0x02; return r; }()}, 1},
        {"a reply without the magic bytes", {Bytes(100, 0x11)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDongle dongle(c.script);
        ASSERT_TRUE(dongle.ok());
        EXPECT_EQ(do_hid_pairing(dongle.device()), -1);
        EXPECT_EQ(dongle.received().size(), c.messages);
    }
}

TEST_F(DonglePairing, ShortReportWhileWaitingForTheAcceptanceIsAReadError)
{
    hostapd("Box", "12345678", "36");
    // The request is accepted, then an 8-byte report arrives instead of the acceptance of the
    // network data.
    FakeDongle dongle({dongle_reply(0x11), Bytes(8, 0x01)});
    ASSERT_TRUE(dongle.ok());
    LogCapture log;
    EXPECT_EQ(do_hid_pairing(dongle.device()), -1);
    EXPECT_TRUE(log.contains(" read error")) << log.str();
}

TEST_F(DonglePairing, DongleThatNeverAnswersGivesUpAfterTwelveReads)
{
    hostapd("Box", "12345678", "36");
    FakeDongle dongle({});
    ASSERT_TRUE(dongle.ok());
    LogCapture log;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(do_hid_pairing(dongle.device()), -1);
    // Eight reads, then four more, each waiting its second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(11900));
    EXPECT_TRUE(log.contains(" HID_Read err time reach,quit!!!")) << log.str();
    // With no answer to the request, the network data is never written.
    EXPECT_EQ(dongle.received().size(), 1u);
}

TEST_F(DonglePairing, RequestThatCannotBeWrittenIsTriedEightTimes)
{
    // Writes to a descriptor opened read-only fail, so each attempt is logged.
    int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    LogCapture log;
    EXPECT_EQ(do_hid_pairing(read_only), -1);
    close(read_only);
    size_t writes = 0;
    // Each search starts one byte past the last match, so every occurrence is counted exactly
    // once.
    for (size_t at = log.str().find(" HID_Write err..."); at != std::string::npos;
         at = log.str().find(" HID_Write err...", at + 1))
        ++writes;
    EXPECT_EQ(writes, 8u);
    EXPECT_TRUE(log.contains("pair failed!!!!!!!"));
    // A negative descriptor is refused as well.
    EXPECT_EQ(do_hid_pairing(-1), -1);
}

} // namespace
