// Which casting library hears a multishow sender's busy notices and audio,
// by the box's multishow settings.
#include "msgsrv/multishow_calls.h"

#include <gtest/gtest.h>

#include "mirror_ctrl.h"
#include "multicast/multicast_stats.h"
#include "unicast/unicast_stats.h"

namespace {

struct Heard {
    uint64_t multicast_start, multicast_stop, multicast_audio_bytes;
    uint64_t unicast_start, unicast_stop, unicast_audio_bytes;
    bool operator==(const Heard&) const = default;
};

Heard after_calls(int on, int mode, int type)
{
    multicast_reset_stats();
    unicast_reset_stats();
    CMirrorCtrl ctx;
    ctx.multishow_on = on;
    ctx.multishow_mode = mode;
    ctx.multishow_type = type;
    unsigned char pcm[1920] = {};
    multishow_start_media(ctx);
    multishow_send_audio(ctx, pcm, sizeof pcm);
    multishow_stop_media(ctx);
    MulticastStats m = multicast_stats();
    UnicastStats u = unicast_stats();
    return {m.start_media, m.stop_media, m.audio_bytes, u.start_media, u.stop_media, u.audio_bytes};
}

TEST(MultishowCalls, OnlyASenderTellsTheLibraryOfItsType)
{
    const Heard none = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(after_calls(1, 1, 0), (Heard{1, 1, 1920, 0, 0, 0}));
    EXPECT_EQ(after_calls(1, 1, 1), (Heard{0, 0, 0, 1, 1, 1920}));
    EXPECT_EQ(after_calls(1, 1, 2), none); // the restreaming server takes no notices
    EXPECT_EQ(after_calls(1, 0, 0), none); // a receiver
    EXPECT_EQ(after_calls(0, 1, 0), none); // multishow off
}

} // namespace
