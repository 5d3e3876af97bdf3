/*
 * Single definitions of the shared controller pointer, per-channel frame buffers and version
 * string.
 */
#include "main.h"

std::shared_ptr<CMirrorCtrl> spMirrorCtrlPtr;
std::shared_ptr<uint8_t[]> spFrameBuf[kMaxChannels];
char g_version[32] = {};
