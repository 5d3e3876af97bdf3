#pragma once

// The multicast library set up to receive, on an interface of the test's
// own network, with the program's multishow callbacks: as wb_thread sets it
// up on a multishow receiver.

#include "msgsrv/multishow_receive.h"
#include "multicast/multicast.h"

// 0, or the library's error.
inline int receive_through_multicast_library(const char* netif, const char* group = "224.0.8.8")
{
    VqMulticastParam param = {};
    param.role = MULTICAST_ROLE_RECEIVE;
    param.netif = const_cast<char*>(netif);
    param.group_ip = const_cast<char*>(group);
    param.on_video_data = OnMultiShowVideoData;
    param.on_audio_data = OnMultiShowAudioData;
    param.on_start_media = OnMultiShowStartMedia;
    param.on_stop_media = OnMultiShowStopMedia;
    param.on_host_info_change = OnMultiShowHostInfoChange;
    return VqMulticastLibInit(&param);
}
