#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "evpp/invoke_timer.h"
#include "evpp/tcp_conn.h"
#include "evpp/tcp_server.h"
#include "msgsrv/conn_info.h"

class CMirrorCtrl;

// The TCP server the maker's senders connect to, and the one place where
// every source on the screen is registered. Everything it does runs on its
// loop's thread: connection events, messages, the silence check and the
// calls other threads post with the async members.
class MsgServer : public evpp::TCPServer {
public:
    // One record per admitted TCP sender, ordered by connection.
    using ConnMap = std::map<evpp::TCPConnPtr, std::shared_ptr<CConnInfo>>;

    // Opens the UDP media sockets (one per allowed sender from port 40000)
    // and the audio socket (39999) into the main context, fills the free
    // decoder channels and the input-passback socket.
    MsgServer(evpp::EventLoop* loop, const std::string& address, const std::string& name, uint32_t thread_num);
    // On the loop thread or once the loop has ended. Closes the passback
    // socket and the media sockets of the pool (not the audio socket).
    ~MsgServer() override;

    // Listens and checks for silent senders every 6 seconds; false (logged)
    // when the address cannot be listened on.
    bool start();

    // Loop thread.
    void onConnection(const evpp::TCPConnPtr& conn);
    void onMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer);
    // One frame body; 0 in every case.
    int ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t length);
    // Closes every sender silent for more than 9 seconds.
    void timer_check();

    // A frame of a box message in `buffer` (5 bytes for the one-byte types,
    // which get their length; any other type gets only its type byte).
    static void EncodeMsg(uint8_t* buffer, uint8_t type);
    // Loop thread (or any thread: the connection queues it). A one-byte message.
    static void SendMsg(const evpp::TCPConnPtr& conn, uint8_t type);

    // The connected count (TCP senders and the started sources of other
    // kinds) and the LEDs it drives. Loop thread; the async forms post.
    void IncConnNum();
    void DecConnNum();
    void asyncIncConnNum();
    void asyncDecConnNum();

    // ---- Source arbitration plugs in here (audio ownership, the other
    // kinds of source and moderator control build on the same members).
    // Starts the sender's video: 1 started, 0 refused, -1 no channel.
    int StartMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    void DropMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, bool keep_screen);
    // Shows the sender alone.
    void do_single_cmd(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    // Ends an AirPlay URL playback before another source starts.
    void stop_vmode_airplay();
    // The sender's own audio start and stop messages.
    void AudioStartShare(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    void AudioStopShare(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    // ----

    // Makes the input-passback socket unless one is open: 0, or -1.
    int prepare_input_passback_fd();

    // Loop thread.
    const ConnMap& conn_map() const { return conn_map_; }

private:
    void OnConnected(const evpp::TCPConnPtr& conn);
    void OnDisconnected(const evpp::TCPConnPtr& conn);
    bool RefusedWhileUp(const evpp::TCPConnPtr& conn) const;

    // Per message type (ProcMsg).
    // `remaining`: bytes of the body from this sub-message on.
    void HandleMessage(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, const uint8_t* msg,
                       uint32_t remaining);
    void OnVideoStart(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    void OnVideoStop(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    void OnFullScreen(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    void OnSenderInfo(std::shared_ptr<CConnInfo>& info, const uint8_t* block);
    void OnCapability(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, const uint8_t* msg);
    void OnGreeting(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, const uint8_t* msg,
                    uint32_t remaining);
    // The connection-code check of a start: false (with 0x14 and 0x55 sent)
    // when the sender must type the box's code and typed another.
    bool PassesCodeCheck(const evpp::TCPConnPtr& conn, const CConnInfo& info);

    std::shared_ptr<CMirrorCtrl> ctx_;
    ConnMap conn_map_;
    evpp::InvokeTimerPtr check_timer_;
    int passback_fd_ = -1;
    struct sockaddr_in passback_addr_ = {};
};

// Makes the message server on `loop` for `address`, keeps it in the main
// context and starts it; false when it did not start. Runs on the thread
// that will run the loop.
bool start_msg_server(evpp::EventLoop& loop, const std::string& address);
