// The sink controller with its pool of RTP receive sockets, and the peer
// records.
#include <unistd.h>

#include <cstdio>

#include "evpp/sockets.h"
#include "log/Logging.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "netutil/netutil.h"

namespace {

constexpr int kFirstRtpPort = 55000;
constexpr int kRtpReceiveBuffer = 0xe0000;

// g_sink_ctl_lock guards only the copy and the swap of g_SinkCtlPtr. Each caller gets its own
// shared pointer, so the controller can outlive the lock and even the next set_sink_ctl.
std::mutex g_sink_ctl_lock;
std::shared_ptr<CSinkCtl> g_SinkCtlPtr;

} // namespace

CP2pInfo::~CP2pInfo() { LOG_INFO.format("!!!CP2pInfo dtor!!!"); }

std::shared_ptr<CConnInfo> CP2pInfo::source() const
{
    std::lock_guard<std::mutex> guard(conn_lock_);
    return conn_.lock();
}

void CP2pInfo::set_source(const std::shared_ptr<CConnInfo>& source)
{
    std::lock_guard<std::mutex> guard(conn_lock_);
    conn_ = source;
}

CRtspInfo::~CRtspInfo() { LOG_INFO.format("!!!CRtspInfo dtor!!!"); }

CAVInfo::~CAVInfo() { LOG_INFO.format("!!!CAVInfo dtor!!!"); }

CUibcInfo::~CUibcInfo() { LOG_INFO.format("!!!CUibcInfo dtor!!!"); }

CP2pDevice::~CP2pDevice() { LOG_INFO.format("!!!CP2pDevice dtor!!!"); }

CSinkCtl::CSinkCtl(int n)
{
    // Ports are probed upward from 55000 until `n` sockets are open or 65535 has been tried. For
    // example, with n = 3 and 55001 taken, the pool holds 55000, 55002 and 55003. If `n` is zero
    // or less, no socket is opened.
    for (int port = kFirstRtpPort; static_cast<int>(rtp_pool.size()) < n && port <= 65535; ++port) {
        int fd = evpp::sock::CreateUDPServer(port);
        if (fd < 0) continue; // taken: the next port
        // The returned size is only logged. The pool accepts the socket whatever buffer size it
        // got.
        int size = hh_setReceiveBufferTo(fd, kRtpReceiveBuffer);
        LOG_INFO << " getReceiveBufferSize " << size;
        rtp_pool.push_back(RtpPortEntry{static_cast<uint32_t>(port), fd});
    }
    LOG_INFO.format("CSinkCtl ctor...");
}

CSinkCtl::~CSinkCtl()
{
    peer_map.clear();
    for (const RtpPortEntry& entry : rtp_pool)
        if (entry.fd >= 0) close(entry.fd);
    rtp_pool.clear();
    LOG_INFO.format("!!!~CSinkCtl dtor!!!");
}

bool CSinkCtl::take_rtp_socket(RtpPortEntry* out)
{
    MutexLockGuard guard(lock);
    if (rtp_pool.empty()) return false;
    *out = rtp_pool.front();
    rtp_pool.pop_front();
    lent_ports_.insert(out->port);
    return true;
}

void CSinkCtl::return_rtp_socket(uint32_t port, int32_t fd)
{
    {
        MutexLockGuard guard(lock);
        // erase returns 1 only for a port this controller lent and that has not come back yet. A
        // second return of the same port finds nothing and falls through to close.
        if (lent_ports_.erase(port) == 1) {
            rtp_pool.push_back(RtpPortEntry{port, fd});
            return;
        }
    }
    // Lent by an instance that has ended: its pool is gone.
    if (fd >= 0) close(fd);
}

size_t CSinkCtl::pool_size()
{
    MutexLockGuard guard(lock);
    return rtp_pool.size();
}

std::shared_ptr<CSinkCtl> sink_ctl()
{
    std::lock_guard<std::mutex> guard(g_sink_ctl_lock);
    return g_SinkCtlPtr;
}

void set_sink_ctl(std::shared_ptr<CSinkCtl> ctl)
{
    // The old controller is moved out under the lock and dropped after it, so its destructor never
    // runs while the lock is held.
    std::shared_ptr<CSinkCtl> old;
    {
        std::lock_guard<std::mutex> guard(g_sink_ctl_lock);
        old.swap(g_SinkCtlPtr);
        g_SinkCtlPtr = std::move(ctl);
    }
    // `old` is released here, outside the lock: its destructor closes sockets.
}
