#pragma once

class CMirrorCtrl;

// What a multishow sender tells the casting library of its multishow type
// (0 multicast, 1 unicast): that the box starts or stops showing sources of
// its own (the first source starts, the last one stops, or USB-disk
// playback starts or ends), and every PCM block it plays. A box that is no
// multishow sender, or of another type, tells nothing.
void multishow_start_media(const CMirrorCtrl& ctx);
void multishow_stop_media(const CMirrorCtrl& ctx);
void multishow_send_audio(const CMirrorCtrl& ctx, unsigned char* pcm, int len);
