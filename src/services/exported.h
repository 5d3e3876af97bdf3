#pragma once

#include <cstdint>

// Plain functions of the program that the closed libraries loaded into the
// process (AirPlay receiver, multicast/unicast casting, forward error
// correction) and the external media player find by name: the program
// exports them as dynamic symbols (exported.list). Several are used inside
// the program too.

// The USB casting dongles, by vendor and product id and as "VVVV:PPPP" text.
constexpr int kDongleIds = 8;
extern const uint16_t g_VendorID[kDongleIds];
extern const uint16_t g_ProductID[kDongleIds];
extern const char* const g_StrVidPid[kDongleIds];

extern "C" {

// Sources shown on the screen.
int getMediaNum();
// The AirPlay receiver's volume; 0 while there is none or it is negative.
int getAirplayVol();
// 1 while something is mirrored: a source is shown, or the HDMI input is on
// the screen by loop-through.
int get_mirroring_status();
// The external player reports the end of playback: posts play_end_sem.
int play_end_cb(void* unused);
// Sends the external player one command (10 to 17) with its argument, while
// USB-disk or AirPlay URL playback runs. The send's result; -1 when nothing
// was sent.
int notify_ruzirezo(int command, int argument);
// 1 when vendor and product are those of one dongle entry.
int VidPidChk(uint16_t vendor, uint16_t product);
// The first place in `text` of a dongle's text form (entries tried in
// order), null when none or text is null.
const char* UeventStrVidPid(const char* text);
// Kept for the AirPlay library; they record nothing.
void close_audio_file();
int write_audio_to_file(const uint8_t* data, int length);
int write_stream_file(const uint8_t* data, int length);
// Log hooks of the casting libraries (levels up to 5 are printed as
// "VqMulti::<text>") and of the FEC library ("fec_log: <text>", every level).
void OnLogCallback(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fec_log_callback(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
