#pragma once

// The box's receive side as the receive benchmarks use it: a main context
// with one channel, its reassembly buffer and FEC receivers, and a casting
// sender on the loopback address, as start-up and the message server make
// them; the decode thread's side is take_frame().

#include <arpa/inet.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "evpp/sockets.h"
#include "evpp/udp/udp_server.h"
#include "fec/fec_format.h"
#include "fec/fec_receiver.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "receive/udp_receive.h"

struct OneChannelBox {
    std::shared_ptr<CConnInfo> sender = std::make_shared<CConnInfo>();
    std::shared_ptr<evpp::Any> context = std::make_shared<evpp::Any>(sender);

    explicit OneChannelBox(bool fec = false)
    {
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr->dec_ch_num = 1;
        spFrameBuf[0] = std::shared_ptr<uint8_t[]>(new uint8_t[kFrameBufSize]);
        open_fec_receivers(1, nullptr);
        sender->video_on = 1;
        sender->fec_video = fec;
        sender->peer_ip = htonl(INADDR_LOOPBACK);
    }
    ~OneChannelBox()
    {
        if (auto server = spMirrorCtrlPtr->udp_server.load()) server->Quit();
        if (fd_ >= 0) close(fd_);
        release_fec_receivers(1);
        spFrameBuf[0].reset();
        spMirrorCtrlPtr.reset();
    }
    OneChannelBox(const OneChannelBox&) = delete;
    OneChannelBox& operator=(const OneChannelBox&) = delete;

    // The receive server, with the sender's socket (loopback, any port) on
    // channel 0; the port, or -1.
    int serve_on_loopback()
    {
        if (create_udp_receive_server(*spMirrorCtrlPtr) != 0) return -1;
        fd_ = evpp::sock::CreateUDPServer(0);
        int size = 8 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in local = {};
        socklen_t len = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        spMirrorCtrlPtr->udp_server.load()->Start(0, fd_, ntohs(local.sin_port), context);
        return ntohs(local.sin_port);
    }

    // The decode thread's side: waits for the frame and takes it. False
    // when none came within a second (a datagram was lost).
    static bool take_frame()
    {
        CMirrorCtrl& ctx = *spMirrorCtrlPtr;
        timespec deadline = {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        while (sem_timedwait(&ctx.ch_sem[0], &deadline) != 0)
            if (errno != EINTR) return false;
        MutexLockGuard guard(ctx.ch_lock[0]);
        ctx.ch_frame_list[0].pop_front();
        return true;
    }
    // The FEC receiver starts over (the same numbered frames come again).
    static void fresh_fec_receiver()
    {
        FecReceiverUninit(0);
        FecSetOnFrameCallback(0, OnSampleFrameCallback);
        FecReceiverInit(0, kFecKindVideo);
    }

private:
    int fd_ = -1;
};
