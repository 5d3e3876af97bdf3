/*
 * Reports which hook-table entries start-up left empty. For each table, every entry is listed by
 * its declared name with whether it holds a target, and the empty ones are collected as
 * "table.entry". These are logged once as a warning, or "none" as info. A static_assert ties each
 * list to its table's size, so a slot added without its list entry stops the build.
 */
#include "startup/hook_report.h"

#include <cstddef>
#include <functional>

#include "airplay/airplay.h"
#include "log/Logging.h"
#include "miracast/sink_hooks.h"
#include "mpp/codec_hooks.h"
#include "msgsrv/source_hooks.h"
#include "receive/udp_receive.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "sharing/writeback.h"
#include "web/web_callbacks.h"

namespace {

// One table entry as reported: its declared name and whether it holds a target.
struct Entry {
    const char* name;
    bool filled;
};

using FunctionSlot = std::function<void()>;
using PointerSlot = void (*)();

// Adds the empty entries of one table. All entries of a table are slots of
// one size, so a table larger than its list has an entry the list misses:
// the build stops here until it is added.
template <typename Table, typename Slot, size_t N>
void add_empty(std::vector<std::string>& out, const char* table, const Entry (&entries)[N])
{
    // The ServiceHooks list has 24 entries, so ServiceHooks must be 24 times
    // sizeof(std::function<void()>). A 25th slot added without its HOOK line fails the build here.
    static_assert(sizeof(Table) == N * sizeof(Slot), "an entry of this hook table is missing from its list");
    // Entries are reported in list order.
    for (const Entry& entry : entries)
        if (!entry.filled) out.push_back(std::string(table) + "." + entry.name);
}

// An entry of the table `t` in scope, named as in its declaration.
#define HOOK(field) Entry{#field, static_cast<bool>(t.field)}

} // namespace

std::vector<std::string> empty_hook_entries()
{
    // Tables are checked in this fixed order, so the report lists their empty entries in it.
    std::vector<std::string> out;
    {
        // Each block binds t, the name HOOK reads, to one table; the braces keep each t inside its
        // block. A std::function entry counts as filled when it holds a target.
        const ServiceHooks& t = service_hooks();
        add_empty<ServiceHooks, FunctionSlot>(
            out, "service_hooks",
            {HOOK(start_msg_server), HOOK(stop_all_sources), HOOK(stop_all_airplay), HOOK(release_fec_receivers),
             HOOK(usb_update_check), HOOK(start_jpg_server), HOOK(capture_disable), HOOK(start_airplay),
             HOOK(restart_airplay), HOOK(airplay_volume), HOOK(open_miracast_server), HOOK(miracast_run),
             HOOK(miracast_quit), HOOK(open_pcm_output), HOOK(pcm_write), HOOK(pcm_skip), HOOK(local_video_muted),
             HOOK(open_ui), HOOK(ui_inited), HOOK(ui_timer_handler), HOOK(ui_address_mode), HOOK(start_heartbeat),
             HOOK(heartbeat_write), HOOK(stop_heartbeat)});
    }
    {
        const SourceHooks& t = source_hooks();
        add_empty<SourceHooks, FunctionSlot>(
            out, "source_hooks",
            {HOOK(airplay_address), HOOK(airplay_kickout), HOOK(set_airplay_volume), HOOK(hdmi_source),
             HOOK(hdmi_signal), HOOK(hdmi_capture_state), HOOK(set_hdmi_capture_state), HOOK(miracast_peer),
             HOOK(miracast_peer_source), HOOK(miracast_peer_media), HOOK(open_miracast_session),
             HOOK(miracast_session_running), HOOK(wake_miracast_session), HOOK(return_miracast_socket),
             HOOK(miracast_audio_mute)});
    }
    {
        const DisplayHooks& t = display_hooks();
        add_empty<DisplayHooks, FunctionSlot>(
            out, "display_hooks",
            {HOOK(mpp_frame_fd), HOOK(mpp_frame_release), HOOK(capture_buffer_fd), HOOK(capture_buffer_release),
             HOOK(hdmi_in_signal), HOOK(airplay_players), HOOK(notify_sender_change_res_ch),
             HOOK(notify_sender_change_res), HOOK(source_map_size), HOOK(notify_player), HOOK(update_running),
             HOOK(update_picture_path), HOOK(osd_reinit), HOOK(osd_draw_home), HOOK(osd_draw_info)});
    }
    {
        const CodecHooks& t = codec_hooks();
        add_empty<CodecHooks, FunctionSlot>(out, "codec_hooks", {HOOK(miracast_req_idr), HOOK(p2p_is_pc_source)});
    }
    {
        const SinkHooks& t = sink_hooks();
        add_empty<SinkHooks, FunctionSlot>(
            out, "sink_hooks",
            {HOOK(notify_quit), HOOK(start_media), HOOK(drop_media), HOOK(uibc_init), HOOK(uibc_deinit)});
    }
    {
        const ReceiveHooks& t = receive_hooks();
        add_empty<ReceiveHooks, FunctionSlot>(out, "receive_hooks",
                                              {HOOK(is_not_last_audio), HOOK(notify_audio_stop), HOOK(rebind_audio)});
    }
    {
        const WebUpdateHooks& t = web_update_hooks();
        add_empty<WebUpdateHooks, FunctionSlot>(out, "web_update_hooks", {HOOK(update_img_web), HOOK(progress), HOOK(flash_bytes)});
    }
    {
        const AirplaySourceCalls& t = airplay_source_calls();
        add_empty<AirplaySourceCalls, FunctionSlot>(
            out, "airplay_source_calls",
            {HOOK(start), HOOK(drop), HOOK(drop_others), HOOK(notify_quit), HOOK(find), HOOK(count)});
    }
    {
        const MultishowReceiveCallbacks& t = multishow_receive_callbacks();
        // This table holds plain function pointers, so its size is checked against PointerSlot and
        // an entry counts as filled when it is non-null.
        add_empty<MultishowReceiveCallbacks, PointerSlot>(
            out, "multishow_receive_callbacks",
            {HOOK(on_video_data), HOOK(on_audio_data), HOOK(on_start_media), HOOK(on_stop_media),
             HOOK(on_host_info_change)});
    }
    // Empty when every listed entry holds a target.
    return out;
}

#undef HOOK

void log_empty_hook_entries()
{
    std::vector<std::string> empty = empty_hook_entries();
    if (empty.empty()) {
        LOG_INFO << "hook entries left empty: none";
        return;
    }
    std::string names;
    // The first name is appended after nothing and each later one after a space, so
    // ["service_hooks.pcm_write", "sink_hooks.uibc_init"] becomes "service_hooks.pcm_write
    // sink_hooks.uibc_init".
    for (const std::string& name : empty) names.append(names.empty() ? "" : " ").append(name);
    // Any empty entry makes this a warning; none is logged as info.
    LOG_WARN << "hook entries left empty: " << names;
}
