/*
 * Forwards a multishow sender's media start, media stop and PCM blocks to the multicast library
 * (type 0) or the unicast library (type 1). sender_library picks the library from the box's state,
 * and each call sends to at most one of them.
 */
#include "msgsrv/multishow_calls.h"

#include "mirror_ctrl.h"
#include "multicast/multicast.h"
#include "unicast/unicast.h"

namespace {

// 0 multicast, 1 unicast, -1 when nothing is to be told.
int sender_library(const CMirrorCtrl& ctx)
{
    // Multishow off, or any mode but 1, gives -1, and so does any type other than 0 or 1; each
    // call below then sends nothing.
    if (ctx.multishow_on.load() == 0 || ctx.multishow_mode.load() != 1) return -1;
    const int type = ctx.multishow_type.load();
    return type == 0 || type == 1 ? type : -1;
}

} // namespace

void multishow_start_media(const CMirrorCtrl& ctx)
{
    const int library = sender_library(ctx);
    if (library == 0) MulticastInterface_StartMedia();
    if (library == 1) UnicastInterface_StartMedia();
}

void multishow_stop_media(const CMirrorCtrl& ctx)
{
    const int library = sender_library(ctx);
    if (library == 0) MulticastInterface_StopMedia();
    if (library == 1) UnicastInterface_StopMedia();
}

void multishow_send_audio(const CMirrorCtrl& ctx, unsigned char* pcm, int len)
{
    const int library = sender_library(ctx);
    if (library == 0) MulticastInterface_SndAudioData(pcm, len);
    if (library == 1) UnicastInterface_SndAudioData(pcm, len);
}
