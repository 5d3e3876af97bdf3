#pragma once

#include <functional>
#include <memory>

struct CConnInfo;
struct CP2pDevice;

// What the decoder needs of the Miracast sink, which is built on top of it.
// The sink installs its entries at start-up, before any decoder runs; an
// entry left empty means there is no sink.
struct CodecHooks {
    // Asks a Miracast source for a new key frame.
    std::function<void(std::shared_ptr<CConnInfo>& conn)> miracast_req_idr;
    // The peer asked for the Windows-specific display parameters: a PC
    // source, whose picture has no black pillars to measure.
    std::function<bool(const CP2pDevice& peer)> p2p_is_pc_source;
};

CodecHooks& codec_hooks();
