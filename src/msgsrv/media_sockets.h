#pragma once

#include <utility>
#include <vector>

class CMirrorCtrl;

// The UDP sockets senders send their media to: one per allowed sender from
// port 40000 up (handed out at connect, given back at disconnect), and the
// one audio socket on port 39999 that the audio owner is bound to.
constexpr int kMediaPortBase = 40000;
constexpr int kAudioPort = 39999;

using MediaSocketPool = std::vector<std::pair<int, int>>; // {port, socket}

// Appends sockets to `pool` from port 40000 up until it holds `count`; a
// busy port is skipped and the search ends at port 65535. Each gets a
// receive buffer of 1 MiB on a multishow receiver, else 512 KiB. Returns
// the number of sockets in the pool.
int open_media_sockets(MediaSocketPool& pool, int count, bool multishow_receiver);
// Closes every socket of the pool and empties it.
void close_media_sockets(MediaSocketPool& pool);
// Makes the audio socket and keeps it in the main context; it lives as long
// as the process. -1 (the context unchanged) when the port is busy.
int open_audio_socket(CMirrorCtrl& ctx);
// Drops the datagrams still queued on a socket, so that a port handed to a
// new sender starts empty.
void drain_socket(int fd);
