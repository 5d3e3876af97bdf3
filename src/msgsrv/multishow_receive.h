#pragma once

#include <memory>

struct CConnInfo;

// A multishow receiver shows the screen another box sends through the
// multicast library, which calls these five callbacks (their results mean
// nothing to it). The sending box is one source of the message server, kept
// in one slot: a start replaces what the slot holds, a stop reaches the
// message server before the slot is emptied. Its frames go to the queue of
// the source's display channel, its PCM to the audio buffer as it comes.
int OnMultiShowStartMedia();
int OnMultiShowStopMedia();
// `info`: the sender's 72-byte host record (width, height, 4 bytes, name).
int OnMultiShowHostInfoChange(void* info);
int OnMultiShowVideoData(unsigned char* data, int len);
int OnMultiShowAudioData(unsigned char* data, int len);

// The source in the slot (empty while no multishow sender is active).
std::shared_ptr<CConnInfo> multishow_source();
