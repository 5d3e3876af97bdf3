// VUD discovery: one thread that owns the multicast socket.
#include "web/vud.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "main.h"
#include "netutil/netutil.h"
#include "web/daemon_conf.h"
#include "web/json_map.h"
#include "web/vud_keys.h"
#include "web/settings_file.h"

namespace {

// A request must carry kDeviceType and kProductId exactly to be answered; every announcement and
// ack goes to this group and port.
constexpr const char* kGroup = "224.0.1.2";
constexpr int kPort = 50000;
constexpr const char* kDeviceType = "ZiruvEvuzedozedEveziZ";
constexpr const char* kProductId = "QIRVAN";
constexpr size_t kDatagram = 4096;

// Fallbacks used before VUDMainInitialize and for null callbacks: the device information read
// always fails and log lines are dropped.
int32_t fakeVudDeviceInfoRead(tagDeviceInfo*) { return -1; }
void fakeMainLog(int, const char*, ...) {}

VudParam g_stVudParam = {fakeVudDeviceInfoRead, fakeMainLog};
std::atomic<bool> g_bVudQuit{false};
// Ends the wait between two set-up tries at once when the module stops.
std::mutex g_quit_lock;
std::condition_variable g_quit_wake;
pthread_t g_pthreadId;
std::atomic<bool> g_thread_started{false};

// Builds the JSON of an announcement or ack from this box's device information under the given
// message name and key table; an empty string when conversion fails, which send_to_group then
// skips.
std::string reply_text(const char* name, const KeyInfo* keys, const tagDeviceInfo& self)
{
    // Every reply field is as large as the device information's own.
    VudReply reply = {};
    copy_whole(reply.MsgName, name);
    copy_whole(reply.Product_Id, kProductId);
    copy_whole(reply.Device_Type, self.Device_Type);
    copy_whole(reply.Odm_Name, self.Odm_Name);
    copy_whole(reply.Wifi_SSID, self.Wifi_SSID);
    copy_whole(reply.Wired_IpAddr, self.Wired_IpAddr);
    copy_whole(reply.Wired_MacAddr, self.Wired_MacAddr);
    copy_whole(reply.Device_Ver, self.Device_Ver);
    reply.RunTime = self.RunTime;
    std::string text;
    if (char* json = JsonObj2String(keys, &reply)) {
        text = json;
        cJSON_free(json);
    } else {
        g_stVudParam.MainLog(1, "search device cmd ack struct to json string failed.\n");
    }
    return text;
}

// The group's socket bound to the port; -1 (logged, nothing held) when it
// cannot be made.
int bound_socket()
{
    // Non-blocking, so a recv after select never hangs the loop; close-on-exec keeps the socket
    // out of spawned processes.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        g_stVudParam.MainLog(1, "======create socket failed\n");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        g_stVudParam.MainLog(1, "======set socket reuseaddr failed\n");
        close(fd);
        return -1;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        g_stVudParam.MainLog(1, "socket bind failed, port:%d\n", kPort);
        close(fd);
        return -1;
    }
    return fd;
}

int open_group_socket()
{
    int fd = bound_socket();
    if (fd < 0) {
        g_stVudParam.MainLog(1, "hh_socket_creat failed.\n");
        return -1;
    }
    // Address and interface index are left zero, so the kernel picks the interface that joins the
    // group.
    ip_mreqn group = {};
    inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        g_stVudParam.MainLog(1, "add to multicast member ship failed.\n");
        close(fd);
        return -1;
    }
    g_stVudParam.MainLog(4, "multicast socket create success ip:%s port:%d!\n", kGroup, kPort);
    return fd;
}

void send_to_group(int fd, const std::string& text)
{
    if (text.empty()) return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    g_stVudParam.MainLog(4, "%s", text.c_str());
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n != static_cast<ssize_t>(text.size())) {
        g_stVudParam.MainLog(1, "send data failed.\n");
        g_stVudParam.MainLog(1, "send cmd ack failed.\n");
    }
}

// One second before the next try, or less when the module stops; the
// thread wakes only once a second meanwhile.
void wait_before_retry()
{
    std::unique_lock<std::mutex> guard(g_quit_lock);
    g_quit_wake.wait_for(guard, std::chrono::seconds(1), [] { return g_bVudQuit.load(); });
}

// Runs until g_bVudQuit: opens the socket when it has none and announces the box online, then
// answers each request datagram on the group with vud_answer's text.
void Multicast_thread()
{
    int fd = -1;
    while (!g_bVudQuit) {
        if (fd < 0) {
            tagDeviceInfo self = {};
            // Device information is read first, so no socket is opened while it cannot be read;
            // either failure waits a second and tries again.
            if (g_stVudParam.DeviceInfoRead(&self) != 0 || (fd = open_group_socket()) < 0) {
                wait_before_retry();
                continue;
            }
            // Sent each time a socket is opened, so a reopen after an error announces the box
            // again.
            send_to_group(fd, reply_text("DeviceOnline", kVudOnlineKeys, self));
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        // Half a second, so the quit flag is checked at least twice a second while idle.
        timeval wait = {0, 500 * 1000};
        if (select(fd + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
        // One byte more than a datagram may fill, so the text always ends.
        char buffer[kDatagram + 1] = {};
        ssize_t n = recv(fd, buffer, kDatagram, 0);
        if (n <= 0) {
            // The socket is non-blocking, so a datagram gone by the time of recv gives EAGAIN.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Any other failure, or a zero-length datagram, drops the socket; the next pass
            // reopens it.
            close(fd);
            fd = -1;
            continue;
        }
        send_to_group(fd, vud_answer(buffer, g_stVudParam.DeviceInfoRead));
    }
    if (fd >= 0) close(fd);
}

} // namespace

// Turns one request datagram into reply text, or "" when none is due: the JSON must parse, carry
// this product and device type and this box's ODM name, and ask SearchDevice or UpdateDeviceInfo,
// matched case-insensitively.
std::string vud_answer(const char* request, int32_t (*read_self)(tagDeviceInfo*))
{
    g_stVudParam.MainLog(4, "__%s__ __%d__ %s\n", __func__, __LINE__, request);
    VudRequest req = {};
    if (JsonString2Obj(kVudRequestKeys, request, &req) != 0) {
        g_stVudParam.MainLog(4, "JsonString2Obj failed, not json string or json string has no MsgName content!\n");
        return "";
    }
    if (strcmp(req.Device_Type, kDeviceType) != 0 || strcmp(req.Product_Id, kProductId) != 0) return "";
    const char* ack = nullptr;
    if (strcasecmp(req.MsgName, "SearchDevice") == 0) ack = "SearchDeviceAck";
    else if (strcasecmp(req.MsgName, "UpdateDeviceInfo") == 0) ack = "UpdateDeviceInfoAck";
    else if (strcasecmp(req.MsgName, "SearchDeviceAck") == 0 || strcasecmp(req.MsgName, "DeviceOnline") == 0 ||
             strcasecmp(req.MsgName, "UpdateDeviceInfoAck") == 0)
        return "";
    // Read afresh for each answer (the address changes with DHCP or a save,
    // the running time always), but only for a request that is answered or
    // logged: a host of the LAN may send a thousand datagrams a second.
    tagDeviceInfo self = {};
    // A request for another ODM name is dropped before the unknown-name log, so only requests
    // meant for this box are logged.
    if (read_self(&self) != 0 || strcmp(req.Odm_Name, self.Odm_Name) != 0) return "";
    if (!ack) {
        g_stVudParam.MainLog(4, "unkown json cmd: %s!\n", req.MsgName);
        return "";
    }
    return reply_text(ack, kVudAckKeys, self);
}

// Fills the device information from the network interface, mpp.ini, the hostapd file and the
// running core; -1 when any text did not fit its field, though fields that fit are still filled.
int32_t vud_deviceinfo_read(tagDeviceInfo* info)
{
    if (!info) return -1;
    struct sysinfo si;
    // Seconds since boot, or the wall clock's seconds when sysinfo fails.
    info->RunTime = sysinfo(&si) == 0 ? static_cast<int32_t>(si.uptime) : static_cast<int32_t>(time(nullptr));
    char ip[16] = {};
    bool whole = true;
    // Wired on: eth0's MAC with the DHCP address or the static one from dhcpcd's file; wired off:
    // the sta0 interface's.
    if (stored_flag(box_setting::kWiredOn)) {
        get_mac_addr("eth0", info->Wired_MacAddr);
        if (stored_flag(box_setting::kWiredUseDhcp)) {
            copy_whole(info->Wired_IpAddr, getCardIp("eth0", ip) > 0 ? ip : "0.0.0.0");
        } else {
            char value[512] = {};
            ini_gets("", "static ip_address", "", value, sizeof(value),
                     box_path("/params/conf/etc/dhcpcd-static.conf").c_str());
            whole = copy_whole(info->Wired_IpAddr, value);
        }
    } else {
        get_mac_addr("sta0", info->Wired_MacAddr);
        copy_whole(info->Wired_IpAddr, getCardIp("sta0", ip) > 0 ? ip : "0.0.0.0");
    }
    char odm[512] = {};
    setting_get_text("mpp", "odm_name", "", odm, sizeof(odm));
    const std::string ssid = daemon_conf_get(kHostapdConf, "ssid", "");
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // g_version with the decoder channel count appended, 0 when no core is running; e.g. a count
    // of 4 appends "4".
    const std::string version = std::string(g_version) + std::to_string(ctx ? ctx->dec_ch_num.load() : 0);
    // A single & so every copy runs even after one fails; Device_Type is the ODM name with "_9G"
    // added, e.g. "abc" gives "abc_9G".
    whole = copy_whole(info->Odm_Name, odm) & copy_whole(info->Wifi_SSID, ssid.c_str()) &
            copy_whole(info->Device_Type, (std::string(odm) + "_9G").c_str()) &
            copy_whole(info->Device_Ver, version.c_str()) & whole;
    return whole ? 0 : -1;
}

// Starts the discovery thread once; -1 with a null param, while a thread runs, or when it cannot
// be created. Null callbacks get the fallbacks before the copy, so the thread never calls a null
// pointer.
int VUDMainInitialize(VudParam* param)
{
    if (!param || g_thread_started) return -1;
    if (!param->DeviceInfoRead) param->DeviceInfoRead = fakeVudDeviceInfoRead;
    if (!param->MainLog) param->MainLog = fakeMainLog;
    g_stVudParam = *param;
    g_bVudQuit = false;
    // A captureless lambda converts to the plain function pointer pthread_create takes.
    auto body = [](void*) -> void* {
        Multicast_thread();
        return nullptr;
    };
    if (pthread_create(&g_pthreadId, nullptr, body, nullptr) != 0) {
        g_stVudParam.MainLog(1, "create multicast network thread failed\n");
        return -1;
    }
    g_thread_started = true;
    return 0;
}

// Stops and joins the thread; the flag is set under the wait's lock, so a thread between its
// predicate check and its wait cannot miss the wake.
int VUDMainDeinit()
{
    {
        std::lock_guard<std::mutex> guard(g_quit_lock);
        g_bVudQuit = true;
    }
    g_quit_wake.notify_all();
    // A thread that was never started is not waited for.
    if (!g_thread_started) return 0;
    // Cleared before the join, so a second call returns 0 without joining again.
    g_thread_started = false;
    return pthread_join(g_pthreadId, nullptr);
}
