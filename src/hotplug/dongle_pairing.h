#pragma once

// Pairing of the maker's USB casting dongles: over the dongle's HID
// interface the box hands it the access point's network name, passphrase and
// frequency and its own address on that network, so the dongle can join.

// Channels and their frequencies in MHz as text, position by position:
// 1 to 11 on 2.4 GHz, then 36 to 165 on 5 GHz (positions 11 to 19).
constexpr int kTxpwrChannels = 20;
extern const int txpwr_chlist[kTxpwrChannels];
extern const char* const txpwr_freq_chlist[kTxpwrChannels];

// Every message to the dongle is one 4096-byte report; a reply is at most
// 1024 bytes. Header: AA BB CC DD 03, the frame length (32-bit big-endian),
// 00 01, four zero bytes, the command.
constexpr int kPairMessageSize = 4096;
enum DonglePairCommand {
    kPairRequest = 0x10,
    kPairAccepted = 0x11,
    kPairNetworkData = 0x12,
    kPairNetworkAccepted = 0x13,
};

// Runs the exchange on an open hidraw device of a dongle: request, accepted,
// network data (wlan0's address, hostapd.conf's ssid, the first 16 bytes of
// its wpa_passphrase and the frequency of its channel), accepted. 0 when the
// dongle accepted the network data, -1 on every failure (at once for a
// negative descriptor). Blocks for the whole exchange, up to about 20 s when
// the dongle does not answer. The caller closes the device.
int do_hid_pairing(int fd);
