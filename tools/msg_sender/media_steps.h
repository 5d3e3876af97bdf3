#pragma once

// The media steps of the test sender: an Annex-B H.264 or H.265 file sent
// to the sender's media port at its frame rate, and 16-bit stereo PCM to
// the box's audio port at its sample rate, plain or through FEC as the box
// negotiated.

#include <functional>
#include <string>

namespace msg_sender {

struct MediaOptions {
    std::string video; // Annex-B file; .h265, .hevc or .265 is H.265
    std::string audio; // raw 16-bit little-endian stereo
    double fps = 30;
    bool loop = false; // the video over and over
    int rate = 44100;
    double audio_lead = 0; // seconds of sound sent at once at the start
    // When set, a line "<frame> <CLOCK_MONOTONIC ns>" is appended for every
    // frame once its last datagram is sent.
    std::string frame_log;
    std::string from; // local address the media leaves from ("": the link's own)
};

// What the box told this sender.
struct MediaLink {
    std::string host;
    std::string local_ip; // the address media leaves from ("" for any)
    int video_port = 0; // from the greeting's reply
    bool video_fec = false;
    bool audio_fec = false;
};

constexpr int kAudioPort = 39999;

// Sends the video, the audio, or both at once, each on a thread of its own,
// calling `pump` meanwhile (it returns false once the box has closed, which
// ends the sending). False, with `error` set, when a file cannot be read or
// a datagram cannot be sent.
bool send_media(const MediaOptions& options, const MediaLink& link, bool video, bool audio,
                const std::function<bool()>& pump, std::string* error);

} // namespace msg_sender
