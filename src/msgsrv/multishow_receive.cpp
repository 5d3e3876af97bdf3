#include "msgsrv/multishow_receive.h"

#include <cstring>
#include <mutex>
#include <new>

#include "main.h"
#include "msgsrv/conn_info.h"
#include "msgsrv/msg_server.h"
#include "receive/frame_queue.h"

namespace {

// The library may call from more than one thread: the slot is read and
// changed under its lock, and the message server is called outside it.
std::mutex g_slot_lock;
std::shared_ptr<CConnInfo> g_slot;

std::shared_ptr<MsgServer> msg_server(const std::shared_ptr<CMirrorCtrl>& ctx)
{
    return ctx ? ctx->msg_server.load() : nullptr;
}

} // namespace

std::shared_ptr<CConnInfo> multishow_source()
{
    std::lock_guard<std::mutex> guard(g_slot_lock);
    return g_slot;
}

int OnMultiShowStartMedia()
{
    std::shared_ptr<CConnInfo> source(new (std::nothrow) CConnInfo);
    if (!source) return -1;
    std::shared_ptr<CConnInfo> earlier;
    {
        std::lock_guard<std::mutex> guard(g_slot_lock);
        earlier = g_slot;
        g_slot = source;
    }
    std::shared_ptr<MsgServer> server = msg_server(spMirrorCtrlPtr);
    if (!server) return 0;
    // An earlier source that never saw its stop leaves its window first.
    if (earlier) server->asyncMultiShowStopMedia(earlier);
    server->asyncMultiShowStartMedia(source);
    return 0;
}

int OnMultiShowStopMedia()
{
    std::shared_ptr<CConnInfo> source = multishow_source();
    if (std::shared_ptr<MsgServer> server = msg_server(spMirrorCtrlPtr); server && source)
        server->asyncMultiShowStopMedia(source);
    std::lock_guard<std::mutex> guard(g_slot_lock);
    // A start that came in between keeps its source.
    if (g_slot == source) g_slot.reset();
    return 0;
}

int OnMultiShowHostInfoChange(void* info)
{
    std::shared_ptr<CConnInfo> source = multishow_source();
    if (!info || !source) return 0;
    SenderInfo record;
    memcpy(&record, info, sizeof(record));
    // The name stays within its field and ends there.
    record.name[sizeof(record.name) - 1] = '\0';
    // The server's loop reads the record (its decoder is made there): the
    // change is made there too.
    if (std::shared_ptr<MsgServer> server = msg_server(spMirrorCtrlPtr)) server->asyncMultiShowHostInfo(source, record);
    return 0;
}

int OnMultiShowVideoData(unsigned char* data, int len)
{
    std::shared_ptr<CConnInfo> source = multishow_source();
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!source || !ctx) return 0;
    // The channel the message server gave the source; 0 until it has.
    push_frame_packet(*ctx, static_cast<int>(source->channel.load()), data, len);
    return 0;
}

int OnMultiShowAudioData(unsigned char* data, int len)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (ctx && data && len > 0) pcm_append(*ctx, data, static_cast<size_t>(len));
    return 0;
}
