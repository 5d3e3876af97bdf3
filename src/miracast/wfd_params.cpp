/*
 * Builds and reads the parameter texts a Wi-Fi Display sink exchanges with its source.
 * wfd_capability_answer picks, in a fixed table order, the lines whose names the query contains.
 * It fills in the video masks from wfd_video_offer and the EDID from a function-local static that
 * is built once. Going the other way, wfd_reply_length decides when a reply is whole, and
 * wfd_parse_set_parameters pulls each value out with wfd_value_after. The wfd_apply_* functions
 * then write those values into the peer's fields and log them through its session log.
 */
#include "miracast/wfd_params.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "miracast/wfd_formats.h"
#include "miracast/wpa_p2p/wpa_cli.h"

namespace {

// Bits 0 to 12 all set, placed in the HH field of both the version-1 and version-2 format lines.
constexpr uint32_t kHhMask = 0x1fff;
// Longest value wfd_parse_set_parameters keeps for each key.
constexpr size_t kMaxValue = 1023;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf stops at 511 characters and always terminates the buffer, so longer output is cut
// there.
std::string format(const char* fmt, ...)
{
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    return line;
}

// Two lowercase hex digits per byte for all kWfdEdidSize bytes, so 512 digits follow the fixed
// prefix; the line is rebuilt from the one static EDID on each request.
std::string edid_line()
{
    std::string line = "wfd_display_edid: 0002 ";
    const uint8_t* edid = wfd_sink_edid();
    char hex[3];
    for (size_t i = 0; i < kWfdEdidSize; ++i) {
        snprintf(hex, sizeof(hex), "%02x", edid[i]);
        line += hex;
    }
    return line + "\r\n";
}

// Sets the checksum byte so that the 128 bytes add up to 0 modulo 256.
void seal_block(uint8_t* block)
{
    uint8_t sum = 0;
    // Example: if the first 127 bytes sum to 0x1234, sum holds 0x34 and the checksum is 0x100 -
    // 0x34 = 0xcc, because 0x34 + 0xcc = 0x100. When sum is 0, the cast turns 0x100 into 0.
    for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + block[i]);
    block[127] = static_cast<uint8_t>(0x100 - sum);
}

// Fills an 18-byte descriptor: byte 3 is the tag, and bytes 5 to 17 hold up to 13 characters. A
// shorter text gets a line feed and then spaces, so "0001" becomes 0001, LF and eight spaces; a
// longer text is cut at 13. The other bytes are left as they are, which is zero in SinkEdid.
void text_descriptor(uint8_t* d, uint8_t tag, const char* text)
{
    d[3] = tag;
    size_t length = strlen(text);
    for (size_t i = 0; i < 13; ++i) d[5 + i] = i < length ? static_cast<uint8_t>(text[i]) : (i == length ? '\n' : ' ');
}

// Built only by the static in wfd_sink_edid. The constructor fills bytes 0 to 127 with the base
// block and 128 to 255 with the extension, and it seals each block only after all of that block's
// bytes are set.
struct SinkEdid {
    uint8_t bytes[kWfdEdidSize] = {};

    SinkEdid()
    {
        uint8_t* base = bytes;
        const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        memcpy(base, header, sizeof(header));
        // Manufacturer "KVR" (three 5-bit letters), product 1, serial 1,
        // week 1 of 2023, EDID 1.3.
        const uint8_t ids[] = {0x2e, 0xd2, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 2023 - 1990, 0x01, 0x03};
        memcpy(base + 8, ids, sizeof(ids));
        // Digital input, 160 x 90 cm, gamma 2.2, RGB colour with a preferred timing.
        const uint8_t display[] = {0x80, 0xa0, 0x5a, 0x78, 0x0a};
        memcpy(base + 20, display, sizeof(display));
        // sRGB chromaticity.
        const uint8_t colour[] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
        memcpy(base + 25, colour, sizeof(colour));
        // 640x480 and 1024x768 at 60 Hz; standard timings 1920x1080 and 1280x720 at 60 Hz.
        const uint8_t timings[] = {0x20, 0x08, 0x00, 0xd1, 0xc0, 0x81, 0xc0, 0x01, 0x01,
                                   0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
        memcpy(base + 35, timings, sizeof(timings));
        // Preferred timing: 3840x2160 at 30 Hz, 297 MHz, totals 4400 x 2250
        // (front porch, sync 176, 88 and 8, 10), 1600 x 900 mm, sync +/+.
        const uint8_t preferred[18] = {0x04, 0x74, 0x00, 0x30, 0xf2, 0x70, 0x5a, 0x80, 0xb0,
                                       0x58, 0x8a, 0x00, 0x40, 0x84, 0x63, 0x00, 0x00, 0x1e};
        memcpy(base + 54, preferred, sizeof(preferred));
        // Range limits: 24-75 Hz, 15-136 kHz, 300 MHz.
        const uint8_t range[18] = {0x00, 0x00, 0x00, 0xfd, 0x00, 24,   75,   15,   136,
                                   30,   0x00, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
        memcpy(base + 72, range, sizeof(range));
        // Offsets 90 and 108 are the 18-byte descriptor slots that follow the ones at 54 and 72.
        text_descriptor(base + 90, 0xfc, "MIRRORBOX");
        text_descriptor(base + 108, 0xff, "0001");
        base[126] = 1; // one extension
        // Sealed after base[126] is set, since the checksum covers that byte.
        seal_block(base);

        // CEA-861 extension: video (1080p60, 720p60, 2160p30), LPCM 2 ch at
        // 32/44.1/48 kHz, front speakers, HDMI vendor block at 1.0.0.0.
        uint8_t* cea = bytes + 128;
        const uint8_t data[] = {0x02, 0x03, 0x16, 0x70, 0x43, 0x10, 0x04, 0x5f, 0x23, 0x09, 0x07,
                                0x07, 0x83, 0x01, 0x00, 0x00, 0x65, 0x03, 0x0c, 0x00, 0x10, 0x00};
        // Bytes past the 22 written stay zero up to the checksum at offset 255.
        memcpy(cea, data, sizeof(data));
        seal_block(cea);
    }
};

} // namespace

WfdVideoOffer wfd_video_offer(int shown_sources)
{
    // One to three shown sources and four to eight each get their own masks and bitrate (6000000
    // and 3000000). Any other count, including 0 and negatives, gets the last offer with bitrate
    // 12000000.
    if (shown_sources >= 1 && shown_sources <= 3) return {0x29c0, 0x10e8a28a, 0x29c0, 0x30e8a28a, 6000000};
    if (shown_sources >= 4 && shown_sources <= 8) return {0x840, 0x28a, 0x840, 0x28a, 3000000};
    return {0x29c0, 0x10e8a28a, 0x829c0, 0xf0e8a28a, 12000000};
}

const uint8_t* wfd_sink_edid()
{
    // Initialised on the first call only; every caller gets the same 256 bytes.
    static const SinkEdid edid;
    return edid.bytes;
}

bool wfd_query_is_extended(const std::string& query)
{
    // A plain substring search, so either name counts wherever it appears in the query.
    return query.find("intel_friendly_name") != std::string::npos ||
           query.find("microsoft_cursor") != std::string::npos;
}

std::string wfd_capability_answer(const std::string& query, const WfdVideoOffer& offer, int rtp_port)
{
    // In this order, whatever the order of the query.
    const std::pair<const char*, std::string> lines[] = {
        {"wfd_video_formats", format("wfd_video_formats: 00 00 03 10 %08x %08x %08x 00 0000 0000 10 none none\r\n",
                                     offer.cea, offer.vesa, kHhMask)},
        {"wfd_audio_codecs", "wfd_audio_codecs: LPCM 00000003 00, AAC 00000001 00\r\n"},
        {"wfd_client_rtp_ports", format("wfd_client_rtp_ports: RTP/AVP/UDP;unicast %d 0 mode=play\r\n", rtp_port)},
        {"wfd2_video_formats",
         format("wfd2_video_formats:  00 01 10 0040 %012x %012x %012x 00 0000 0000 00, 02 02 0010 %012x %012x %012x "
                "00 0000 0000 00 00\r\n",
                offer.cea2, offer.vesa2, kHhMask, offer.cea2, offer.vesa2, kHhMask)},
        {"wfdx_video_formats",
         format("wfdx_video_formats:  0000 00 0001 0040 %010x %010x %08x 00 0000 0000 00 0F00 0870, 0002 0040 %010x "
                "%010x %08x 00 0000 0000 00 0F00 0870 \r\n",
                offer.cea2, offer.vesa2, kHhMask, offer.cea2, offer.vesa2, kHhMask)},
        {"wfd2_audio_codecs", "wfd2_audio_codecs: LPCM 00000003 00, AAC 00000007 00\r\n"},
        {"microsoft_max_bitrate", format("microsoft_max_bitrate: %u\r\n", offer.bitrate)},
        {"microsoft_format_change_capability", "microsoft_format_change_capability: supported\r\n"},
        {"wfd_coupled_sink", "wfd_coupled_sink: none\r\n"},
        {"wfd_connector_type", "wfd_connector_type: 05\r\n"},
        {"wfd_display_edid", ""},
        {"wfd_standby_resume_capability", "wfd_standby_resume_capability: none\r\n"},
        {"wfd_content_protection", "wfd_content_protection: none\r\n"},
        {"wfd_uibc_capability",
         "wfd_uibc_capability: input_category_list=GENERIC, HIDC;generic_cap_list=Keyboard, Mouse, SingleTouch, "
         "MultiTouch;hidc_cap_list=Keyboard/USB, Mouse/USB, SingleTouch/USB, MultiTouch/USB;port=none\r\n"},
        {"wfd_idr_request_capability", "wfd_idr_request_capability: 1\r\n"},
        {"wfd_3d_video_formats", "wfd_3d_video_formats: none\r\n"},
        {"intel_sink_version",
         "intel_sink_version: product_ID=tessarelkit, hw_version=1.2.3.1234, sw_version=4.5.6.2451\r\n"},
        {"intel_sink_information", "intel_sink_information: none\r\n"},
        {"intel_lower_bandwidth", "intel_lower_bandwidth: none\r\n"},
        {"intel_interactivity_mode", "intel_interactivity_mode: HIGH,DEFAULT\r\n"},
        {"microsoft_cursor", "microsoft_cursor: none\r\n"},
        {"intel_friendly_name", "intel_friendly_name: miracast\r\n"},
        {"intel_content_protection", "intel_content_protection: none\r\n"},
        {"intel_managed_meetings", "intel_managed_meetings: none\r\n"},
        {"intel_source_connection_confirmation_enabled", "intel_source_connection_confirmation_enabled: none\r\n"},
        {"intel_source_connection_indicator_enabled", "intel_source_connection_indicator_enabled: none\r\n"},
        {"intel_sink_model_name", "intel_sink_model_name: none\r\n"},
        {"intel_sink_manufacturer_name", "intel_sink_manufacturer_name: Linux\r\n"},
        {"intel_sink_device_URL", "intel_sink_device_URL: none\r\n"},
        {"intel_sink_manufacturer_logo", "intel_sink_manufacturer_logo: none\r\n"},
    };
    // A name that does not occur in the query adds nothing, and names the table lacks are ignored,
    // so an empty query gives an empty body.
    std::string body;
    for (const auto& line : lines) {
        if (query.find(line.first) == std::string::npos) continue;
        // The EDID entry's text in the table is empty; its line is built only when the query names
        // it.
        body += strcmp(line.first, "wfd_display_edid") == 0 ? edid_line() : line.second;
    }
    return body;
}

std::optional<std::string> wfd_value_after(const std::string& text, const char* key, const char* stops, size_t max)
{
    // Only the first occurrence of the key is used. Example: text "a: 5\r\nb" with key "a: " and
    // stops "\r\n" gives "5". With max 0 it gives an empty string, which is still not nullopt.
    size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + strlen(key);
    size_t end = text.find_first_of(stops, start);
    if (end == std::string::npos) end = text.size();
    return text.substr(start, std::min(end - start, max));
}

size_t wfd_reply_length(const std::string& text)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    end += 4;
    size_t body = 0;
    // Content-Length is searched only in the headers, up to and including the blank line, so the
    // same text inside the body cannot set it. Digits are read to the first non-digit, within 10
    // characters, so a missing or non-numeric value means a body of 0.
    if (std::optional<std::string> length = wfd_value_after(text.substr(0, end), "Content-Length: ", "\r\n", 10)) {
        for (char c : *length) {
            if (c < '0' || c > '9') break;
            body = body * 10 + static_cast<size_t>(c - '0');
        }
    }
    // Example: the blank line ends at offset 64 and Content-Length is 12. The result is 76 once
    // text holds 76 bytes, and 0 before that. A body over kWfdMaxReply also gives 0.
    if (body > kWfdMaxReply || text.size() - end < body) return 0;
    return end + body;
}

WfdSetParameters wfd_parse_set_parameters(const std::string& body)
{
    // Each key is searched in the whole body on its own, so the keys may come in any order; the
    // first occurrence wins.
    auto value = [&body](const char* key) { return wfd_value_after(body, key, "\r\n", kMaxValue); };
    WfdSetParameters p;
    p.video_formats = value("wfd_video_formats: ");
    p.audio_codecs = value("wfd_audio_codecs: ");
    p.video_formats2 = value("wfd2_video_formats: ");
    p.audio_codecs2 = value("wfd2_audio_codecs: ");
    p.uibc_capability = value("wfd_uibc_capability: ");
    p.uibc_setting = value("wfd_uibc_setting: ");
    p.presentation_url = value("wfd_presentation_URL: ");
    p.client_rtp_ports = value("wfd_client_rtp_ports: ");
    p.trigger_method = value("wfd_trigger_method: ");
    p.format_change_timing = value("wfd_av_format_change_timing: ");
    return p;
}

void wfd_apply_uibc_capability(CP2pDevice& peer, const std::string& value)
{
    auto copy_list = [&value](const char* key, char* out, size_t size) {
        // Each list ends at ';'. It is capped at size - 1 and the buffer is zeroed first, so the
        // copy always ends in NUL. A missing key leaves the earlier list untouched.
        std::optional<std::string> list = wfd_value_after(value, key, ";", size - 1);
        if (!list) return;
        memset(out, 0, size);
        memcpy(out, list->data(), list->size());
    };
    copy_list("input_category_list=", peer.input_category_list, sizeof(peer.input_category_list));
    copy_list("generic_cap_list=", peer.generic_cap_list, sizeof(peer.generic_cap_list));
    copy_list("hidc_cap_list=", peer.hidc_cap_list, sizeof(peer.hidc_cap_list));
    peer.session_log.line("input_category_list %s\n", peer.input_category_list);
    peer.session_log.line("generic_cap_list %s\n", peer.generic_cap_list);
    peer.session_log.line("hidc_cap_list %s\n", peer.hidc_cap_list);
    // "port=none" and the like leave the port as it was.
    if (std::optional<std::string> port = wfd_value_after(value, "port=", "\r\n", 16)) {
        int number = 0;
        // Example: "port=7239" sets uibc_port to 7239.
        if (sscanf(port->c_str(), "%d", &number) == 1) peer.uibc_port = number;
    }
    peer.session_log.line("uibc enable,port %d\n", peer.uibc_port);
}

void wfd_apply_audio(CP2pDevice& peer, const std::string& value)
{
    char name[11] = {};
    unsigned int modes = 0;
    unsigned int latency = 0;
    memset(peer.audio_format, 0, sizeof(peer.audio_format));
    // %10s reads the first word, up to 10 characters. audio_format is cleared first, so an empty
    // value leaves it empty. Fields that are not read keep their earlier values.
    int fields = sscanf(value.c_str(), "%10s %08x %02x", name, &modes, &latency);
    if (fields >= 1) memcpy(peer.audio_format, name, sizeof(peer.audio_format));
    if (fields >= 2) peer.audio_modes = modes;
    if (fields >= 3) peer.audio_latency = static_cast<uint8_t>(latency);
    peer.session_log.line("audio format %s,mode %08x,latency %02x...\n", peer.audio_format, peer.audio_modes,
                          peer.audio_latency);

    const struct {
        const char* name;
        uint32_t codec;
        uint8_t aac;
    } codecs[] = {{"LPCM", 0, 0}, {"AAC", 1, 1}, {"AC3", 2, 0}, {"CTA", 3, 0}, {"AAC_ELDv2", 4, 1}};
    // Exact names only. For example, "AAC 00000001 00" gives codec 1 and aac 1. A name outside the
    // table leaves audio_codec and aac as they were.
    for (const auto& codec : codecs) {
        if (strcmp(peer.audio_format, codec.name) == 0) {
            peer.audio_codec = codec.codec;
            peer.aac = codec.aac;
        }
    }
}

bool wfd_apply_video(CP2pDevice& peer, const std::string& value, bool version2)
{
    uint32_t width = 0;
    uint32_t height = 0;
    bool found = false;
    if (!version2) {
        unsigned int native, mode, profile, level, cea, vesa, hh, latency, min_slice, slice_enc, rate;
        int fields = sscanf(value.c_str(), "%02x %02x %02x %02x %08x %08x %08x %02x %04x %04x %02x", &native, &mode,
                            &profile, &level, &cea, &vesa, &hh, &latency, &min_slice, &slice_enc, &rate);
        // Fewer than seven fields, that is anything short of the HH mask, rejects the line before
        // any field of the peer is written. The four trailing fields are taken only when all of
        // them are present.
        if (fields < 7) return false;
        peer.native = static_cast<uint8_t>(native);
        peer.preferred_display_mode = static_cast<uint8_t>(mode);
        peer.profile = static_cast<uint8_t>(profile);
        peer.level = static_cast<uint8_t>(level);
        peer.cea_mask = cea;
        peer.vesa_mask = vesa;
        peer.hh_mask = hh;
        if (fields == 11) {
            peer.latency = static_cast<uint8_t>(latency);
            peer.min_slice_size = static_cast<uint16_t>(min_slice);
            peer.slice_enc_params = static_cast<uint16_t>(slice_enc);
            peer.frame_rate_control = static_cast<uint8_t>(rate);
        }
        peer.wfd2 = 0;
        peer.session_log.line("cea res %08x vesa res %08x hh res %08x\n", cea, vesa, hh);
        // CEA is tried first, then VESA, then HH; the first mask with a known bit decides, even if
        // a later mask names a larger size.
        found = wfd_get_cea_resolution(cea, &width, &height) == 0 ||
                wfd_get_vesa_resolution(vesa, &width, &height) == 0 || wfd_get_hh_resolution(hh, &width, &height) == 0;
    } else {
        unsigned int native, codec, profile, level2, latency, min_slice, slice_enc, rate, extra;
        unsigned long long cea, vesa, hh;
        int fields = sscanf(value.c_str(), "%02x %02x %02x %04x %012llx %012llx %012llx %02x %04x %04x %02x %02x",
                            &native, &codec, &profile, &level2, &cea, &vesa, &hh, &latency, &min_slice, &slice_enc,
                            &rate, &extra);
        if (fields < 7) return false;
        peer.native = static_cast<uint8_t>(native);
        peer.codec = static_cast<uint8_t>(codec);
        peer.profile = static_cast<uint8_t>(profile);
        peer.level2 = static_cast<uint16_t>(level2);
        peer.cea_mask2 = cea;
        peer.vesa_mask2 = vesa;
        peer.hh_mask2 = hh;
        if (fields == 12) {
            peer.latency = static_cast<uint8_t>(latency);
            peer.min_slice_size = static_cast<uint16_t>(min_slice);
            peer.slice_enc_params = static_cast<uint16_t>(slice_enc);
            peer.frame_rate_control = static_cast<uint8_t>(rate);
            peer.wfd2_extra = static_cast<uint8_t>(extra);
        }
        peer.wfd2 = 1;
        peer.session_log.line("cea res %08" PRIx64 " vesa res %08" PRIx64 " hh res %08" PRIx64 "\n", peer.cea_mask2,
                              peer.vesa_mask2, peer.hh_mask2);
        // The 48-bit masks reach the lookups as their low 32 bits; the HH mask is cast explicitly.
        found = wfd2_get_cea_resolution(cea, &width, &height) == 0 ||
                wfd2_get_vesa_resolution(vesa, &width, &height) == 0 ||
                wfd_get_hh_resolution(static_cast<uint32_t>(hh), &width, &height) == 0;
    }
    // When nothing is found or a size is zero, width and height keep their old values, but the
    // masks and wfd2 are already stored.
    if (!found || width == 0 || height == 0) return false;
    peer.width = width;
    peer.height = height;
    // Version 2 names the codec: H.265 only when bit 1 alone is set.
    peer.h264 = !version2 || (peer.codec & 0x1) || !(peer.codec & 0x2) ? 1 : 0;
    peer.session_log.line("hres %d, vres %d\n", static_cast<int>(width), static_cast<int>(height));
    return true;
}
