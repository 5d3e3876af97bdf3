#include "msgsrv/msg_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "evpp/buffer.h"
#include "evpp/event_loop.h"
#include "evpp/sockets.h"
#include "led/led.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/media_sockets.h"
#include "msgsrv/msg_framing.h"
#include "msgsrv/msg_protocol.h"
#include "msgsrv/multishow_receive.h"
#include "msgsrv/server_log.h"
#include "netutil/netutil.h"
#include "rkdrm/display_hooks.h"
#include "thread_util.h"

namespace {

constexpr double kSilenceCheckSeconds = 6.0;
constexpr int64_t kSilenceLimitSeconds = 9;
// A sender that has sent nothing is closed by the first check this long
// after its connection: not one accepted just before the check, its
// greeting still on its way.
constexpr auto kFirstFrameGrace = std::chrono::seconds(1);
// A real sender greets as soon as it is connected. One that has not
// greeted by then is closed, whatever else it sends: heartbeats alone
// would keep its place for good.
constexpr int kGreetingSeconds = 10;
// The listening server's share of the log: room for a meeting's senders
// all setting up at once (some twenty lines each), then a line or two a
// second for each of a few, whatever number of connections come and go.
constexpr int kServerLogBurst = 300;
constexpr int kServerLogPerSecond = 20;
// A sender's input kept for its next turns, at most. A real sender's
// messages are a few hundred bytes a session.
constexpr size_t kMaxWaitingInput = 256 * 1024;

void set_leds(const CMirrorCtrl& ctx, LED_STATE red, LED_STATE blue)
{
    if (std::shared_ptr<Led> led = ctx.led.load()) {
        led->led_set_state(LED_RED, red);
        led->led_set_state(LED_BLUE, blue);
    }
}

// The sender's IPv4 address in network order, 0 when the text is no address.
uint32_t peer_ip_of(const evpp::TCPConnPtr& conn)
{
    struct sockaddr_in addr = {};
    return evpp::sock::ParseFromIPPort(conn->remote_addr(), &addr) ? addr.sin_addr.s_addr : 0;
}

// The address of an "address:port" text.
std::string address_of(const std::string& address_port)
{
    return address_port.substr(0, address_port.rfind(':'));
}

} // namespace

MsgServer::MsgServer(evpp::EventLoop* loop, const std::string& address, const std::string& name,
                     uint32_t thread_num)
    : evpp::TCPServer(loop, address, name, thread_num),
      ctx_(spMirrorCtrlPtr),
      conn_log_(name + " " + address, kServerLogBurst, kServerLogPerSecond)
{
    if (ctx_) {
        CMirrorCtrl& ctx = *ctx_;
        open_media_sockets(ctx.udp_media_socks, ctx.max_num_sta.load(), is_multishow_receiver(ctx));
        ctx.dec_ch_list.clear();
        for (int ch = 0; ch < ctx.dec_ch_num.load(); ++ch) ctx.dec_ch_list.push_back(ch);
        open_audio_socket(ctx);
    }
    SetConnectionCallback([this](const evpp::TCPConnPtr& conn) { onConnection(conn); });
    SetMessageCallback([this](const evpp::TCPConnPtr& conn, evpp::Buffer* buffer) { onMessage(conn, buffer); });
    passback_fd_ = -1;
    prepare_input_passback_fd();
}

MsgServer::~MsgServer()
{
    if (check_timer_) check_timer_->Cancel();
    if (passback_fd_ >= 0) ::close(passback_fd_);
    passback_fd_ = -1;
    conn_log_.end();
    // The sockets senders still hold belong to the pool as well.
    if (ctx_) {
        for (const auto& entry : conn_map_)
            if (entry.second) ctx_->udp_media_socks.emplace_back(entry.second->udp_port, entry.second->udp_fd);
        close_media_sockets(ctx_->udp_media_socks);
    }
    conn_map_.clear();
}

bool MsgServer::start()
{
    if (!Init() || !Start()) {
        LOG_ERROR << name() << " cannot listen on " << listen_addr();
        return false;
    }
    check_timer_ = loop()->RunEvery(evpp::Duration(kSilenceCheckSeconds), [this] { timer_check(); });
    return true;
}

void MsgServer::onConnection(const evpp::TCPConnPtr& conn)
{
    conn_log_.settle();
    LogCause cause(cause_log_, &conn_log_);
    LOG_CAUSED(DEBUG) << conn->remote_addr() << " is " << (conn->IsConnected() ? "UP" : "DOWN");
    if (conn->IsConnected()) {
        OnConnected(conn);
    } else {
        // Torn down whatever else goes on (a firmware update included), so
        // that its port, count and shown source come back.
        OnDisconnected(conn);
    }
}

const char* MsgServer::RefusedWhileUp(const evpp::TCPConnPtr& conn) const
{
    if (firmware_update_running()) return "firmware update";
    const CMirrorCtrl& ctx = *ctx_;
    if (!is_multishow_receiver(ctx)) return nullptr;
    const int type = ctx.multishow_type.load();
    if (type == 0 || (type == 1 && std::string_view(conn->remote_addr()).starts_with("192.168.120")))
        return "multishow receiver";
    return nullptr;
}

void MsgServer::OnConnected(const evpp::TCPConnPtr& conn)
{
    if (!ctx_) {
        conn->Close();
        return;
    }
    CMirrorCtrl& ctx = *ctx_;
    if (const char* why = RefusedWhileUp(conn)) {
        // Refused at once: the loop serves the other senders meanwhile.
        conn->Close();
        LOG_CAUSED(DEBUG) << conn->remote_addr() << " refused: " << why;
        return;
    }
    if (ctx.conn_num.load() >= ctx.max_num_sta.load()) {
        conn->Close();
        LOG_CAUSED(DEBUG) << "overflow!!! conn_num " << ctx.conn_num.load() << ",shutdow conn";
        return;
    }
    if (ctx.udp_media_socks.empty()) {
        conn->Close();
        LOG_CAUSED(ERROR) << " no free media port, conn_num " << ctx.conn_num.load() << ",shutdow conn";
        return;
    }
    // A real sender greets at once: one address gets a few places to do
    // it in, not all of them.
    std::string address = address_of(conn->remote_addr());
    if (!newcomers_.admit(address)) {
        conn->Close();
        LOG_CAUSED(DEBUG) << address << " refused: " << NewcomerLimit::kPerAddress
                          << " connections from it have not greeted";
        return;
    }
    tune_framed_connection(conn);

    auto info = std::make_shared<CConnInfo>();
    const auto [port, fd] = ctx.udp_media_socks.front();
    ctx.udp_media_socks.erase(ctx.udp_media_socks.begin());
    drain_socket(fd);
    info->udp_port = port;
    info->udp_fd = fd;
    info->conn = conn;
    info->peer_ip.store(peer_ip_of(conn), std::memory_order_release);
    conn->set_context(evpp::Any(info));
    conn_map_[conn] = info;
    SenderLink link{FrameReader(conn->remote_addr()), std::chrono::steady_clock::now(), std::move(address), nullptr,
                    nullptr, {}, false, {}};
    link.reader.log().draw_on(&conn_log_);
    link.greeting_due = loop()->RunAfter(evpp::Duration(double{kGreetingSeconds}),
                                         [this, alive = std::weak_ptr<char>(alive_), conn] {
                                             if (!alive.expired()) GreetingDue(conn);
                                         });
    links_.insert_or_assign(conn, std::move(link));

    IncConnNum();
    LOG_CAUSED(DEBUG) << " up mapsize " << conn_map_.size();
}

void MsgServer::OnDisconnected(const evpp::TCPConnPtr& conn)
{
    // What its reader was searching for and the lines it was not given
    // are told as it goes.
    if (auto link = links_.find(conn); link != links_.end()) {
        link->second.reader.end();
        Settled(link->second);
        links_.erase(link);
    }
    std::erase(held_turns_, conn);
    auto found = conn_map_.find(conn);
    if (found == conn_map_.end()) return;
    std::shared_ptr<CConnInfo> info = found->second;
    if (!info) {
        conn_map_.erase(found);
        return;
    }
    if (info->closing) {
        LOG_CAUSED(DEBUG) << ">>>>>>>is DisConnecting==== ";
        return;
    }
    info->closing = 1;
    if (info->video_on) {
        const auto began = std::chrono::steady_clock::now();
        DropMedia(conn, info, false);
        SourcesChanged(began);
    }
    ctx_->udp_media_socks.emplace_back(info->udp_port, info->udp_fd);
    conn_map_.erase(conn);
    conn->set_context(evpp::Any());
    DecConnNum();
    LOG_CAUSED(DEBUG) << " down mapsize " << conn_map_.size();
}

void MsgServer::Settled(SenderLink& link)
{
    if (link.greeting_due) link.greeting_due->Cancel();
    link.greeting_due.reset();
    if (link.newcomer_from.empty()) return;
    newcomers_.settled(link.newcomer_from);
    link.newcomer_from.clear();
}

void MsgServer::GreetingDue(const evpp::TCPConnPtr& conn)
{
    auto link = links_.find(conn);
    if (link == links_.end() || link->second.newcomer_from.empty() || !conn->IsConnected()) return;
    link->second.greeting_due.reset();
    LogCause cause(cause_log_, &conn_log_);
    LOG_CAUSED(DEBUG) << conn->remote_addr() << " has not greeted within " << kGreetingSeconds << " s: closed";
    conn->Close();
}

void MsgServer::onMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer)
{
    // A connection being closed, or one never admitted, reads nothing more.
    auto link = links_.find(conn);
    if (!conn->IsConnected() || link == links_.end()) {
        buffer->RetrieveAll();
        return;
    }
    link->second.input = buffer;
    link->second.reads.grew(buffer->length(), std::chrono::steady_clock::now());
    // A sender's last message counts from when it came, not from when its
    // turn is served: one waiting in the line behind others' starts still
    // sends its heartbeats.
    if (link->second.reader.frame_completed(buffer)) {
        if (auto found = conn_map_.find(conn); found != conn_map_.end() && found->second)
            found->second->last_seen = monotonic_seconds();
    }
    if (link->second.turn_queued) {
        // The turn already queued takes these bytes too. A sender whose
        // messages come faster than its turns serve them (no real one
        // comes near) is not kept waiting with them.
        if (buffer->length() > kMaxWaitingInput) {
            LOG_WITHIN(conn_log_, WARN) << conn->remote_addr() << " sends faster than it is served, "
                                        << buffer->length() << " bytes waiting: closed";
            conn->Close();
        }
        return;
    }
    TakeTurn(conn, link->second);
}

void MsgServer::TakeTurn(const evpp::TCPConnPtr& conn, SenderLink& link)
{
    LogCause cause(cause_log_, &link.reader.log());
    bool over = false;
    const bool more = link.reader.take_turn(link.input, [&](const uint8_t* body, uint32_t length, uint32_t from) {
        return ProcMsg(conn, body, length, from, over);
    });
    link.reads.shrank(link.input->length());
    if (more && conn->IsConnected()) QueueTurn(conn, link);
}

void MsgServer::QueueTurn(const evpp::TCPConnPtr& conn, SenderLink& link)
{
    link.turn_queued = true;
    held_turns_.push_back(conn);
    ArmHeldTurns();
}

void MsgServer::ArmHeldTurns()
{
    if (held_turns_.empty() || held_turn_due_) return;
    held_turn_due_ = true;
    const auto wait = std::max(sources_free_at_ - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    loop()->RunAfter(evpp::Duration(static_cast<int64_t>(wait_ns)), [this, alive = std::weak_ptr<char>(alive_)] {
        if (!alive.expired()) ServeHeldTurn();
    });
}

void MsgServer::ServeHeldTurn()
{
    held_turn_due_ = false;
    // A timer may come a little before its time.
    if (std::chrono::steady_clock::now() < sources_free_at_) {
        ArmHeldTurns();
        return;
    }
    while (!held_turns_.empty()) {
        const evpp::TCPConnPtr conn = std::move(held_turns_.front());
        held_turns_.pop_front();
        auto found = links_.find(conn);
        if (found == links_.end()) continue;
        found->second.turn_queued = false;
        if (!conn->IsConnected()) continue;
        serving_ = conn.get();
        TakeTurn(conn, found->second);
        serving_ = nullptr;
        break;
    }
    ArmHeldTurns();
}

bool MsgServer::MustWait(const evpp::TCPConnPtr& conn) const
{
    return std::chrono::steady_clock::now() < sources_free_at_ || (!held_turns_.empty() && serving_ != conn.get());
}

void MsgServer::CloseStartingTooOften(const evpp::TCPConnPtr& conn)
{
    // No real sender does: each start makes a decoder or binds the audio
    // socket on this loop, which every sender shares.
    LOG_WITHIN(conn_log_, WARN) << conn->remote_addr() << " starts and stops its video or audio too often: closed";
    conn->Close();
}

void MsgServer::SourcesChanged(std::chrono::steady_clock::time_point began)
{
    const auto now = std::chrono::steady_clock::now();
    sources_free_at_ = now + (now - began);
}

void MsgServer::timer_check()
{
    const auto now_precise = std::chrono::steady_clock::now();
    conn_log_.settle(now_precise);
    if (conn_map_.empty()) return;
    LogCause cause(cause_log_, &conn_log_);
    const int64_t now = monotonic_seconds();
    for (const auto& [conn, info] : conn_map_) {
        if (!info) continue;
        auto link = links_.find(conn);
        if (link != links_.end()) link->second.reader.log().settle(now_precise);
        const int64_t last_seen = info->last_seen.load();
        if (last_seen == 0) {
            // Nothing heard since the connection.
            if (link != links_.end() && now_precise - link->second.connected < kFirstFrameGrace) continue;
        } else if (now - last_seen <= kSilenceLimitSeconds) {
            continue;
        }
        LOG_CAUSED(DEBUG) << conn->remote_addr() << " is timeout";
        conn->Close();
    }
}

void MsgServer::EncodeMsg(uint8_t* buffer, uint8_t type)
{
    if (!buffer) return;
    switch (type) {
    case MSG_VSTART_SHARE:
    case MSG_VSTOP_SHARE:
    case MSG_ASTART_SHARE:
    case MSG_ASTOP_SHARE:
    case MSG_FULL_SCREEN:
    case MSG_SCREEN_FULL:
    case MSG_CODE_REFUSED:
    case MSG_HEARTBEAT:
        encode_one_byte(buffer, type);
        break;
    default:
        buffer[kMsgHeaderLen] = type;
        break;
    }
}

void MsgServer::SendMsg(const evpp::TCPConnPtr& conn, uint8_t type)
{
    uint8_t frame[kMsgFrameOneByte] = {};
    EncodeMsg(frame, type);
    if (conn) conn->Send(frame, sizeof frame);
}

void MsgServer::IncConnNum()
{
    CMirrorCtrl& ctx = *ctx_;
    const int32_t count = ++ctx.conn_num;
    if (ctx.media_num.load() == 0 && !ctx.local_playing && !hdmi_in_showable()) set_leds(ctx, LED_OFF, LED_ON);
    LOG_CAUSED(DEBUG) << " conn_num " << count;
}

void MsgServer::DecConnNum()
{
    CMirrorCtrl& ctx = *ctx_;
    int32_t count = ctx.conn_num.load();
    if (count > 0) ctx.conn_num = --count;
    const bool idle = !ctx.local_playing && !hdmi_in_showable();
    if (count > 0) {
        if (ctx.media_num.load() == 0 && idle) {
            set_leds(ctx, LED_OFF, LED_ON);
            LOG_CAUSED(DEBUG) << " LED_BLUE on ";
        }
    } else if (idle) {
        set_leds(ctx, LED_OFF, LED_BLINK);
        LOG_CAUSED(DEBUG) << " LED_BLUE blink ";
    }
    LOG_CAUSED(DEBUG) << " conn_num " << count;
}

void MsgServer::asyncIncConnNum()
{
    loop()->QueueInLoop([this] { IncConnNum(); });
}

void MsgServer::asyncDecConnNum()
{
    loop()->QueueInLoop([this] { DecConnNum(); });
}

int MsgServer::prepare_input_passback_fd()
{
    if (passback_fd_ >= 0) return -1;
    int fd = hh_socket_creat(1, 0, nullptr);
    if (fd > 0) {
        passback_fd_ = fd;
        LOG_DEBUG << "====== passback socket_creat ok,sock " << fd;
        return 0;
    }
    LOG_ERROR << "====== passback socket_creat fail...";
    return -1;
}

bool start_msg_server(evpp::EventLoop& loop, const std::string& address)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return false;
    auto server = std::make_shared<MsgServer>(&loop, address, "msgsrv", 0);
    if (!server->start()) return false;
    publish_msg_server(*ctx, server);
    return true;
}

void publish_msg_server(CMirrorCtrl& ctx, const std::shared_ptr<MsgServer>& server)
{
    ctx.msg_server.store(server);
    // After the store: a start the library tells from now on finds the
    // server itself; one told before is in the slot. When both reach the
    // server, its loop starts the source once.
    if (std::shared_ptr<CConnInfo> early = multishow_source()) server->asyncMultiShowStartMedia(early);
}

void MsgServer::LedsShowing()
{
    set_leds(*ctx_, LED_ON, LED_OFF);
}

void MsgServer::LedsIdle()
{
    if (ctx_->conn_num.load() > 0)
        set_leds(*ctx_, LED_OFF, LED_ON);
    else
        set_leds(*ctx_, LED_ON, LED_BLINK);
}
