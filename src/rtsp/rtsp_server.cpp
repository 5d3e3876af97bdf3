/*
 * Runs the RTSP listener and answers each request from a restreaming client, keeping one entry per
 * peer in the shared client tables under g_rtsp_server_locker. DESCRIBE checks the client limit
 * and the /live path, then builds the SDP from a per-name cached description tied to the encoder's
 * header generation. SETUP creates the peer's entry and LiveSource and attaches a UDP or
 * interleaved TCP transport for the track. PLAY starts the source and raises the global play flag
 * the video send thread waits on. TEARDOWN, connection errors and the periodic liveness sweep
 * remove entries and put any advertised port back on the free list.
 */
#include "rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "config/config_file.h"
#include "log/Logging.h"
#include "main.h"
#include "protocol/aio_socket.h"
#include "protocol/ntp_time.h"
#include "protocol/uri.h"
#include "rtsp/rtsp_send.h"
#include "thread_util.h"

namespace {

using Lock = std::lock_guard<ThreadLocker>;

// Set only after the listener is fully configured, and reset to null before it is unlistened.
std::atomic<rtsp_server_listener_t*> g_listener{nullptr};

// This is the peer text the library reports; every table lookup here converts it to an
// RtspClientKey.
const char* peer_of(rtsp_server_t* rtsp) { return rtsp_server_get_client(rtsp, nullptr); }

// The connection's entry, or null. Call under the lock.
rtsp_server_media_t* entry_of(RtspClientKey key)
{
    auto it = g_client_ip_media_map.find(key);
    return it == g_client_ip_media_map.end() ? nullptr : &it->second;
}

// Gives the connection's advertised port back to the free list. Call under
// the lock.
void give_port_back(RtspClientKey key, const char* what)
{
    auto it = g_client_ip_port_map.find(key);
    // Does nothing for a peer that never got a port, so removal paths can call it unconditionally.
    if (it == g_client_ip_port_map.end()) return;
    g_port_for_client.push_back(it->second);
    LOG_INFO << what << it->second << ",list size " << g_port_for_client.size();
    g_client_ip_port_map.erase(it);
}

// Stops and removes the connection's entry; the producers stop once nobody
// is left. Call under the lock. False when it had none.
bool remove_entry(RtspClientKey key)
{
    auto it = g_client_ip_media_map.find(key);
    if (it == g_client_ip_media_map.end()) return false;
    // Stop runs while the entry still exists; erasing it then drops the table's shared reference
    // to the source.
    if (it->second.source) it->second.source->Stop();
    g_client_ip_media_map.erase(it);
    // When the last client goes, the video thread's gate closes; g_rtsp_audio_start is left as it
    // is.
    if (g_client_ip_media_map.empty()) g_rtsp_server_start_play = 0;
    return true;
}

// A prefix longer than text just compares unequal, so a short path is a mismatch rather than an
// error.
bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// The text after the last "/" or "\" of a URI (the whole URI without one).
const char* last_segment(const char* uri)
{
    const char* tail = uri;
    for (const char* p = uri; *p; ++p)
        if (*p == '/' || *p == '\\') tail = p + 1;
    return tail;
}

// The URL the SDP's track controls ("track0", "track1") are relative to:
// the resource as the client named the server, with a closing "/", so that
// every way of resolving a relative control reaches /live/trackN. Empty
// for a URI without a host.
std::string content_base(const char* uri)
{
    // A null or unparsable URI gives an empty base, and the reply then carries no Content-Base.
    uri_t* parsed = uri ? uri_parse(uri, static_cast<int>(strlen(uri))) : nullptr;
    if (!parsed) return "";
    std::string base;
    if (parsed->scheme && parsed->host && parsed->host[0]) {
        const bool literal_v6 = strchr(parsed->host, ':') != nullptr;
        base = std::string(parsed->scheme) + "://" + (literal_v6 ? "[" : "") + parsed->host + (literal_v6 ? "]" : "");
        // A port of 0 means the URI gave none, so the client's default stays implicit.
        if (parsed->port) base += ":" + std::to_string(parsed->port);
        base += "/live/";
    }
    uri_free(parsed);
    return base;
}

// The request URI without a closing "/": the base of the tracks' URLs in
// RTP-Info, whichever form the client played.
std::string without_closing_slash(const char* uri)
{
    std::string text = uri ? uri : "";
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A destination other than the client itself would turn the box into a
// stream cannon aimed at a third host: only the peer's own address is taken.
bool destination_is_peer(const char* destination, const char* peer)
{
    in6_addr a, b;
    // An IPv4 destination compares only the four address bytes. A destination of one family never
    // matches a peer of the other, and unparsable text is refused.
    if (inet_pton(AF_INET, destination, &a) == 1) return inet_pton(AF_INET, peer, &b) == 1 && memcmp(&a, &b, 4) == 0;
    if (inet_pton(AF_INET6, destination, &a) == 1)
        return inet_pton(AF_INET6, peer, &b) == 1 && memcmp(&a, &b, sizeof a) == 0;
    return false;
}

const rtsp_listen_handler_t* handlers()
{
    // The table is built once on the first call, through thread-safe static initialisation.
    // Callbacks not set here stay null from the zero-initialised struct.
    static const rtsp_listen_handler_t table = [] {
        rtsp_listen_handler_t h = {};
        h.onclose = rtsp_server_onclose;
        h.send = nullptr; // the listener sends on its socket
        h.ondescribe = rtsp_server_ondescribe;
        h.onsetup = rtsp_server_onsetup;
        h.onplay = rtsp_server_onplay;
        h.onpause = rtsp_server_onpause;
        h.onteardown = rtsp_server_onteardown;
        h.onannounce = rtsp_server_onannounce;
        h.onrecord = rtsp_server_onrecord;
        h.onoptions = rtsp_server_onoptions;
        h.ongetparameter = rtsp_server_ongetparameter;
        h.onsetparameter = rtsp_server_onsetparameter;
        h.onerror = rtsp_server_onerror;
        h.onrtp = nullptr; // interleaved data from clients is ignored
        return h;
    }();
    return &table;
}

} // namespace

RtspServerOptions& rtsp_server_options()
{
    static RtspServerOptions options;
    return options;
}

rtsp_server_listener_t* rtsp_server_listener() { return g_listener.load(); }

// Returns n characters. With alnum they come from the 62 letters and digits; without it, any byte
// value 0–255 can appear, including NUL. A single generator, seeded from random_device, serves all
// callers under the mutex.
std::string makeSessionStr(int n, bool alnum)
{
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static std::mutex lock;
    static std::mt19937* generator = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // The generator is created on first use and kept for the life of the process.
    if (!generator) {
        std::random_device device("default");
        generator = new std::mt19937(device());
    }
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (alnum)
            text += kAlphabet[std::uniform_int_distribution<int>(0, 61)(*generator)];
        else
            text += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(*generator));
    }
    return text;
}

void rtsp_server_uri_parse(const char* uri, std::string& path)
{
    uri_t* parsed = uri ? uri_parse(uri, static_cast<int>(strlen(uri))) : nullptr;
    if (!parsed) return;
    char decoded[4096];
    // path is changed only when both parsing and decoding succeed. Callers pass an empty string,
    // so a failure leaves it empty and their prefix check rejects it.
    if (parsed->path && url_decode(parsed->path, -1, decoded, sizeof decoded) >= 0) path = decoded;
    uri_free(parsed);
}

void rtsp_server_thread()
{
    // The port and the interval are read once here. alive_timeout_ms, by contrast, is reread on
    // every sweep.
    const int port = rtsp_server_options().port;
    const int interval_ms = rtsp_server_options().check_interval_ms;
    {
        Lock lock(g_rtsp_server_locker);
        g_port_for_client.clear();
        // The free list is refilled before listening with 50000, 50004 … 50196, which is 50 ports
        // four apart, for DESCRIBE to hand out.
        for (int port = 50000; port <= 50196; port += 4) g_port_for_client.push_back(port);
    }
    // This is paired with aio_worker_clean(4) on both the failure path and the shutdown path.
    aio_worker_init(4);
    rtsp_server_listener_t* listener = rtsp_server_listen(nullptr, port, handlers(), nullptr);
    if (!listener) {
        LOG_ERROR << " ===>start failed...";
        aio_worker_clean(4);
        return;
    }
    // The library caps connections at kRtspMaxConnections. This is separate from the
    // kRtspMaxClients entry limit that DESCRIBE and SETUP enforce.
    rtsp_server_listen_set_max_sessions(listener, kRtspMaxConnections);
    rtsp_server_listen_limit_newcomers(listener, true);
    g_listener = listener;
    pthread_setname_np(pthread_self(), "rtspsrvth");
    // The send threads start only after listening has succeeded.
    start_send_threads();
    LOG_INFO << " start ok...";
    // Each pass expires idle clients, then sleeps for the interval unless the quit flag is raised.
    while (spMirrorCtrlPtr && !spMirrorCtrlPtr->quit_flag.load()) {
        rtsp_server_check_alive();
        sleep_unless_quit(*spMirrorCtrlPtr, std::chrono::milliseconds(interval_ms));
    }
    // The listener is unpublished first, so rtsp_server_listener returns null before the listener
    // is closed.
    g_listener = nullptr;
    rtsp_server_unlisten(listener);
    aio_worker_clean(4);
}

void rtsp_server_check_alive()
{
    const uint64_t limit = static_cast<uint64_t>(rtsp_server_options().alive_timeout_ms.load());
    Lock lock(g_rtsp_server_locker);
    for (auto it = g_client_ip_media_map.begin(); it != g_client_ip_media_map.end();) {
        auto* source = dynamic_cast<LiveSource*>(it->second.source.get());
        // An entry without a LiveSource counts as alive now and is never expired here. A clock
        // that went backwards (now < alive) also keeps the entry. Example: with a limit of 10000
        // and alive at 1000, now = 12000 gives 11000 ≥ limit, so the entry expires.
        const uint64_t now = rtsp_now_ms(), alive = source ? source->last_alive_ms.load() : now;
        if (!source || now < alive || now - alive < limit) {
            ++it;
            continue;
        }
        RtspClientKey key = it->first;
        LOG_WARN << "===>client " << source->client_ip << " timeout,session:" << key;
        // The port is returned before the entry goes, both within one hold of the lock.
        give_port_back(key, "=== reuse port:");
        remove_entry(key);
        // Erasing invalidated the iterator, so the sweep restarts from the beginning and rechecks
        // the remaining entries with a fresh now.
        it = g_client_ip_media_map.begin();
    }
}

int rtsp_server_ondescribe(void*, rtsp_server_t* rtsp, const char* uri)
{
    const char* peer = peer_of(rtsp);
    size_t clients;
    {
        Lock lock(g_rtsp_server_locker);
        // A peer that already has an entry is set up or playing; a new DESCRIBE from it is
        // answered with status 102 and no SDP.
        if (entry_of(peer)) {
            LOG_WARN << " ===>client ip:" << peer << " in progress!!!";
            rtsp_server_reply(rtsp, 102);
            return -1;
        }
        clients = g_client_ip_media_map.size();
    }
    // SETUP applies the same limit again, under the lock, before it creates an entry.
    if (clients >= kRtspMaxClients) {
        LOG_WARN << "client ip:" << peer << "===>rtsp max clients num:" << clients << ",reject new connection!!!";
        rtsp_server_reply(rtsp, 453);
        return -1;
    }
    LOG_INFO << "client ip:" << peer << ",uri " << log_text(uri);
    std::string path;
    rtsp_server_uri_parse(uri, path);
    if (!starts_with(path, "/live")) {
        rtsp_server_reply(rtsp, 400);
        LOG_WARN << "client ip:" << peer << " unknow resource " << log_text(path);
        return -1;
    }
    // The name drops the leading slash. "/live" gives "live"; "/live/" gives "live/", which
    // matches no cached name and is not "live", so it is rejected below.
    const std::string name = path.substr(1);
    std::string media;
    {
        Lock lock(g_rtsp_server_locker);
        // The SDP carries the encoder's stream headers: one made before the
        // encoder started again describes a stream that is no more.
        const uint64_t generation = spMirrorCtrlPtr ? spMirrorCtrlPtr->stream_headers.generation() : 0;
        auto it = g_rtsp_server_describes.find(name);
        // A description cached under an older header generation is dropped, and for "live" it is
        // rebuilt below.
        if (it != g_rtsp_server_describes.end() && it->second.headers_generation != generation) {
            g_rtsp_server_describes.erase(it);
            it = g_rtsp_server_describes.end();
        }
        if (it != g_rtsp_server_describes.end()) {
            LOG_INFO << "client ip:" << peer << name << " founded...";
            media = it->second.sdp;
        } else if (name == "live") {
            // Without an SPS the encoder has no stream headers yet, so no media section can be
            // written.
            if (!spMirrorCtrlPtr || spMirrorCtrlPtr->stream_headers.sps_length() <= 0) {
                rtsp_server_reply(rtsp, 400);
                LOG_WARN << " sps err len ";
                return -1;
            }
            // A temporary LiveSource renders the media sections; only its text is kept, cached
            // with the current generation.
            LiveSource("live").GetSDPMedia(media);
            g_rtsp_server_describes[name] = RtspSrvFileDescription{media, generation};
        } else {
            rtsp_server_reply(rtsp, 400);
            LOG_WARN << "client ip:" << peer << " unknow resource " << log_text(path);
            return -1;
        }
    }

    char session_part[1024];
    // Both o= fields take the NTP time, and the request URI becomes the session name. snprintf
    // truncates this part at 1024 bytes, and the media text is appended afterwards.
    snprintf(session_part, sizeof session_part,
             "v=0\no=- %llu %llu IN IP4 %s\ns=%s\nc=IN IP4 0.0.0.0\nt=0 0\na=range:npt=now-\na=recvonly\na=control:*\n",
             static_cast<unsigned long long>(ntp64_now()), static_cast<unsigned long long>(ntp64_now()), "0.0.0.0",
             uri);
    const std::string sdp = session_part + media;

    const std::string base = content_base(uri);
    const char* base_header = base.empty() ? nullptr : base.c_str();
    const char* agent = rtsp_server_get_header(rtsp, "User-Agent");
    LOG_INFO << " useragent  " << log_text(agent ? agent : "");
    // A client whose User-Agent begins with these ten characters (case-insensitive) is given a
    // port from the pool and a fresh 12-character session id in its DESCRIBE reply.
    if (agent && strncasecmp(agent, "dazi-v2020", 10) == 0) {
        int port = -1;
        {
            Lock lock(g_rtsp_server_locker);
            auto held = g_client_ip_port_map.find(peer);
            if (held != g_client_ip_port_map.end()) {
                port = held->second; // a repeated DESCRIBE keeps its port
            } else if (!g_port_for_client.empty()) {
                port = g_port_for_client.front();
                g_port_for_client.pop_front();
                g_client_ip_port_map[peer] = port;
            }
        }
        // When the pool is empty, the client gets the plain reply instead.
        if (port > 0)
            return rtsp_server_reply_describe1(rtsp, 200, port, sdp.c_str(), makeSessionStr(12, true).c_str(),
                                               base_header);
    }
    return rtsp_server_reply_describe(rtsp, 200, sdp.c_str(), base_header);
}

int rtsp_server_onsetup(void*, rtsp_server_t* rtsp, const char* uri, const char* session,
                        const rtsp_header_transport_t transports[], size_t num)
{
    const char* peer = peer_of(rtsp);
    std::string path;
    rtsp_server_uri_parse(uri, path);
    LOG_INFO << "client ip:" << peer << ",filename " << log_text(path) << ",session " << log_text(session ? session : "");
    // Only /live/… is accepted here. The name is whatever follows the six-character prefix, with
    // one trailing slash removed: "/live/track0/" gives "track0".
    if (!starts_with(path, "/live/")) {
        rtsp_server_reply(rtsp, 400);
        LOG_WARN << "client ip:" << peer << " unknow resource " << log_text(path);
        return -1;
    }
    std::string name = path.substr(6);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    LOG_INFO << " after set filename " << log_text(name) << ",num " << num << ",session " << log_text(session ? session : "");

    std::string session_id;
    std::shared_ptr<IMyMediaSource> source;
    {
        Lock lock(g_rtsp_server_locker);
        rtsp_server_media_t* entry = entry_of(peer);
        if (!entry && g_client_ip_media_map.size() >= kRtspMaxClients) {
            // The same limit as DESCRIBE: a client that goes straight to
            // SETUP makes no entry past it either.
            LOG_WARN << "client ip:" << peer << "===>rtsp max clients num:" << g_client_ip_media_map.size()
                     << ",reject new connection!!!";
            rtsp_server_reply(rtsp, 453);
            return -1;
        }
        // A client naming a session for which it has no entry gets a new entry only if it sends a
        // User-Agent; otherwise it is answered with 454.
        if (session && session[0]) {
            if (!entry) {
                const char* agent = rtsp_server_get_header(rtsp, "User-Agent");
                if (!agent) {
                    rtsp_server_reply(rtsp, 454);
                    return -1;
                }
                LOG_INFO << " useragent " << log_text(agent);
                entry = &g_client_ip_media_map[peer];
                entry->source = std::make_shared<LiveSource>(name.c_str());
            }
            // The client's session id is echoed back, cut to at most 31 characters.
            session_id.assign(session, strnlen(session, 31));
        } else {
            // With no session header a new 12-character id is made, and an existing entry for the
            // peer is reused under it.
            session_id = makeSessionStr(12, true);
            LOG_INFO << " session " << session_id << " created...";
            if (!entry) {
                entry = &g_client_ip_media_map[peer];
                entry->source = std::make_shared<LiveSource>(name.c_str());
            }
        }
        // The source is copied out of the entry, so it stays alive through the rest of SETUP even
        // if the entry is removed meanwhile.
        source = entry->source;
    }

    const rtsp_header_transport_t* chosen = nullptr;
    // The first UDP or TCP offer wins, in the client's order; other transports are skipped.
    for (size_t i = 0; i < num && !chosen; ++i) {
        if (transports[i].transport == RTSP_TRANSPORT_RTP_UDP) {
            LOG_INFO << " RTP/AVP/UDP " << i << ",num " << num;
            chosen = &transports[i];
        } else if (transports[i].transport == RTSP_TRANSPORT_RTP_TCP) {
            LOG_INFO << " RTP/AVP/TCP " << i << ",num " << num;
            chosen = &transports[i];
        }
    }
    // With no usable transport the peer's whole entry is removed, including tracks already set up,
    // and the reply is 461.
    if (!chosen) {
        {
            Lock lock(g_rtsp_server_locker);
            remove_entry(peer);
        }
        return rtsp_server_reply(rtsp, 461);
    }

    // The track is the URI's last segment, such as "track1"; a URI ending in "/" gives an empty
    // track name.
    const char* track = last_segment(uri);
    char text[256];
    if (chosen->transport == RTSP_TRANSPORT_RTP_TCP) {
        int first = chosen->interleaved1, second = chosen->interleaved2;
        std::shared_ptr<IMyRTPTransport> transport;
        {
            Lock lock(g_rtsp_server_locker);
            rtsp_server_media_t* entry = entry_of(peer);
            // The lock was released in between, so TEARDOWN, an error or the alive sweep may have
            // removed the entry.
            if (!entry) return rtsp_server_reply(rtsp, 454); // dropped meanwhile
            // Equal channels are replaced by the entry's next pair. Starting from 0 this gives
            // 0-1, then 2-3 for the next track; from 254 it gives 254-255, and the uint8_t wraps
            // back to 0.
            if (first == second) {
                first = entry->next_channel;
                second = (entry->next_channel + 1) % 256;
                entry->next_channel = static_cast<uint8_t>(entry->next_channel + 2);
            }
            // The transport holds only a weak reference to the source. entry->transport is
            // overwritten by each track's SETUP, so it keeps the latest one.
            transport = std::make_shared<RTPTcpTransport>(rtsp, static_cast<uint8_t>(first),
                                                          static_cast<uint8_t>(second), source);
            entry->transport = transport;
            source->SetTransport(track, transport);
        }
        snprintf(text, sizeof text, "RTP/AVP/TCP;interleaved=%d-%d", first, second);
        return rtsp_server_reply_setup(rtsp, 200, session_id.c_str(), text);
    }

    // An empty destination means the client named none, and packets go to the peer.
    const bool has_destination = chosen->destination[0] != '\0';
    if (has_destination && !destination_is_peer(chosen->destination, peer)) {
        LOG_WARN << "client ip:" << peer << " destination " << chosen->destination << " refused";
        {
            Lock lock(g_rtsp_server_locker);
            remove_entry(peer);
        }
        return rtsp_server_reply(rtsp, 403);
    }
    auto transport = std::make_shared<RTPUdpTransport>();
    unsigned short ports[2] = {chosen->rtp.u.client_port1, chosen->rtp.u.client_port2};
    // Init rewrites ports with the server's pair, and that pair is what the reply reports as
    // server_port.
    if (transport->Init(has_destination ? chosen->destination : peer, ports) != 0)
        return rtsp_server_reply(rtsp, 500);
    {
        Lock lock(g_rtsp_server_locker);
        rtsp_server_media_t* entry = entry_of(peer);
        if (!entry) return rtsp_server_reply(rtsp, 454);
        entry->transport = transport;
        source->SetTransport(track, transport);
    }
    // The reply echoes the client's ports and gives the server's, plus the accepted destination
    // when one was named.
    snprintf(text, sizeof text, "RTP/AVP;unicast;client_port=%hu-%hu;server_port=%hu-%hu%s%s",
             chosen->rtp.u.client_port1, chosen->rtp.u.client_port2, ports[0], ports[1],
             has_destination ? ";destination=" : "", has_destination ? chosen->destination : "");
    return rtsp_server_reply_setup(rtsp, 200, session_id.c_str(), text);
}

int rtsp_server_onplay(void*, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
                       const double*)
{
    const char* peer = peer_of(rtsp);
    LOG_INFO << "client ip:" << peer << " session  " << log_text(session ? session : "");
    char rtpinfo[512] = {};
    {
        Lock lock(g_rtsp_server_locker);
        rtsp_server_media_t* entry = entry_of(peer);
        // PLAY from a peer that was never set up, or was already removed, gets 454.
        if (!entry) return rtsp_server_reply(rtsp, 454);
        entry->source->SetClientIP(peer);
        entry->source->Start();
        // Under the lock: the video thread moves the sequence numbers on.
        entry->source->GetRTPInfo(without_closing_slash(uri).c_str(), rtpinfo, sizeof rtpinfo);
    }
    // The flag is raised outside the lock after RTP-Info is built. The video send thread stays
    // idle until a client has played.
    g_rtsp_server_start_play = 1;
    return rtsp_server_reply_play(rtsp, 200, npt, nullptr, rtpinfo);
}

int rtsp_server_onpause(void*, rtsp_server_t* rtsp, const char*, const char*, const int64_t*)
{
    {
        Lock lock(g_rtsp_server_locker);
        rtsp_server_media_t* entry = entry_of(peer_of(rtsp));
        if (!entry) return rtsp_server_reply(rtsp, 454);
        // Only this peer's source pauses; the global play flag stays raised.
        entry->source->Pause();
    }
    return rtsp_server_reply_pause(rtsp, 200);
}

int rtsp_server_onteardown(void*, rtsp_server_t* rtsp, const char*, const char*)
{
    const char* peer = peer_of(rtsp);
    bool removed;
    {
        Lock lock(g_rtsp_server_locker);
        // This returns the port just as give_port_back does, with its own log text.
        auto held = g_client_ip_port_map.find(peer);
        if (held != g_client_ip_port_map.end()) {
            g_port_for_client.push_back(held->second);
            LOG_INFO << "=== reuse port " << held->second << ",list size  " << g_port_for_client.size();
            g_client_ip_port_map.erase(held);
        }
        removed = remove_entry(peer);
    }
    // The reply is 454 when the peer had no entry, even though any port it held was still
    // returned.
    return rtsp_server_reply_teardown(rtsp, removed ? 200 : 454);
}

int rtsp_server_onerror(void*, rtsp_server_t* rtsp, int code)
{
    const char* peer = peer_of(rtsp);
    LOG_WARN << "error from ip:" << peer << ",errcode " << code << " session " << static_cast<const void*>(peer);
    // The connection is going: nothing may send on it after this.
    Lock lock(g_rtsp_server_locker);
    // The entry is removed before the port is returned, the reverse of the sweep's order. Both
    // happen within one lock hold.
    remove_entry(peer);
    give_port_back(peer, "=== reuse port:");
    return 0;
}

int rtsp_server_ongetparameter(void*, rtsp_server_t* rtsp, const char*, const char*, const void*, int)
{
    {
        Lock lock(g_rtsp_server_locker);
        rtsp_server_media_t* entry = entry_of(peer_of(rtsp));
        // GET_PARAMETER acts as the client's keepalive: KeepAlive is called on its LiveSource, the
        // same call the TCP transport makes after each packet.
        if (auto* source = entry ? dynamic_cast<LiveSource*>(entry->source.get()) : nullptr) source->KeepAlive();
    }
    return rtsp_server_reply_get_parameter(rtsp, 200, nullptr, 0);
}

int rtsp_server_onoptions(void*, rtsp_server_t* rtsp, const char*)
{
    LOG_INFO << "client ip:" << peer_of(rtsp);
    // OPTIONS, SET_PARAMETER, ANNOUNCE and RECORD are logged and acknowledged with 200, and change
    // no state.
    return rtsp_server_reply_options(rtsp, 200);
}

int rtsp_server_onsetparameter(void*, rtsp_server_t* rtsp, const char*, const char* session, const void*, int)
{
    LOG_INFO << "client ip:" << peer_of(rtsp) << " session " << log_text(session ? session : "");
    return rtsp_server_reply_set_parameter(rtsp, 200);
}

int rtsp_server_onannounce(void*, rtsp_server_t* rtsp, const char*, const void*, int)
{
    LOG_INFO << "client ip:" << peer_of(rtsp);
    return rtsp_server_reply_announce(rtsp, 200);
}

int rtsp_server_onrecord(void*, rtsp_server_t* rtsp, const char*, const char* session, const int64_t*,
                         const double*)
{
    LOG_INFO << "client ip:" << peer_of(rtsp) << " session " << log_text(session ? session : "");
    return rtsp_server_reply_record(rtsp, 200, nullptr, nullptr);
}

int rtsp_server_onclose(void*)
{
    // Nothing happens on close; entries are removed only by TEARDOWN, onerror, a failed SETUP or
    // the alive sweep.
    LOG_INFO << " ...";
    return 0;
}
