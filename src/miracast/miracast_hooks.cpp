#include "miracast/miracast_hooks.h"

#include "miracast/sink_hooks.h"
#include "miracast/uibcctl.h"
#include "miracast/wfd_session.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "mpp/codec_hooks.h"
#include "services/service_hooks.h"

SinkHooks& sink_hooks()
{
    static SinkHooks hooks;
    return hooks;
}

void install_miracast_hooks()
{
    ServiceHooks& services = service_hooks();
    services.miracast_run = miracast_run;
    services.miracast_quit = miracast_quit;

    CodecHooks& codec = codec_hooks();
    codec.miracast_req_idr = miracast_req_idr;
    // A source that asked for the Windows-only parameters is a PC.
    codec.p2p_is_pc_source = [](const CP2pDevice& peer) { return peer.ext_query.load() != 0; };

    // The session connects and stops the input back channel.
    SinkHooks& sink = sink_hooks();
    sink.uibc_init = [](std::shared_ptr<CP2pDevice>& peer) { return uibc_init(peer); };
    sink.uibc_deinit = [](std::shared_ptr<CP2pDevice>& peer) { uibc_deinit(peer); };
}
