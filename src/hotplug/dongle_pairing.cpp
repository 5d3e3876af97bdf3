/*
 * Pairs a casting dongle over its HID device in two request-reply rounds that share one 4096-byte
 * message buffer. build_header fills the header once. build_network_data later reuses those header
 * bytes, rewriting only the length and command, and fills the body from wlan0's address and
 * hostapd.conf. do_hid_pairing sends the request with retries, waits for the accepted reply, sends
 * the network data once and waits for its acceptance. Each reply is judged only by its five magic
 * bytes and its command byte.
 */
#include "hotplug/dongle_pairing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boxroot/box_root.h"
#include "config/kv_config.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/hidraw.h"
#include "netutil/netutil.h"

// The two tables share positions: index 11 holds channel 36 and "5180".
const int txpwr_chlist[kTxpwrChannels] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40, 44, 48, 149, 153, 157, 161, 165};
const char* const txpwr_freq_chlist[kTxpwrChannels] = {
    "2412", "2417", "2422", "2427", "2432", "2437", "2442", "2447", "2452", "2457",
    "2462", "5180", "5200", "5220", "5240", "5745", "5765", "5785", "5805", "5825",
};

namespace {

// Table index of the first 5 GHz channel; for the 2.4 GHz channels below it, no frequency is sent.
constexpr int kFirst5GHz = 11;

// Network data: offsets and sizes of the body's fields.
constexpr int kIpAt = 16, kIpField = 16;
// Body layout: address in bytes 16 to 31, network name 32 to 63, passphrase 64 to 79, zeros 80 to
// 95, frequency 96 to 111, zeros 112 to 116.
constexpr int kSsidAt = 32, kSsidField = 32;
constexpr int kPassAt = 64, kPassField = 16;
constexpr int kFreqAt = 96, kFreqField = 16;
constexpr int kRequestLength = 16;
constexpr int kNetworkDataLength = 117;

// Seven retries after the first write; whatever is left of them also bounds the first reads of the
// reply.
constexpr int kWriteRetries = 7;
constexpr int kSecondPhaseReads = 4;
constexpr int kAcceptReads = 6;

void build_header(uint8_t* msg, int command, int length)
{
    const uint8_t head[5] = {0xAA, 0xBB, 0xCC, 0xDD, 0x03};
    memcpy(msg, head, sizeof(head));
    frameLen_to_char(msg, length);
    msg[9] = 0x00;
    msg[10] = 0x01;
    memset(msg + 11, 0, 4);
    msg[15] = static_cast<uint8_t>(command);
}

bool reply_is(const uint8_t* reply, int command)
{
    const uint8_t head[5] = {0xAA, 0xBB, 0xCC, 0xDD, 0x03};
    // The length and other bytes of the reply are not checked.
    return memcmp(reply, head, sizeof(head)) == 0 && reply[15] == command;
}

void print_reply_head(const uint8_t* reply)
{
    LOG_INFO.format("0x%x,0x%x,0x%x,0x%x,0x%x", reply[0], reply[1], reply[2], reply[3], reply[4]);
}

// A text field: the text up to its first NUL, at most `field` bytes, the
// rest of the field zero.
void put_field(uint8_t* msg, int at, int field, const char* text)
{
    // Text as long as the field or longer fills it with no terminating NUL: a 20-character
    // passphrase sends only its first 16 bytes.
    size_t len = strnlen(text, static_cast<size_t>(field));
    memset(msg + at, 0, static_cast<size_t>(field));
    memcpy(msg + at, text, len);
}

// The result is ignored. Callers pass zeroed buffers, which ReadConfig leaves empty when the file
// or key is missing.
void read_hostapd(const char* key, char* value, size_t size)
{
    // hostapd.conf is a plain key=value file: a passphrase holding ';', '#'
    // or quotes reaches the dongle as hostapd has it.
    ReadConfig(box_path(kHostapdConf).c_str(), key, value, size);
}

// The frequency text of a 5 GHz channel of hostapd.conf, null otherwise.
const char* frequency_of(const char* channel_text)
{
    errno = 0;
    char* end = nullptr;
    long channel = strtol(channel_text, &end, 10);
    // Text after the digits is accepted. "36" finds index 11 and gives "5180"; "6" finds index 5,
    // below kFirst5GHz, and gives null, as does text with no digits.
    if (end == channel_text || errno == ERANGE || channel < INT_MIN || channel > INT_MAX) return nullptr;
    for (int i = 0; i < kTxpwrChannels; ++i)
        if (txpwr_chlist[i] == channel) return i >= kFirst5GHz ? txpwr_freq_chlist[i] : nullptr;
    return nullptr;
}

void build_network_data(uint8_t* msg)
{
    char ip[kIpField] = {};
    // A failed lookup leaves the address empty, so the dongle gets a zero field.
    if (GetIP_v4_and_v6_linux(AF_INET, ip, sizeof(ip), "wlan0") != 0) ip[0] = '\0';
    LOG_DEBUG << "wlan0 ip " << ip;
    char ssid[512] = {};
    read_hostapd("ssid", ssid, sizeof(ssid));
    LOG_DEBUG << "5G ssid " << ssid;
    char passphrase[512] = {};
    read_hostapd("wpa_passphrase", passphrase, sizeof(passphrase));
    // The secret itself never reaches the log.
    size_t pass_len = strlen(passphrase);
    LOG_DEBUG << "wpa_passphrase: *** (" << pass_len << " characters)";
    if (pass_len > static_cast<size_t>(kPassField))
        LOG_WARN << " the passphrase has " << pass_len << " characters; the dongle is sent its first "
                 << kPassField << " and may fail to join";
    char channel[512] = {};
    read_hostapd("channel", channel, sizeof(channel));
    const char* frequency = frequency_of(channel);
    if (frequency)
        LOG_DEBUG << "channel : " << frequency;
    else
        LOG_DEBUG << "-------channel get error 5G ";

    put_field(msg, kIpAt, kIpField, ip);
    put_field(msg, kSsidAt, kSsidField, ssid);
    put_field(msg, kPassAt, kPassField, passphrase);
    memset(msg + kPassAt + kPassField, 0, 16);
    put_field(msg, kFreqAt, kFreqField, frequency ? frequency : "");
    memset(msg + kFreqAt + kFreqField, 0, kNetworkDataLength - (kFreqAt + kFreqField));
    // Only the command and length are rewritten here. The magic bytes and 00 01 remain from
    // build_header on the same buffer, so this runs only after it.
    msg[15] = kPairNetworkData;
    frameLen_to_char(msg, kNetworkDataLength);
}

int fail(const uint8_t* reply)
{
    LOG_DEBUG << "pair failed!!!!!!!";
    print_reply_head(reply);
    return -1;
}

} // namespace

int do_hid_pairing(int fd)
{
    if (fd < 0) return -1;
    uint8_t msg[kPairMessageSize];
    uint8_t reply[kHidReadSize];
    // Zeroed so that unused message bytes go out as zeros and a missing reply prints as zeros.
    memset(msg, 0, sizeof(msg));
    memset(reply, 0, sizeof(reply));
    build_header(msg, kPairRequest, kRequestLength);

    // The request, written until it goes out (eight tries).
    int budget = kWriteRetries;
    // Each failed write sleeps 1 s; with a budget of 7, the eighth failure gives up.
    while (HID_Write(fd, msg, kPairMessageSize) < 0) {
        LOG_DEBUG << " HID_Write err...";
        sleep(1);
        if (--budget < 0) return fail(reply);
    }
    LOG_DEBUG << " HID_Write ok...";

    // Its answer: what the write tries left over, then four more reads.
    int got = HID_Read(fd, reply);
    // A read of 0 is retried at once, a negative one after 1 s. A write that went out first time
    // leaves 7, allowing up to 8 reads; one that took three tries leaves 5, allowing 6.
    while (got <= 0) {
        LOG_DEBUG << " HID_Read err...";
        if (got < 0) sleep(1);
        if (budget == 0) break;
        --budget;
        got = HID_Read(fd, reply);
    }
    // Reached only when the first reads got nothing: four more reads, then the pairing gives up.
    for (int extra = 0; got <= 0; ++extra) {
        if (extra == kSecondPhaseReads) {
            LOG_DEBUG << " HID_Read err time reach,quit!!!";
            return -1;
        }
        got = HID_Read(fd, reply);
        if (got <= 0) {
            LOG_DEBUG << " HID_Read err...";
            if (got < 0) sleep(1);
        }
    }
    LOG_DEBUG << " HID_Read ok...";
    print_reply_head(reply);
    if (!reply_is(reply, kPairAccepted)) return fail(reply);

    build_network_data(msg);
    // Written once, with no retry.
    if (HID_Write(fd, msg, kPairMessageSize) < 0) {
        LOG_DEBUG << " write error";
        return -1;
    }
    memset(msg + 15, 0, sizeof(msg) - 15);
    // Zeroed so that, if every read returns 0 bytes, no earlier reply remains to pass the check
    // below.
    memset(reply, 0, sizeof(reply));
    // An empty read is retried at once, up to six reads; an error ends the pairing.
    for (int reads = 0; reads < kAcceptReads; ++reads) {
        got = HID_Read(fd, reply);
        if (got < 0) {
            LOG_DEBUG << " read error";
            return -1;
        }
        if (got > 0) break;
    }
    if (!reply_is(reply, kPairNetworkAccepted)) return fail(reply);
    LOG_DEBUG << "pair success!!!!!!!";
    return 0;
}
