#pragma once

// The parameter texts of the Wi-Fi Display capability exchange: the sink's
// answers to the source's query (M3), the EDID it reports, and the formats
// the source chooses (M4).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct CP2pDevice;

// The video masks and bit rate offered while `shown_sources` are shown.
struct WfdVideoOffer {
    uint32_t cea;
    uint32_t vesa;
    uint32_t cea2;
    uint32_t vesa2;
    uint32_t bitrate;
};
WfdVideoOffer wfd_video_offer(int shown_sources);

// One line for every parameter the query names (a plain search of the
// whole text), in the sink's fixed order.
std::string wfd_capability_answer(const std::string& query, const WfdVideoOffer& offer, int rtp_port);
// Whether the query names the parameters only Windows sources ask for.
bool wfd_query_is_extended(const std::string& query);

// The sink's EDID: a base block and one CEA-861 extension.
constexpr size_t kWfdEdidSize = 256;
const uint8_t* wfd_sink_edid();

// The values of a format message (M4) or trigger (M5), each present only
// when the body names it; every value ends at CR or LF and is cut at 1023
// characters.
struct WfdSetParameters {
    std::optional<std::string> video_formats;  // wfd_video_formats
    std::optional<std::string> audio_codecs;   // wfd_audio_codecs
    std::optional<std::string> video_formats2; // wfd2_video_formats
    std::optional<std::string> audio_codecs2;  // wfd2_audio_codecs
    std::optional<std::string> uibc_capability;
    std::optional<std::string> uibc_setting;
    std::optional<std::string> presentation_url;
    std::optional<std::string> client_rtp_ports;
    std::optional<std::string> trigger_method;
    std::optional<std::string> format_change_timing;
};
WfdSetParameters wfd_parse_set_parameters(const std::string& body);

// Each applies its part of the chosen formats to the peer.
void wfd_apply_uibc_capability(CP2pDevice& peer, const std::string& value);
void wfd_apply_audio(CP2pDevice& peer, const std::string& value);
// The video version-1 or version-2 line; true with width and height set
// when its masks name a resolution.
bool wfd_apply_video(CP2pDevice& peer, const std::string& value, bool version2);

// Replies from the source are taken whole: the length of the reply at the
// start of `text` (its headers, the empty line and the body its
// Content-Length names), or 0 while part of it has still to come. A reply
// that has not come whole within kWfdMaxReply bytes never will.
constexpr size_t kWfdMaxReply = 64 * 1024;
size_t wfd_reply_length(const std::string& text);

// The text after `key` up to the first of `stops` (or the end), cut at
// `max` characters; nothing when the key is absent.
std::optional<std::string> wfd_value_after(const std::string& text, const char* key, const char* stops,
                                           size_t max);
