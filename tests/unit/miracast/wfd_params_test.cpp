/*
 * Tests the parameter text the sink writes and reads: the capability answer built from an asked
 * list and a video offer, the parsed body of a source's SET_PARAMETER, and the apply functions
 * that fill a CP2pDevice from single values. An answer is split into parameter names so its order
 * can be compared apart from its values.
 */
#include "miracast/wfd_params.h"
#include "miracast/wpa_p2p/wpa_cli.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the body at each CRLF and keeps the text before the first colon; a trailing piece without
// CRLF records a failure and is not counted.
std::vector<std::string> names_of(const std::string& body)
{
    std::vector<std::string> names;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
        if (end == std::string::npos) break;
        std::string line = body.substr(at, end - at);
        // A line without a colon makes find return npos, so the whole line is taken as its name.
        names.push_back(line.substr(0, line.find(':')));
        at = end + 2;
    }
    return names;
}

TEST(WfdParams, AnswerHoldsTheAskedParametersInTheSinksOrder)
{
    WfdVideoOffer offer = wfd_video_offer(0);
    std::string body = wfd_capability_answer(
        "intel_friendly_name\r\nwfd_client_rtp_ports\r\nwfd_uibc_capability\r\nwfd_audio_codecs\r\nwfd_video_formats\r\n",
        offer, 55002);
    // The names were asked as name, ports, UIBC, audio, video, but come back as video, audio,
    // ports, UIBC, name, so the answer's order does not follow the request's.
    EXPECT_EQ(names_of(body), (std::vector<std::string>{"wfd_video_formats", "wfd_audio_codecs", "wfd_client_rtp_ports",
                                                        "wfd_uibc_capability", "intel_friendly_name"}));
    EXPECT_NE(body.find("wfd_video_formats: 00 00 03 10 000029c0 10e8a28a 00001fff 00 0000 0000 10 none none\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("wfd_audio_codecs: LPCM 00000003 00, AAC 00000001 00\r\n"), std::string::npos);
    EXPECT_NE(body.find("wfd_client_rtp_ports: RTP/AVP/UDP;unicast 55002 0 mode=play\r\n"), std::string::npos);
    EXPECT_NE(body.find("intel_friendly_name: miracast\r\n"), std::string::npos);

    // With no known name in the request, the answer is the empty string, not a lone CRLF.
    EXPECT_EQ(wfd_capability_answer("nothing we know\r\n", offer, 55000), "");
    // The search is plain: the version-2 name is not the version-1 one.
    EXPECT_EQ(names_of(wfd_capability_answer("wfd2_video_formats\r\n", offer, 55000)),
              std::vector<std::string>{"wfd2_video_formats"});
    // microsoft_cursor counts as extended; a standard wfd_ name does not.
    EXPECT_TRUE(wfd_query_is_extended("microsoft_cursor\r\n"));
    EXPECT_FALSE(wfd_query_is_extended("wfd_video_formats\r\n"));
}

TEST(WfdParams, OfferFollowsTheShownSources)
{
    // Each row gives the number of shown sources and the video masks and bitrate expected for it:
    // 0 and 9 give the same fields, as do 2 and 3, and 4 and 8.
    struct Row {
        int shown;
        const char* video;
        const char* video2;
        const char* bitrate;
    } rows[] = {
        {0, "000029c0 10e8a28a", "0000000829c0 0000f0e8a28a", "12000000"},
        {2, "000029c0 10e8a28a", "0000000029c0 000030e8a28a", "6000000"},
        {3, "000029c0 10e8a28a", "0000000029c0 000030e8a28a", "6000000"},
        {4, "00000840 0000028a", "000000000840 00000000028a", "3000000"},
        {8, "00000840 0000028a", "000000000840 00000000028a", "3000000"},
        {9, "000029c0 10e8a28a", "0000000829c0 0000f0e8a28a", "12000000"},
    };
    for (const Row& row : rows) {
        // The names here are separated by blanks, not CRLF, and are still found.
        std::string body = wfd_capability_answer("wfd_video_formats wfd2_video_formats microsoft_max_bitrate",
                                                 wfd_video_offer(row.shown), 55000);
        // The neighbouring fields are part of the search, so a mask is only matched in its place
        // on the line.
        EXPECT_NE(body.find(std::string("10 ") + row.video + " 00001fff"), std::string::npos) << row.shown;
        EXPECT_NE(body.find(std::string("0040 ") + row.video2 + " 000000001fff"), std::string::npos) << row.shown;
        EXPECT_NE(body.find(std::string("microsoft_max_bitrate: ") + row.bitrate + "\r\n"), std::string::npos)
            << row.shown;
    }
}

TEST(WfdParams, EdidIsTwoValidBlocksPreferring2160p30)
{
    std::string line = wfd_capability_answer("wfd_display_edid", wfd_video_offer(0), 55000);
    const std::string head = "wfd_display_edid: 0002 ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0);
    // Two 128-byte blocks give 256 bytes, written as 512 hex digits, followed by CRLF.
    ASSERT_EQ(line.size(), head.size() + 512 + 2);
    std::vector<uint8_t> edid;
    for (size_t i = 0; i < 512; i += 2) {
        char c1 = line[head.size() + i], c2 = line[head.size() + i + 1];
        // Every digit must be lowercase hex.
        ASSERT_TRUE(isxdigit(c1) && !isupper(c1) && isxdigit(c2) && !isupper(c2));
        edid.push_back(static_cast<uint8_t>(std::stoi(line.substr(head.size() + i, 2), nullptr, 16)));
    }
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    EXPECT_EQ(memcmp(edid.data(), header, 8), 0);
    EXPECT_EQ(edid[18], 1); // version 1.3
    EXPECT_EQ(edid[19], 3);
    EXPECT_EQ(edid[126], 1); // one extension
    EXPECT_EQ(edid[128], 0x02); // CEA-861
    // Each block's bytes must sum to a multiple of 256.
    for (int block = 0; block < 2; ++block) {
        unsigned sum = 0;
        for (int i = 0; i < 128; ++i) sum += edid[block * 128 + i];
        EXPECT_EQ(sum % 256, 0u) << "block " << block;
    }
    // First detailed timing: 297 MHz, 3840 x 2160 active.
    const uint8_t* dtd = edid.data() + 54;
    EXPECT_EQ(dtd[0] | dtd[1] << 8, 29700);
    // Width is byte 2 plus the high nibble of byte 4 as bits 8 to 11: 3840 is 0xf00, so byte 2 is
    // 0 and the nibble is 0xf.
    EXPECT_EQ(dtd[2] | (dtd[4] & 0xf0) << 4, 3840);
    EXPECT_EQ(dtd[5] | (dtd[7] & 0xf0) << 4, 2160);
    // The three other descriptors: range limits, name, serial text.
    EXPECT_EQ(edid[72 + 3], 0xfd);
    // The descriptors are 18 bytes each from byte 54, so they start at 72, 90 and 108, with their
    // tag at offset 3.
    EXPECT_EQ(edid[90 + 3], 0xfc);
    EXPECT_EQ(edid[108 + 3], 0xff);
}

// A value runs to the end of its line, blanks included, and is cut when it is too long.
TEST(WfdParams, FormatMessageValuesEndAtTheLineAndAreBounded)
{
    std::string body = "wfd_presentation_URL: rtsp://192.168.100.2/wfd1.0/streamid=0 none\r\n"
                       "wfd_trigger_method: SETUP\r\n"
                       "wfd_audio_codecs: AAC 00000001 00\r\n"
                       "wfd_uibc_setting: " + std::string(5000, 'x') + "\r\n";
    WfdSetParameters p = wfd_parse_set_parameters(body);
    ASSERT_TRUE(p.presentation_url && p.trigger_method && p.audio_codecs && p.uibc_setting);
    EXPECT_EQ(*p.presentation_url, "rtsp://192.168.100.2/wfd1.0/streamid=0 none");
    EXPECT_EQ(*p.trigger_method, "SETUP");
    // The 5000 characters are kept at 1023.
    EXPECT_EQ(p.uibc_setting->size(), 1023u);
    // Parameters absent from the body stay empty.
    EXPECT_FALSE(p.video_formats);
    EXPECT_FALSE(p.video_formats2);
}

// Each known codec name sets a codec number and the AAC flag.
TEST(WfdParams, AudioCodecNamesSetCodecAndAac)
{
    struct Row {
        const char* line;
        uint32_t codec;
        uint8_t aac;
    } rows[] = {
        {"LPCM 00000002 00", 0, 0}, {"AAC 00000001 00", 1, 1},       {"AC3 00000001 00", 2, 0},
        {"CTA 00000001 00", 3, 0},  {"AAC_ELDv2 00000001 00", 4, 1},
    };
    for (const Row& row : rows) {
        CP2pDevice peer;
        // The AAC flag is seeded with 7 so every known name must overwrite it, with 0 or 1.
        peer.aac = 7;
        wfd_apply_audio(peer, row.line);
        EXPECT_EQ(peer.audio_codec, row.codec) << row.line;
        EXPECT_EQ(peer.aac, row.aac) << row.line;
    }
    CP2pDevice peer;
    // An unknown name still sets the format text and the latency.
    wfd_apply_audio(peer, "OPUS 00000001 05");
    EXPECT_STREQ(peer.audio_format, "OPUS");
    EXPECT_EQ(peer.audio_latency, 5);
    EXPECT_EQ(peer.aac, 1) << "an unknown codec leaves the flags";
    // An overlong name is cut to the field.
    wfd_apply_audio(peer, "ABCDEFGHIJKLMNOP 00000001 05");
    EXPECT_EQ(strlen(peer.audio_format), 10u);
}

TEST(WfdParams, VideoLinesGiveSizeAndCodec)
{
    CP2pDevice v1;
    // A version-1 line: CEA mask 0x80 gives 1920x1080, matching the lookup tests.
    EXPECT_TRUE(wfd_apply_video(v1, "00 00 02 04 00000080 00000000 00000000 00 0000 0000 00 none none", false));
    EXPECT_EQ(v1.width, 1920u);
    EXPECT_EQ(v1.height, 1080u);
    EXPECT_EQ(v1.h264, 1);
    EXPECT_EQ(v1.wfd2, 0u);

    CP2pDevice vesa;
    // VESA mask 0x08 gives 1024x768.
    EXPECT_TRUE(wfd_apply_video(vesa, "00 00 02 04 00000000 00000008 00000000 00 0000 0000 00 none none", false));
    EXPECT_EQ(vesa.width, 1024u);
    EXPECT_EQ(vesa.height, 768u);

    struct Row {
        const char* codec;
        uint8_t h264;
    } codecs[] = {{"01", 1}, {"02", 0}, {"03", 1}, {"00", 1}};
    for (const Row& row : codecs) {
        CP2pDevice v2;
        // A version-2 line with 48-bit masks: CEA bit 19 (0x80000) gives 3840x2160 and sets wfd2.
        std::string line = std::string("00 ") + row.codec + " 01 0040 000000080000 000000000000 000000000000 00 0000 0000 00 00";
        EXPECT_TRUE(wfd_apply_video(v2, line, true)) << line;
        EXPECT_EQ(v2.width, 3840u);
        EXPECT_EQ(v2.height, 2160u);
        EXPECT_EQ(v2.h264, row.h264) << row.codec;
        EXPECT_EQ(v2.wfd2, 1u);
    }

    CP2pDevice none;
    // With every mask zero the call fails and the earlier size stays.
    EXPECT_FALSE(wfd_apply_video(none, "00 00 02 04 00000000 00000000 00000000 00 0000 0000 00 none none", false));
    EXPECT_EQ(none.width, 1920u) << "size kept";
    EXPECT_FALSE(wfd_apply_video(none, "garbage", false));
}

TEST(WfdParams, UibcCapabilityListsAndPort)
{
    CP2pDevice peer;
    // A value of none for the port leaves it at -1.
    wfd_apply_uibc_capability(peer, "input_category_list=GENERIC;generic_cap_list=Keyboard, Mouse;hidc_cap_list=none;port=none");
    EXPECT_STREQ(peer.input_category_list, "GENERIC");
    EXPECT_STREQ(peer.generic_cap_list, "Keyboard, Mouse");
    EXPECT_EQ(peer.uibc_port, -1) << "port=none leaves the port";
    // An overlong list is cut to fit its array with the terminator, and a list not named in the
    // line keeps its earlier value.
    wfd_apply_uibc_capability(peer, "input_category_list=" + std::string(300, 'A') + ";port=7239");
    EXPECT_EQ(strlen(peer.input_category_list), sizeof(peer.input_category_list) - 1);
    EXPECT_STREQ(peer.generic_cap_list, "Keyboard, Mouse") << "a list not named is kept";
    EXPECT_EQ(peer.uibc_port, 7239);
}

} // namespace
