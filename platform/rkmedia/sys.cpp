/*
 * Sends the generic buffer call to the video or audio channel by module. Any other module gets
 * null, and system init has nothing to set up.
 */
#include "rkmedia/paced_channel.h"

RK_S32 RK_MPI_SYS_Init(void) { return RK_SUCCESS; }

MEDIA_BUFFER RK_MPI_SYS_GetMediaBuffer(MOD_ID_E mod, RK_S32 chn, RK_S32 timeout_ms)
{
    switch (mod) {
    case RK_ID_VI: return vi_get_buffer(chn, timeout_ms);
    case RK_ID_AI: return ai_get_buffer(chn, timeout_ms);
    }
    return nullptr;
}
