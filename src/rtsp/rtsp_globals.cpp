// Every table of the restreaming server, in the order they must be made:
// the lock, the pools, the queues (destroyed before the pools, so that a
// packet still queued gives its block back first), then the client tables.

#include "rtsp/frame_pool.h"
#include "rtsp/rtsp_server.h"

ThreadLocker g_rtsp_server_locker;
PcmPool g_rtsp_pcm_pool;
AacPool g_rtsp_aac_pool;
H264Pool g_rtsp_h264_pool;
PcmQueue g_rtsp_pcm_queue;
AacQueue g_rtsp_aac_queue;
H264Queue g_rtsp_h264_queue;

std::map<RtspClientKey, rtsp_server_media_t> g_client_ip_media_map;
std::list<int> g_port_for_client;
std::map<RtspClientKey, int> g_client_ip_port_map;
std::map<std::string, RtspSrvFileDescription> g_rtsp_server_describes;
std::atomic<int> g_rtsp_server_start_play{0};
std::atomic<int> g_rtsp_audio_start{0};

DataPacket create_pcm_packet() { return g_rtsp_pcm_pool.acquire(); }
DataPacket create_aac_packet() { return g_rtsp_aac_pool.acquire(); }
DataPacket create_h264_packet() { return g_rtsp_h264_pool.acquire(); }
