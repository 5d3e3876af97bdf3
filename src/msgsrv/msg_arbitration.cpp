// Source arbitration plugs in here: which sources are on the screen, in
// which window, with which decoder and receive slot, and who owns the
// audio. Until it is built, these members do only what the message flow
// needs: a start marks the sender's video on, a stop marks it off, and the
// audio messages mark its audio on and off, so that starts, stops, the full
// screen request, the code check and teardown run end to end.
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_server.h"
#include "rkdrm/display.h"

int MsgServer::StartMedia(const evpp::TCPConnPtr&, std::shared_ptr<CConnInfo>& info)
{
    LOG_DEBUG << "------";
    info->video_on = 1;
    return 1;
}

void MsgServer::DropMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, bool)
{
    LOG_DEBUG << "------" << (conn ? conn->remote_addr() : std::string());
    info->video_on = 0;
    info->audio_on = 0;
}

void MsgServer::do_single_cmd(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info)
{
    if (info->video_on || StartMedia(conn, info) == 0) return;
    if (std::shared_ptr<Display> display = ctx_->display.load())
        display->drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
}

void MsgServer::stop_vmode_airplay() {}

void MsgServer::AudioStartShare(const evpp::TCPConnPtr&, std::shared_ptr<CConnInfo>& info)
{
    if (info->audio_on || !info->video_on) return;
    info->audio_on = 1;
    LOG_DEBUG << " MSG_ASTART_SHARE";
}

void MsgServer::AudioStopShare(const evpp::TCPConnPtr&, std::shared_ptr<CConnInfo>& info)
{
    if (!info->audio_on) return;
    info->audio_on = 0;
    LOG_DEBUG << " MSG_ASTOP_SHARE";
}
