// The home screen's information lines, as the product shows them and as
// they are logged.
#include "ui/osd_lines.h"

#include <gtest/gtest.h>

namespace {

// Inputs with Wi-Fi off, the PIN off and multishow off, so only the first line is built. As the
// expectations show, version "1.0.0" with windows 9 gives "OS Version: 1.0.09".
OsdInputs unplugged()
{
    OsdInputs in;
    in.version = "1.0.0";
    in.windows = 9;
    in.wifi_on = 0;
    return in;
}

// Keeps only the drawn text of each line, not its logged form.
std::vector<std::string> texts(const OsdLines& lines)
{
    std::vector<std::string> out;
    for (const OsdLine& l : lines.lines) out.push_back(l.text);
    return out;
}

using Lines = std::vector<std::string>;

// The wired uplink counts only with both a link and an address, and the station uplink only with
// an address. Whenever the version line is shown instead, no_address is 1.
TEST(OsdLines, FirstLineIsTheAddressOfTheUplinkElseTheVersion)
{
    struct Case {
        const char* what;
        long wired_on;
        bool eth_link;
        const char* eth_ip;
        const char* sta_ip;
        const char* line;
        uint32_t no_address;
    } cases[] = {
        {"cable unplugged", 1, false, "", "", "OS Version: 1.0.09", 1},
        {"link without address", 1, true, "", "", "OS Version: 1.0.09", 1},
        {"address without link", 1, false, "10.1.2.3", "", "OS Version: 1.0.09", 1},
        {"wired uplink", 1, true, "10.1.2.3", "192.168.1.20", "LAN IP:       10.1.2.3", 0},
        {"station uplink", 0, true, "10.1.2.3", "192.168.1.20", "WLAN IP:    192.168.1.20", 0},
        {"station without address", 0, true, "10.1.2.3", "", "OS Version: 1.0.09", 1},
    };
    for (const Case& c : cases) {
        OsdInputs in = unplugged();
        in.wired_on = c.wired_on;
        in.eth_link = c.eth_link;
        in.eth_ip = c.eth_ip;
        in.sta_ip = c.sta_ip;
        OsdLines got = build_osd_lines(in);
        // The whole line list is compared, so an extra line would fail the case as well.
        EXPECT_EQ(texts(got), Lines{c.line}) << c.what;
        EXPECT_EQ(got.no_address, c.no_address) << c.what;
    }
}

// Lines are packed: leaving one out moves every later line up by one, as the shorter expected
// lists below show.
TEST(OsdLines, WifiPinAndMultishowFollowWithoutGaps)
{
    OsdInputs in = unplugged();
    in.wifi_on = 1;
    in.ssid = "Meeting Room";
    in.passphrase = "s3cret-pass";
    in.pin_on = true;
    in.pin = "4821";
    in.multishow_on = 1;
    in.multishow_mode = 1;
    in.multishow_type = 1;
    EXPECT_EQ(texts(build_osd_lines(in)),
              (Lines{"OS Version: 1.0.09", "Wi-Fi IP:      192.168.118.1", "Wi-Fi SSID: Meeting Room",
                     "Password:   s3cret-pass", "PIN CODE:  4821", "Multishow:   Sender wireless"}));

    in.pwd_show = 0; // the PIN moves up to line 3
    EXPECT_EQ(texts(build_osd_lines(in)),
              (Lines{"OS Version: 1.0.09", "Wi-Fi IP:      192.168.118.1", "Wi-Fi SSID: Meeting Room",
                     "PIN CODE:  4821", "Multishow:   Sender wireless"}));

    in.wifi_on = 0; // PIN on line 1, multishow on line 2
    EXPECT_EQ(texts(build_osd_lines(in)), (Lines{"OS Version: 1.0.09", "PIN CODE:  4821", "Multishow:   Sender wireless"}));

    // A multishow receiver's access point has its own address.
    in.wifi_on = 1;
    in.pin_on = false;
    in.multishow_mode = 0;
    in.multishow_type = 0;
    EXPECT_EQ(texts(build_osd_lines(in)), (Lines{"OS Version: 1.0.09", "Wi-Fi IP:      192.168.120.1",
                                                 "Wi-Fi SSID: Meeting Room", "Multishow:   Receiver LAN"}));
}

// Type picks LAN (0), wireless (1) or RTSP (2), and mode picks receiver (0) or sender (1). Type 2
// reads "RTSP Sender" in either mode, and type 3 leaves nothing after the label.
TEST(OsdLines, MultishowRoleByTypeAndMode)
{
    struct Case {
        long type, mode;
        const char* line;
    } cases[] = {{0, 0, "Multishow:   Receiver LAN"},      {0, 1, "Multishow:   Sender LAN"},
                 {1, 0, "Multishow:   Receiver wireless"}, {1, 1, "Multishow:   Sender wireless"},
                 {2, 0, "Multishow:   RTSP Sender"},       {2, 1, "Multishow:   RTSP Sender"},
                 {3, 1, "Multishow:   "}};
    for (const Case& c : cases) {
        OsdInputs in = unplugged();
        in.multishow_on = 1;
        in.multishow_type = c.type;
        in.multishow_mode = c.mode;
        OsdLines got = build_osd_lines(in);
        // Two lines: the version line first, then the multishow line.
        ASSERT_EQ(got.lines.size(), 2u);
        EXPECT_EQ(got.lines[1].text, c.line) << c.type << "/" << c.mode;
    }
}

// The logged form replaces the secret with four asterisks whatever its length: the 14-character
// passphrase and the 4-digit PIN both log as "****". The SSID is logged as drawn.
TEST(OsdLines, PassphraseAndPinAreDrawnButNeverLogged)
{
    OsdInputs in = unplugged();
    in.wifi_on = 1;
    in.ssid = "Lobby";
    in.passphrase = "hunter22hunter";
    in.pin_on = true;
    in.pin = "7364";
    OsdLines got = build_osd_lines(in);
    // Version, Wi-Fi IP, SSID, password, PIN.
    ASSERT_EQ(got.lines.size(), 5u);
    EXPECT_EQ(got.lines[3].text, "Password:   hunter22hunter");
    EXPECT_EQ(got.lines[3].logged, "Password:   ****");
    EXPECT_EQ(got.lines[4].text, "PIN CODE:  7364");
    EXPECT_EQ(got.lines[4].logged, "PIN CODE:  ****");
    EXPECT_EQ(got.lines[2].logged, "Wi-Fi SSID: Lobby");
}

} // namespace
