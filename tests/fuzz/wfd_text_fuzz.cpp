// Fuzz target: the text layer of the Wi-Fi Display session. The input is
// taken as a source's format message (parsed, then applied to a peer), as
// its capability query (answered), and as the start of a reply (measured).
#include "miracast/wfd_params.h"
#include "miracast/wpa_p2p/wpa_cli.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    CP2pDevice peer;
    WfdSetParameters p = wfd_parse_set_parameters(text);
    for (const auto* value : {&p.video_formats, &p.audio_codecs, &p.video_formats2, &p.audio_codecs2,
                              &p.uibc_capability, &p.uibc_setting, &p.presentation_url, &p.client_rtp_ports,
                              &p.trigger_method, &p.format_change_timing})
        if (*value && ((*value)->size() > 1023 || (*value)->find_first_of("\r\n") != std::string::npos)) abort();
    if (p.uibc_capability) wfd_apply_uibc_capability(peer, *p.uibc_capability);
    if (p.audio_codecs) wfd_apply_audio(peer, *p.audio_codecs);
    if (p.audio_codecs2) wfd_apply_audio(peer, *p.audio_codecs2);
    if (p.video_formats && wfd_apply_video(peer, *p.video_formats, false) && (peer.width == 0 || peer.height == 0)) abort();
    if (p.video_formats2 && wfd_apply_video(peer, *p.video_formats2, true) && (peer.width == 0 || peer.height == 0))
        abort();
    // The texts the peer keeps stay terminated within their fields.
    if (strnlen(peer.input_category_list, sizeof peer.input_category_list) == sizeof peer.input_category_list ||
        strnlen(peer.generic_cap_list, sizeof peer.generic_cap_list) == sizeof peer.generic_cap_list ||
        strnlen(peer.hidc_cap_list, sizeof peer.hidc_cap_list) == sizeof peer.hidc_cap_list ||
        strnlen(peer.audio_format, sizeof peer.audio_format) == sizeof peer.audio_format)
        abort();

    const std::string answer = wfd_capability_answer(text, wfd_video_offer(static_cast<int>(size % 12)), 55000);
    if (!answer.empty() && answer.compare(answer.size() - 2, 2, "\r\n") != 0) abort();
    wfd_query_is_extended(text);

    const size_t reply = wfd_reply_length(text);
    if (reply > text.size() || (reply > 0 && reply < 4)) abort();
    return 0;
}
