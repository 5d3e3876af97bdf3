#pragma once

#include <netinet/in.h>
#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "evpp/invoke_timer.h"
#include "evpp/tcp_conn.h"
#include "evpp/tcp_server.h"
#include "msgsrv/conn_info.h"
#include "msgsrv/msg_framing.h"
#include "msgsrv/presentation.h"
#include "msgsrv/read_times.h"
#include "msgsrv/source_hooks.h"
#include "msgsrv/start_rate.h"
#include "netutil/guess_limiter.h"
#include "netutil/newcomer_limit.h"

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

    // Loop thread. A sender's messages are handled in turns: a turn ends
    // after a message that started or stopped a source (a decoder or the
    // audio socket set up or torn down), and the rest waits for the next
    // turn, after the other connections' events, so that no sender holds
    // the loop from the others. The next start or stop of any sender waits
    // as long as the last one took: such work has at most half the loop.
    // Those that wait are served one at a time in the order they came, so
    // that senders get their windows in the order they asked.
    void onConnection(const evpp::TCPConnPtr& conn);
    void onMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer);
    // One frame body from `from` on, until the sender's turn is over (`over`
    // is then set); where it stopped (`length` once the body is done).
    uint32_t ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t length, uint32_t from, bool& over);
    // Closes every sender silent for more than 9 seconds, and one that has
    // sent nothing since it connected a second or more ago.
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

    // ---- Source arbitration: what is on the screen, in which window, with
    // which decoder channel and receive slot. Loop thread; the async forms
    // post the call into the loop (arguments copied) and return at once.

    // A TCP sender's video: 1 started, 0 refused (screen full and locked,
    // 0x19 sent), -1 no free channel.
    int StartMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    // Ends a TCP sender's video and audio. keep_screen: the last source
    // leaving does not bring the home picture back.
    void DropMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, bool keep_screen);
    // The shown-source count and what its edges drive (LEDs, pictures, the
    // casting library's busy notice).
    void IncMediaNum();
    void DecMediaNum(bool keep_screen);
    void asyncIncMediaNum();
    void asyncDecMediaNum(bool keep_screen);
    // Sources of one kind above window p move down one window (the zoom
    // follows its source).
    void UpdateSenderDisplayList(uint32_t p);
    void UpdateHdmiInDisplayList(uint32_t p);
    void UpdateMiracastDisplayList(uint32_t p);
    void UpdateAirplayDisplayList(uint32_t p);
    // Senders, AirPlay and Miracast (not the HDMI input).
    void UpdateDisplayList(uint32_t p);
    void asyncUpdateDisplayList(uint32_t p);
    // Ends every source of every kind.
    void stop_all();
    void asyncNotifyStopAll();
    // Makes room: the source in window 0 (oldest_only) or every source ends.
    void NotifyQuit(bool hold, bool keep_screen, bool oldest_only);
    void asyncNotifyQuit(bool hold, bool keep_screen, bool oldest_only);
    // Takes the display frames of one channel off the display list.
    void deleteFrameFromDisplayList(int channel);

    // ---- Audio ownership: a stack of the sources that want audio; the top
    // owns it.
    // Any thread: true when `info` is not the owner (false for null).
    bool IsNotLastAudio(const std::shared_ptr<CConnInfo>& info) const;
    // Any thread: a shown TCP sender that sends audio without owning it is
    // told to stop.
    void NotifyAudioStop(const std::shared_ptr<CConnInfo>& info);
    // Receive thread: the audio channel is bound to the top of the stack again.
    void RebindAudio();
    // The owner is told to stop (it stays on the stack).
    void NotifyCurentAudioStop();
    // The top gets the audio (its previous top was removed).
    void NotifyLastAudioStart();
    // The sender's own audio start and stop messages.
    void AudioStartShare(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    void AudioStopShare(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);

    // ---- Sources of the other kinds, started and stopped by their own code.
    // AirPlay: the creator learns the outcome from video_on (1) or
    // start_result (-1).
    void AirplayStartMedia(_Player_s* player, std::shared_ptr<CConnInfo>& info);
    void asyncAirplayStartMedia(_Player_s* player, std::shared_ptr<CConnInfo> info);
    void AirplayDropMedia(_Player_s* player, std::shared_ptr<CConnInfo>& info, bool keep_screen);
    void asyncAirplayDropMedia(_Player_s* player, std::shared_ptr<CConnInfo> info, bool keep_screen);
    // Everything but `info` and multishow streams ends.
    void AirplayDropOthers(_Player_s* player, std::shared_ptr<CConnInfo>& info, bool flag);
    void asyncAirplayDropOthers(_Player_s* player, std::shared_ptr<CConnInfo> info, bool flag);
    // Every AirPlay sender but `keep` (may be empty) ends and is kicked out.
    void stop_all_airplay(const std::shared_ptr<CConnInfo>& keep);
    void stop_others_airplay(const std::shared_ptr<CConnInfo>& keep);
    // Ends an AirPlay URL playback before another source starts.
    void stop_vmode_airplay();
    // HDMI input: `sem` (may be null) is posted once the call has finished.
    void HdmiStartMedia(sem_t* sem, std::shared_ptr<CConnInfo>& info);
    void asyncHdmiStartMedia(sem_t* sem, std::shared_ptr<CConnInfo> info);
    void HdmiStopMedia(sem_t* sem, std::shared_ptr<CConnInfo>& info, bool keep_screen);
    void asyncHdmiStopMedia(sem_t* sem, std::shared_ptr<CConnInfo> info, bool keep_screen);
    // Multishow streams of the casting libraries. A source is started once at
    // most (start_result 1, or -1 when refused), and never after its stop.
    void MultiShowStartMedia(std::shared_ptr<CConnInfo>& info);
    void asyncMultiShowStartMedia(std::shared_ptr<CConnInfo> info);
    void MultiShowStopMedia(std::shared_ptr<CConnInfo>& info);
    void asyncMultiShowStopMedia(std::shared_ptr<CConnInfo> info);
    // The sending box's host record, kept in the source's record on the
    // loop, which alone reads it (logged when it changed).
    void MultiShowHostInfo(CConnInfo& info, const SenderInfo& record);
    void asyncMultiShowHostInfo(std::shared_ptr<CConnInfo> info, const SenderInfo& record);
    // Miracast: the start makes the source's record, which the peer keeps.
    void MiracastStartMedia(const std::shared_ptr<CP2pDevice>& peer);
    void asyncMiracastStartMedia(std::shared_ptr<CP2pDevice> peer);
    void MiracastDropMedia(std::shared_ptr<CConnInfo>& info, bool keep_screen);
    void asyncMiracastDropMedia(std::shared_ptr<CConnInfo> info, bool keep_screen);

    // ---- Moderator control, encoder-size notices, input passback.
    // Appends one record per source to `out`, then posts `sem`.
    void GetSenderInfo(sem_t* sem, std::vector<tagPresentationSender>* out);
    void asyncGetSenderInfo(sem_t* sem, std::vector<tagPresentationSender>* out);
    // One command to the source that `name` (address text) names.
    void CtrlSender(const std::string& name, tagPresentationCtrlCmd cmd);
    void asyncCtrlSender(const char* name, tagPresentationCtrlCmd cmd);
    // Shows `info` alone; `conn` is empty for sources of other kinds.
    void do_single_cmd(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info);
    // Every shown TCP sender is told the encoder size of its window.
    void NotifySenderChangeRes();
    void asyncNotifySenderChangeRes();
    // The source zoomed into window `position` gets the audio (and a TCP
    // sender the full-screen size); positions outside 0..8 are ignored.
    void NotifySenderChangeResCh(int position);
    void asyncNotifySenderChangeResCh(int position);

    // Makes the input-passback socket unless one is open: 0, or -1.
    int prepare_input_passback_fd();
    // Input-capture thread: points the passback address at the TCP sender
    // in window `position`; -1 when none is there.
    int update_passback_addr(int position);
    // Input-capture thread: one input packet to the TCP sender in window
    // `position`; the bytes sent, or -1.
    int send_input_passback(int position, unsigned char* data, int len);
    // The same for the one sender shown alone.
    int prepare_input_passback();
    int send_input_passback(unsigned char* data, int len);
    // The decoded size of the one sender shown alone (w, h untouched otherwise).
    void get_decoded_res(int& w, int& h);

    // Any thread: the source record of an AirPlay player (empty when it is
    // not a source), the number of AirPlay sources, the TCP senders shown.
    std::shared_ptr<CConnInfo> airplay_source(const _Player_s* player) const;
    int airplay_player_count() const;
    int shown_sender_count() const;
    // Any thread: the peer of the one Miracast source while it is the only
    // source on the screen; empty otherwise (local input then goes back to
    // it over its own channel).
    std::shared_ptr<CP2pDevice> lone_miracast_peer() const;
    // ----

    // Loop thread.
    const ConnMap& conn_map() const { return conn_map_; }

private:
    // What the loop keeps for each admitted sender besides its record: its
    // frame reader with its share of the log, when it connected, its
    // address and the time left to greet until it has greeted, and its turns.
    struct SenderLink {
        FrameReader reader;
        std::chrono::steady_clock::time_point connected;
        std::string newcomer_from;
        evpp::InvokeTimerPtr greeting_due;
        // The connection's input (it lives as long as the connection), for
        // the turns after the read that brought it, and when its bytes came.
        evpp::Buffer* input = nullptr;
        ReadTimes reads;
        bool turn_queued = false;
        StartRate starts;
    };

    void OnConnected(const evpp::TCPConnPtr& conn);
    void OnDisconnected(const evpp::TCPConnPtr& conn);
    // Why a connecting sender is refused at once (null: it is not).
    const char* RefusedWhileUp(const evpp::TCPConnPtr& conn) const;

    // The sender has greeted, or is gone: it no longer counts against its
    // address as a newcomer, and has no time to greet in.
    void Settled(SenderLink& link);
    // Closes the sender unless it has greeted by now.
    void GreetingDue(const evpp::TCPConnPtr& conn);
    // One turn of a sender's messages; the next is queued when some are left.
    void TakeTurn(const evpp::TCPConnPtr& conn, SenderLink& link);
    // The sender's next turn waits behind the turns held before it.
    void QueueTurn(const evpp::TCPConnPtr& conn, SenderLink& link);
    // The first held turn, once a start or stop may run again; then the
    // next is due.
    void ServeHeldTurn();
    void ArmHeldTurns();
    // A start or stop of `conn` must wait: the box is still busy with the
    // last one, or others wait before it.
    bool MustWait(const evpp::TCPConnPtr& conn) const;
    // A start or stop that began at `began` has just ended: the next waits
    // as long as it took.
    void SourcesChanged(std::chrono::steady_clock::time_point began);
    // With its line (kept out of the code run for every message, whose
    // stack frame each line would enlarge).
    void CloseStartingTooOften(const evpp::TCPConnPtr& conn);

    // Per message type (ProcMsg, which ends the sender's turn after one that
    // started or stopped a source, and closes a sender that starts too
    // often). `remaining`: bytes of the body from this sub-message on.
    // What they log counts against the sender's `log`.
    void HandleMessage(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log,
                       const uint8_t* msg, uint32_t remaining);
    void OnVideoStart(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log);
    void OnVideoStop(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log);
    void OnFullScreen(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log);
    void OnSenderInfo(std::shared_ptr<CConnInfo>& info, LogBudget& log, const uint8_t* block);
    void OnCapability(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log,
                      const uint8_t* msg);
    void OnGreeting(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log,
                    const uint8_t* msg, uint32_t remaining);
    // The connection-code check of a start: false (with 0x14 and 0x55 sent)
    // when the sender must type the box's code and typed another.
    bool PassesCodeCheck(const evpp::TCPConnPtr& conn, const CConnInfo& info, LogBudget& log);

    // Source arbitration (msg_arbitration.cpp).
    // A free decoder channel for a starting source, or -1 (logged) when none
    // is free or every window is taken.
    int TakeChannel();
    // A stopped source's channel goes back to the end of the free list.
    void ReturnChannel(const CConnInfo& info);
    // A new decoder and decode thread for a source on its channel.
    void StartDecoder(std::shared_ptr<CConnInfo>& info);
    // Tells the source's decode thread to end and waits until it has.
    void StopDecoder(CConnInfo& info);
    void StartReceive(const std::shared_ptr<CConnInfo>& info);
    void StopReceive(const CConnInfo& info);
    // A source leaves window p: a zoom on it ends, and every source above
    // it moves down one window.
    void ReleaseWindow(uint32_t p);
    void HidePicture();
    // The LEDs while sources are shown, and once none is (by the connected count).
    void LedsShowing();
    void LedsIdle();
    // A sender's entry in the shown list, or the list's end.
    std::vector<std::pair<evpp::TCPConnPtr, std::shared_ptr<CConnInfo>>>::iterator FindShown(const CConnInfo* info);

    // Audio ownership (msg_audio.cpp).
    void RemoveAudio(const std::shared_ptr<CConnInfo>& info);
    // `info` becomes the owner: on top of the stack with its audio on, both
    // at once for the receive thread, which reads them.
    void PushAudio(const std::shared_ptr<CConnInfo>& info);
    // Puts `info` directly under the owner (or alone on an empty stack).
    void QueueAudio(const std::shared_ptr<CConnInfo>& info);
    // A starting AirPlay, HDMI-in or Miracast source becomes the owner,
    // unless the display is zoomed on another window.
    void PlaceAudio(const std::shared_ptr<CConnInfo>& info);
    // The owner leaves the stack and the next one gets the audio.
    void HandAudioOver(const std::shared_ptr<CConnInfo>& info);
    void StartAudioReceive(const std::shared_ptr<CConnInfo>& info);
    void StopAudioReceive();
    void ClearPcm();
    void SetAirplayVolume(int volume);
    // `info` owns the audio: on top of the stack with its audio on.
    bool IsAudioOwner(const std::shared_ptr<CConnInfo>& info) const;

    // Moderator (msg_moderator.cpp).
    void CtrlHdmiIn(std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd);
    void CtrlTcpSender(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd);
    void CtrlAirplay(_Player_s* player, std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd);
    void CtrlMiracast(std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd);
    void SendEncoderReset(const evpp::TCPConnPtr& conn, CConnInfo& info, int size_class);

    // Other kinds of source (msg_sources.cpp).
    void KickAirplay(const std::string& address);
    // An AirPlay source is dropped (unless `drop` is false) and kicked out
    // of the receiver; `why` (may be null) is logged with its address.
    void EndAirplayPlayer(_Player_s* player, const char* why, bool drop, bool keep_screen);
    // Every TCP sender (told 0x14) and every Miracast source ends.
    void EndSendersAndMiracast();
    void EndMiracastSession(const std::shared_ptr<MiraCast>& session);

    struct AirplayPlayer {
        std::shared_ptr<CConnInfo> info;
        std::string address;
    };
    struct MiracastSource {
        std::shared_ptr<CConnInfo> info;
        std::shared_ptr<MiraCast> session;
        std::string ip;
    };

    // Lines written meanwhile count against `log` (null: against none),
    // those of the code called further in as well.
    class LogCause {
    public:
        LogCause(LogBudget*& cause, LogBudget* log) : cause_(cause), before_(cause), thread_(log) { cause = log; }
        ~LogCause() { cause_ = before_; }
        LogCause(const LogCause&) = delete;
        LogCause& operator=(const LogCause&) = delete;

    private:
        LogBudget*& cause_;
        LogBudget* before_;
        LogCauseScope thread_;
    };

    std::shared_ptr<CMirrorCtrl> ctx_;
    ConnMap conn_map_;
    std::map<evpp::TCPConnPtr, SenderLink> links_; // the same keys as conn_map_
    // The listening server's share of the log: the lines of connections
    // coming and going, and, drawn on by each sender's own share, every
    // line a sender causes, so that many connections, or one that keeps
    // coming back with a fresh share, cost no more than a few lines a second.
    LogBudget conn_log_;
    // Loop thread: the share the lines written now count against (see
    // server_log.h); null for work no peer caused.
    LogBudget* cause_log_ = nullptr;
    // Loop thread: when a sender's message may start or stop a source again.
    std::chrono::steady_clock::time_point sources_free_at_{};
    // Loop thread: the senders whose turn waits, each once, in the order
    // their turns were held; the one being served; whether the next is due.
    std::deque<evpp::TCPConnPtr> held_turns_;
    const evpp::TCPConn* serving_ = nullptr;
    bool held_turn_due_ = false;
    // Queued turns find the server gone through it.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    GuessLimiter code_guesses_; // wrong connection codes by sender address
    NewcomerLimit newcomers_;   // connections that have not greeted, by address
    evpp::InvokeTimerPtr check_timer_;

    // The loop alone changes the shown list, the audio stack and the source
    // registers below, under this lock; other threads read them under it.
    mutable std::mutex sources_lock_;
    std::map<_Player_s*, AirplayPlayer> airplay_players_;
    std::list<MiracastSource> miracast_; // in start order
    std::shared_ptr<CConnInfo> hdmi_started_; // the HDMI-in record while it is a source
    std::list<std::shared_ptr<CConnInfo>> multishow_; // shown multishow streams

    std::mutex passback_lock_; // the passback socket's address
    int passback_fd_ = -1;
    struct sockaddr_in passback_addr_ = {};
};

// Makes the entries through which the display and the receive path reach
// the message server of the main context. Start-up makes them before any
// thread that calls them runs; until the server exists they do nothing.
void install_msg_server_hooks();

// Makes the message server on `loop` for `address`, keeps it in the main
// context and starts it; false when it did not start. Runs on the thread
// that will run the loop.
bool start_msg_server(evpp::EventLoop& loop, const std::string& address);

// Keeps `server` in the main context, where every other part finds it, and
// has it show the sending box that a multishow receiver's casting library
// began to follow before the server was there (the library is set up first,
// and tells a start only once).
void publish_msg_server(CMirrorCtrl& ctx, const std::shared_ptr<MsgServer>& server);
