#pragma once

// The Wi-Fi Direct (P2P) side of the Miracast sink: the sink controller and
// one record per peer, the P2P supplicant driven through its control
// interface from one event loop, and the group networking that brings a
// peer's Wi-Fi Display session up.
//
// Threads: miracast_run (the "miracastth" thread) runs the event loop and
// the event machine; the peer threads (sink_go_thread, sink_client_thread)
// and the session threads (rtsp_thread) run beside it; the message server
// returns RTP sockets to the pool and marks peers started or stopped from
// its own loop.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "miracast/wfd_log.h"
#include "mutex_lock.h"

struct CConnInfo;
struct rtsp_server_t;

enum P2pDeviceState : uint32_t {
    P2P_DEV_CONSTRUCTED = 0,
    P2P_DEV_FOUND = 1,
    P2P_DEV_SHOW_PIN = 3,
    P2P_DEV_CONNECT_SENT = 4,
    P2P_DEV_GO_NEG_SUCCESS = 5,
    P2P_DEV_PBC_REQ = 10,
    P2P_DEV_GROUP_STARTED = 11,
    P2P_DEV_STA_CONNECTED = 13,
    P2P_DEV_STA_DISCONNECTED = 14,
    P2P_DEV_CONNECTED = 15,
    P2P_DEV_DISCONNECTED = 16,
};

enum SinkRole : uint32_t {
    SINK_ROLE_NONE = 0,
    SINK_ROLE_CLIENT = 1,
    SINK_ROLE_GO = 2,
};

// A pre-opened RTP receive socket of the pool.
struct RtpPortEntry {
    uint32_t port;
    int32_t fd;
};

// Discovery and negotiation data of a peer. The texts are written by the
// event machine before the peer's threads start, and read by those threads.
struct CP2pInfo {
    CP2pInfo() = default;
    CP2pInfo(const CP2pInfo&) = delete;
    CP2pInfo& operator=(const CP2pInfo&) = delete;
    ~CP2pInfo();

    std::atomic<uint32_t> state{P2P_DEV_CONSTRUCTED};
    // The source's last capability query named "intel_friendly_name" or
    // "microsoft_cursor": a Windows source.
    std::atomic<uint32_t> ext_query{0};

    // The shown source of this peer, set by the message server (any thread).
    std::shared_ptr<CConnInfo> source() const;
    void set_source(const std::shared_ptr<CConnInfo>& source);

    char name[128] = {};
    char dev_addr[24] = {};   // P2P device address, the map key
    char iface_addr[24] = {}; // interface address
    char ip[16] = {};
    char pri_dev_type[16] = {};
    char peer_iface[24] = {};
    char peer_dev[24] = {};
    char wps_method[24] = {};
    char neg_role[8] = {};
    char pin[16] = {};
    int32_t go_intent = -1;
    int32_t freq = 0;

private:
    mutable std::mutex conn_lock_;
    std::weak_ptr<CConnInfo> conn_;
};

// The peer's Wi-Fi Display session.
struct CRtspInfo {
    CRtspInfo() = default;
    CRtspInfo(const CRtspInfo&) = delete;
    CRtspInfo& operator=(const CRtspInfo&) = delete;
    ~CRtspInfo();

    std::atomic<int32_t> rtsp_running{-1}; // 1 while the session is up, 0 after
    std::atomic<int32_t> rtsp_fd{-1};      // TCP connection to the source
    int32_t rtp_fd = -1;                   // pooled RTP socket and its port
    int32_t rtp_port = -1;
    std::atomic<int32_t> rtsp_quit{0}; // nonzero ends the session loop
    char session_id[64] = {};
    char presentation_url[1024] = {};
    uint32_t rtsp_state = 0; // session thread only
    // Session thread only: the start of a reply still arriving, and whether
    // the answer to a key-frame or mute request is still to come.
    std::string reply_part;
    bool request_reply_due = false;
    WfdSessionLog session_log; // session thread only
};

// Audio and video formats the source chose.
struct CAVInfo {
    CAVInfo() = default;
    CAVInfo(const CAVInfo&) = delete;
    CAVInfo& operator=(const CAVInfo&) = delete;
    ~CAVInfo();

    uint8_t native = 0;
    uint8_t preferred_display_mode = 0;
    uint8_t codec = 0;
    uint8_t profile = 0;
    uint8_t level = 0;
    uint16_t level2 = 0;
    uint32_t cea_mask = 0;
    uint32_t vesa_mask = 0;
    uint32_t hh_mask = 0;
    uint64_t cea_mask2 = 0;
    uint64_t vesa_mask2 = 0;
    uint64_t hh_mask2 = 0;
    uint8_t latency = 0;
    uint16_t min_slice_size = 0;
    uint16_t slice_enc_params = 0;
    uint8_t frame_rate_control = 0;
    uint8_t wfd2_extra = 0;
    char audio_format[11] = {};
    uint32_t audio_codec = 0;
    uint32_t audio_modes = 0;
    uint8_t audio_latency = 0;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint64_t change_pts = 0;
    uint64_t change_dts = 0;
    uint8_t aac = 1;
    uint8_t h264 = 1; // 0: H.265
    uint32_t wfd2 = 0;
};

// The user-input back channel (its own part of the sink fills it).
struct CUibcInfo {
    CUibcInfo() = default;
    CUibcInfo(const CUibcInfo&) = delete;
    CUibcInfo& operator=(const CUibcInfo&) = delete;
    ~CUibcInfo();

    int32_t uibc_port = -1;
    std::atomic<int32_t> uibc_fd{-1};
    std::atomic<uint8_t> uibc_stop{0};
    std::atomic<uint8_t> touch_desc_sent{0};
    std::map<int, int> hid_types; // the HIDC reader's own
    // Packets from the capture thread and the HIDC reader leave whole, one
    // at a time; the socket is closed under it.
    std::mutex uibc_send_lock;
    std::atomic<bool> hidc_running{false};
    char input_category_list[16] = {};
    char generic_cap_list[256] = {};
    char hidc_cap_list[256] = {};
    uint8_t touch_desc[2048] = {};
    uint32_t touch_desc_len = 0;
};

// One Wi-Fi Direct peer. Owned by the controller's map and by every thread
// that works for it (each holds its own shared pointer).
struct CP2pDevice : CP2pInfo, CRtspInfo, CAVInfo, CUibcInfo {
    CP2pDevice() = default;
    ~CP2pDevice();

    std::atomic<rtsp_server_t*> rtsp_server{nullptr}; // the running session's protocol object
    uint8_t use_pin = 0;                              // the peer asked for PIN display
    std::atomic<uint8_t> idr_request{0};
    std::atomic<uint8_t> mute_request{0};
    std::atomic<uint8_t> play_started{0}; // the message server started the source
    std::atomic<uint32_t> mute_on{0};
    std::atomic<int32_t> session_no{-1};
};

// The sink controller: one per sink instance, held by g_SinkCtlPtr.
class CSinkCtl {
public:
    // Opens `n` RTP receive sockets from port 55000 up (busy ports skipped).
    explicit CSinkCtl(int n);
    ~CSinkCtl();
    CSinkCtl(const CSinkCtl&) = delete;
    CSinkCtl& operator=(const CSinkCtl&) = delete;

    // Takes the front socket of the pool; false when the pool is empty.
    bool take_rtp_socket(RtpPortEntry* out);
    // A socket this controller lent goes back to the pool's tail; any other
    // (lent by an earlier instance) is closed.
    void return_rtp_socket(uint32_t port, int32_t fd);
    size_t pool_size();

    MutexLock lock; // guards rtp_pool and the lent ports
    std::map<std::string, std::shared_ptr<CP2pDevice>> peer_map; // event-loop thread only
    std::atomic<uint32_t> role{SINK_ROLE_NONE};
    std::list<RtpPortEntry> rtp_pool;
    std::atomic<int32_t> session_count{0};
    char group_ifname[16] = {};
    char go_dev_addr[24] = {};
    // Set when the instance ends: the peer threads give up their waits.
    std::atomic<bool> stopping{false};

private:
    std::set<uint32_t> lent_ports_;
};

// The controller of the running instance (may be empty), and its setter.
std::shared_ptr<CSinkCtl> sink_ctl();
void set_sink_ctl(std::shared_ptr<CSinkCtl> ctl);

// ---- The sink instance.

// The whole life of one sink instance: starts the P2P supplicant, drives it
// until miracast_quit, stops it. 0 after an orderly end, -1 when it could
// not start.
int miracast_run(int n, int level);
// Asks the running instance to end; any thread. A request made while an
// instance is starting is kept until its loop runs.
void miracast_quit();

// Supplicant commands (any thread; one exchange at a time).
void sink_set_listen();
void sink_stop_go();
// Stops the first peer (in address order) whose session runs. Loop thread.
void sink_stop_play();
// Sends one command made of `cmd` and its arguments on `ctrl` and prints
// the reply; the caller makes sure no other exchange runs on `ctrl`. 0 when
// a reply came, -1 otherwise. Fewer than min_args arguments sends nothing.
int wpa_cli_cmd(struct wpa_ctrl* ctrl, const char* cmd, int min_args, int argc, const char* const argv[]);
// The same on the running instance's request connection, one exchange at
// a time; any thread. -1 when there is no connection.
int sink_command(const char* cmd, int argc, const char* const argv[]);
// Whether the instance has its request connection; opening it again. 0, or -1.
bool sink_connected();
int sink_reopen_connection();

// The event machine: handles the waiting event lines. Loop thread.
void wpa_cli_recv_pending(struct wpa_ctrl* mon);
// One event line, as the machine sees it (the same handling).
// False when the line ended this round (the rest waits for the next one).
bool sink_handle_event(char* line);

// ---- Group networking and peer connection.

// Thread bodies; each holds its own reference to the peer and the controller.
void sink_go_thread(std::shared_ptr<CP2pDevice> peer, std::shared_ptr<CSinkCtl> ctl);
void sink_client_thread(std::shared_ptr<CP2pDevice> peer, std::shared_ptr<CSinkCtl> ctl);
void rtsp_thread(std::shared_ptr<CP2pDevice> peer);
// Starts a thread body detached (counted in sink_threads_running); false
// when it cannot be made.
bool start_sink_thread(void (*body)(std::shared_ptr<CP2pDevice>, std::shared_ptr<CSinkCtl>),
                       std::shared_ptr<CP2pDevice> peer, std::shared_ptr<CSinkCtl> ctl);
// Peer and session threads that have not ended yet.
int sink_threads_running();

// A non-blocking TCP connection to ip:port (`what` names it in the log): up
// to 8 attempts `retry_ms` apart, each on a fresh socket. The socket, or -1.
int connect_with_retries(const char* ip, int port, const char* what, const CSinkCtl* ctl, int retry_ms);
// TCP connection to the peer's ip, port 7236, into rtsp_fd: up to 8
// attempts `retry_ms` apart (each on a fresh socket). 0, or -1. Both waits
// below give up early once `ctl` (may be null) stops or the box quits.
int connect_peer(const std::shared_ptr<CP2pDevice>& peer, const CSinkCtl* ctl = nullptr, int retry_ms = 2000);
// The peer's IPv4 address from the ARP table into ip: up to `passes`
// readings `interval_ms` apart. 0, or -1.
int proc_arp_get_ip(const std::shared_ptr<CP2pDevice>& peer, const CSinkCtl* ctl = nullptr, int passes = 50,
                    int interval_ms = 200);
// The same from the listing of "arp -i p2p0 -a" (the address between the
// parentheses), up to `passes` listings `interval_ms` apart. 0, or -1.
// The sink itself uses proc_arp_get_ip.
int arp_get_ip(const std::shared_ptr<CP2pDevice>& peer, const CSinkCtl* ctl = nullptr, int passes = 10,
               int interval_ms = 1000);
// The group owner's address and DHCP server on the group interface.
void dnsmasq_spawn(const char* ifname);
// Runs the DHCP client on the group interface; the source's address into
// out (16 bytes). 0, or -1.
int udhcpc_spawn(const char* ifname, char* out);
// A DHCP client of the group's own (p2p_dhcpcd) in place of udhcpc: the
// interface's addresses flushed, a running one ended, a new one started
// through start-stop-daemon. 0, or -1. The sink itself uses udhcpc_spawn.
int dhcpcd_spawn(const char* ifname);
// End every process of that name; how many were ended.
int kill_dnsmasq();
int kill_udhcpc();
// Ends the P2P supplicant (and the group's DHCP server).
int stop_p2p_supplicant();

// Address conversions on "xx:xx:xx:xx:xx:xx" (lower-case hex): the top bit
// of the fifth octet flipped (its own inverse), and the PC rule (low digit
// of the fifth octet minus 3). 0, or -1 for a short input.
int vir_mac_to_mac(const char* in, char* out);
int mac_to_vir_mac(const char* in, char* out);
int vir_mac_to_mac_pc(const char* in, char* out);
// True for a Linux interface name: 1 to 15 of letters, digits, '_', '-', '.'.
bool valid_ifname(const char* name);
