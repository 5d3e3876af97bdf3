// The event machine of the sink: each event line of the P2P supplicant moves
// a peer through discovery, provisioning, group owner negotiation and the
// group, sends the supplicant's next command and starts the peer's threads.
// Runs on the event-loop thread.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/miracast_play.h"
#include "miracast/sink_hooks.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "miracast/wpa_p2p/wpa_ctrl.h"
#include "netutil/netutil.h"
#include "process/process_helpers.h"

namespace {

// Length of "xx:xx:xx:xx:xx:xx": six two-digit groups and five colons, 6 * 2 + 5 = 17.
constexpr size_t kAddrLen = 17;
// With kAdmitPollUs, admit_request waits at most about 1001 * 5 ms, a little over 5 seconds, for a
// source to leave, and the event-loop thread is blocked meanwhile.
constexpr int kAdmitPolls = 1001;
constexpr useconds_t kAdmitPollUs = 5000;

// "xx:xx:xx:xx:xx:xx" with hex digits: the only form an address takes.
bool is_address(const char* p)
{
    // Colons stand where i % 3 == 2, at offsets 2, 5, 8, 11 and 14. The NUL test comes first, so a
    // shorter string stops at its terminator and nothing past it is read. Characters after offset
    // 16 are not looked at, so anything may follow the address.
    for (size_t i = 0; i < kAddrLen; ++i) {
        if (p[i] == '\0') return false;
        if (i % 3 == 2 ? p[i] != ':' : !isxdigit(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

// Copies [begin, end) into dst of `size` bytes, cut to fit, terminated.
void copy_text(char* dst, size_t size, const char* begin, const char* end)
{
    // `size` must be at least 1. Example: a 20-byte range copied into 16 bytes keeps 15 of them
    // and puts the terminator at dst[15].
    size_t length = static_cast<size_t>(end - begin);
    if (length > size - 1) length = size - 1;
    memcpy(dst, begin, length);
    dst[length] = '\0';
}

// The address right after `key` into out (24 bytes). The last occurrence
// for keys that follow texts a peer chooses (a group's SSID).
bool address_after(const char* line, const char* key, char* out, bool last = false)
{
    const char* at = strstr(line, key);
    // With `last` set, each strstr starts one past the previous hit, so `at` ends on the final
    // occurrence. When the key is absent, `at` stays null and false is returned.
    if (last)
        for (const char* next = at; next; next = strstr(next + 1, key)) at = next;
    if (!at || !is_address(at + strlen(key))) return false;
    // Exactly 17 characters are taken, so `out` needs at least 18 bytes.
    copy_text(out, 24, at + strlen(key), at + strlen(key) + kAddrLen);
    return true;
}

// The event text after the level prefix ("<3>") and an interface prefix
// ("IFNAME=name "), where the event name stands.
const char* event_body(const char* line)
{
    // Example: "IFNAME=p2p0 <3>P2P-GROUP-REMOVED p2p0 GO" gives "P2P-GROUP-REMOVED p2p0 GO". An
    // IFNAME prefix with no blank after it gives the empty string, and a line with neither prefix
    // passes through unchanged.
    if (strncmp(line, "IFNAME=", 7) == 0) {
        const char* blank = strchr(line, ' ');
        line = blank ? blank + 1 : line + strlen(line);
    }
    if (line[0] == '<') {
        const char* close = strchr(line, '>');
        if (close) line = close + 1;
    }
    return line;
}

// The event is `name`: the line's event text begins with it (a name inside a
// peer's device name or SSID does not count).
bool is_event(const char* body, const char* name)
{
    size_t length = strlen(name);
    // Example: the body "P2P-DEVICE-FOUNDX" fails for "P2P-DEVICE-FOUND", because the character
    // after the name must be a blank or the end.
    return strncmp(body, name, length) == 0 && (body[length] == '\0' || body[length] == ' ');
}

// The line with the values of keys that carry secrets replaced.
std::string masked(const char* line)
{
    std::string text = line;
    for (const char* key : {"passphrase=", "psk="}) {
        // The search resumes one past the key, so every occurrence is visited, including any that
        // comes after a value already replaced.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            if (at > 0 && text[at - 1] != ' ') continue; // "wpa_psk=" and the like are other keys
            size_t start = at + strlen(key);
            size_t end;
            // A quoted value is replaced together with its quotes, up to the closing quote or the
            // end of the text, so `psk="a b" x` becomes `psk=[REMOVED] x`. An unquoted value runs
            // to the next blank.
            if (start < text.size() && text[start] == '"')
                end = text.find('"', start + 1) == std::string::npos ? text.size() : text.find('"', start + 1) + 1;
            else
                end = text.find(' ', start) == std::string::npos ? text.size() : text.find(' ', start);
            text.replace(start, end - start, "[REMOVED]");
        }
    }
    // The PIN of a PIN request, the word after the address.
    const char* body = event_body(text.c_str());
    if (is_event(body, "P2P-PROV-DISC-SHOW-PIN")) {
        // The PIN starts 22 + 1 + 17 + 1 = 41 characters into the event text: the event name, a
        // blank, the address and a blank. When the line is shorter, nothing is replaced.
        size_t start = static_cast<size_t>(body - text.c_str()) + strlen("P2P-PROV-DISC-SHOW-PIN") + 1 + kAddrLen + 1;
        if (start < text.size()) {
            size_t end = text.find(' ', start);
            text.replace(start, (end == std::string::npos ? text.size() : end) - start, "[REMOVED]");
        }
    }
    return text;
}

// Every event logged through here is passed through masked first.
void print_event(const char* line) { LOG_INFO << log_text(masked(line)); }

bool all_digits(const char* text)
{
    // The empty string does not count as a number here, so an empty PIN is refused.
    if (!*text) return false;
    for (; *text; ++text)
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
    return true;
}

bool mode2()
{
    // The shared_ptr is copied so the controller stays alive while it is read. With no controller
    // the answer is false, and the mode 1 paths are taken.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx && ctx->miracast_type.load() == 2;
}

std::shared_ptr<CP2pDevice> find_peer(CSinkCtl& ctl, const char* addr)
{
    // Keys are device addresses as the supplicant printed them. An empty or unknown address gives
    // null.
    auto found = ctl.peer_map.find(addr);
    return found == ctl.peer_map.end() ? nullptr : found->second;
}

void decrement_sessions(CSinkCtl& ctl)
{
    // compare_exchange_weak reloads `count` when it fails, so the loop retries against the current
    // value. A count already at 0 is left alone and never goes negative.
    int32_t count = ctl.session_count.load();
    while (count > 0 && !ctl.session_count.compare_exchange_weak(count, count - 1)) {
    }
}

// A later event shows the peer under another interface address.
void update_iface_addr(CP2pDevice& peer, const char* addr)
{
    // Nothing is logged when the address is unchanged.
    if (strcmp(peer.iface_addr, addr) == 0) return;
    LOG_INFO.format("===>vir_mac dff!!!,old %s,new %s", log_text(peer.iface_addr).c_str(), log_text(addr).c_str());
    copy_text(peer.iface_addr, sizeof(peer.iface_addr), addr, addr + strlen(addr));
}

// The peer of an address as the supplicant printed it, or of the device
// address derived from it by either interface-address rule.
std::shared_ptr<CP2pDevice> match_peer(CSinkCtl& ctl, const char* addr)
{
    // Fewer than 17 characters cannot hold an address, and the conversions below read offsets 12
    // and 13.
    if (strlen(addr) < kAddrLen) return nullptr;
    if (std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr)) return peer;
    char real[24] = {};
    // Example: "02:11:22:33:c4:55" is looked up first as it is. It is then tried as
    // "02:11:22:33:44:55", with the top bit of the fifth octet flipped, and last as
    // "02:11:22:33:c1:55", with that octet's second digit lowered by 3.
    vir_mac_to_mac(addr, real);
    LOG_WARN.format("===> vir_mac %s not found!!!,try real_mac %s", log_text(addr).c_str(), log_text(real).c_str());
    if (std::shared_ptr<CP2pDevice> peer = find_peer(ctl, real)) return peer;
    vir_mac_to_mac_pc(addr, real);
    LOG_WARN.format("===> pc vir_mac %s not found!!!,try real_mac %s", log_text(addr).c_str(), log_text(real).c_str());
    return find_peer(ctl, real);
}

bool poll_until(bool (*done)(const CMirrorCtrl&), const CMirrorCtrl& ctx)
{
    // `done` is tested before each sleep, so an immediate success costs no wait.
    for (int i = 0; i < kAdmitPolls; ++i) {
        if (done(ctx)) return true;
        usleep(kAdmitPollUs);
    }
    return false;
}

bool room_free(const CMirrorCtrl& ctx)
{
    // Room means both a free decoder window and fewer Miracast sessions than the sink allows.
    return ctx.media_num.load() != ctx.dec_ch_num.load() && ctx.miracast_num.load() != ctx.miracast_sink_num.load();
}

bool window_free(const CMirrorCtrl& ctx) { return ctx.media_num.load() != ctx.dec_ch_num.load(); }

// Whether a new request may take a window: a full screen is made room on
// unless the screen is locked. False drops the request.
bool admit_request()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    // With no controller nothing limits the windows, so the request is admitted.
    if (!holder) return true;
    const CMirrorCtrl& ctx = *holder;
    const SinkHooks& hooks = sink_hooks();
    int windows = ctx.dec_ch_num.load();
    // With a single window, a media count other than 1 admits the request. When one source plays,
    // it is asked to quit with notify_quit(false) unless the screen is locked, and the request
    // then waits for the count to reach 0.
    if (windows < 2) {
        if (ctx.media_num.load() != 1) return true;
        LOG_INFO << "media num " << ctx.media_num.load();
        if (ctx.screen_lock.load()) return false;
        if (hooks.notify_quit) hooks.notify_quit(false);
        if (poll_until([](const CMirrorCtrl& c) { return c.media_num.load() == 0; }, ctx)) return true;
        LOG_INFO << "==>maybe someting wrong!!!media num " << ctx.media_num.load();
        return false;
    }
    if (room_free(ctx)) return true;
    // With several windows and no room, a locked screen drops the request; otherwise
    // notify_quit(true) asks for room.
    if (ctx.screen_lock.load()) {
        LOG_INFO << " media overflow!!! ";
        return false;
    }
    if (hooks.notify_quit) hooks.notify_quit(true);
    // Admitted once a window is free: ending the oldest source may free one
    // whatever its kind.
    if (poll_until(window_free, ctx)) return true;
    LOG_INFO << "==>maybe someting wrong!!!media num " << ctx.media_num.load();
    return false;
}

// Mode 1: a new request ends the running session first (and our group).
void end_running_session(CSinkCtl& ctl)
{
    // Does nothing in mode 2 or when no session is counted. As group owner the group goes down too
    // and the role returns to none; as client only playback stops.
    if (mode2() || ctl.session_count.load() <= 0) return;
    if (ctl.role.load() == SINK_ROLE_GO) {
        sink_stop_play();
        sink_stop_go();
        ctl.role = SINK_ROLE_NONE;
    } else {
        sink_stop_play();
    }
}

void on_device_found(CSinkCtl& ctl, const char* line, const char* body)
{
    print_event(line);
    char addr[24] = {};
    // Without a valid p2p_dev_addr the line is dropped. A device already in the map keeps its
    // first record, so later sightings do not update its name or type.
    if (!address_after(body, "p2p_dev_addr=", addr)) return;
    if (ctl.peer_map.count(addr)) return;
    // The interface address is the first word after the event name. In "P2P-DEVICE-FOUND 02:...:55
    // p2p_dev_addr=..." it starts 16 + 1 = 17 characters in.
    const char* iface = body + strlen("P2P-DEVICE-FOUND") + 1;
    if (!is_address(iface)) return;

    auto peer = std::make_shared<CP2pDevice>();
    copy_text(peer->dev_addr, sizeof(peer->dev_addr), addr, addr + kAddrLen);
    copy_text(peer->iface_addr, sizeof(peer->iface_addr), iface, iface + kAddrLen);
    if (const char* type = strstr(body, "pri_dev_type=")) {
        type += strlen("pri_dev_type=");
        const char* name_key = strstr(type, " name=");
        // The type ends at " name=", or at the next blank when no name follows.
        const char* end = name_key ? name_key : type + strcspn(type, " ");
        copy_text(peer->pri_dev_type, sizeof(peer->pri_dev_type), type, end);
    }
    if (const char* name = strstr(body, "name=")) {
        name += strlen("name=");
        if (*name == '\'' || *name == '"') ++name;
        // Up to the quote two characters before config_methods (a name may
        // hold quotes); without that key, up to the next quote.
        const char* methods = strstr(name, "config_methods=");
        // Example: in "name='TV' config_methods=0x188", `name` points at "TV' config..." and
        // `methods` lies 4 characters on. The end is therefore 2 before `methods`, and "TV" is
        // kept.
        const char* end = methods && methods - name >= 2 ? methods - 2 : name + strcspn(name, "'\"");
        copy_text(peer->name, sizeof(peer->name), name, end);
    }
    // Among these events, peers are added to the map only here; the others look peers up and only
    // log a warning when the address is unknown.
    peer->state = P2P_DEV_FOUND;
    ctl.peer_map[addr] = peer;
    LOG_INFO.format("===>insert new P2P dev: MAC:%s, vir MAC:%s, name:%s", log_text(peer->dev_addr).c_str(),
                    log_text(peer->iface_addr).c_str(), log_text(peer->name).c_str());
}

void on_device_lost(CSinkCtl& ctl, const char* body)
{
    char addr[24] = {};
    if (!address_after(body, "p2p_dev_addr=", addr)) return;
    // erase returns how many entries were removed, so an unknown address logs nothing.
    if (ctl.peer_map.erase(addr)) LOG_INFO.format("===>erase %s", log_text(addr).c_str());
}

void on_pbc_request(CSinkCtl& ctl, const char* body)
{
    char addr[24] = {};
    // A missing address leaves `addr` empty, which matches no peer and only logs a warning.
    address_after(body, "p2p_dev_addr=", addr);
    end_running_session(ctl);
    if (std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr)) {
        // The state, not use_pin, is what makes on_go_neg_request answer later with push-button.
        peer->use_pin = 0;
        peer->state = P2P_DEV_PBC_REQ;
    } else {
        LOG_WARN.format("===>PROV-DISC-PBC-REQ peer MAC:%s not found!!!", log_text(addr).c_str());
    }
    // In mode 2 the box answers with WPS_PBC itself, whether or not the peer is known.
    if (mode2()) sink_command("WPS_PBC", 0, nullptr);
}

void on_show_pin(CSinkCtl& ctl, const char* body)
{
    char addr[24] = {};
    address_after(body, "p2p_dev_addr=", addr);
    end_running_session(ctl);
    std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr);
    if (!peer) LOG_WARN.format("===>PROV-DISC-SHOW-PIN peer MAC:%s not found!!!", log_text(addr).c_str());
    if (mode2()) {
        // The box's own PIN: digits only, so it stays one argument.
        std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
        char box_pin[16] = {};
        // At most 15 characters are copied, which leaves room for the terminator in 16 bytes.
        if (ctx) copy_text(box_pin, sizeof(box_pin), ctx->pin_code, ctx->pin_code + strnlen(ctx->pin_code, 15));
        if (box_pin[0] && !all_digits(box_pin)) box_pin[0] = '\0';
        const char* argv[] = {addr, box_pin};
        // In mode 2 this is sent even when the peer is unknown.
        sink_command("WPS_PIN", 2, argv);
    }
    if (!peer) return;
    // The PIN stands after "SHOW-PIN", its blank, the address and a blank.
    const char* pin = strstr(body, "SHOW-PIN");
    // 27 = strlen("SHOW-PIN") 8 + blank 1 + address 17 + blank 1. Shorter text holds no PIN.
    if (!pin || strlen(pin) < 27) return;
    pin += 27;
    const char* key = strstr(pin, " p2p_dev_addr");
    char text[16] = {};
    // The PIN ends before " p2p_dev_addr" or at the next blank, and is cut to 15 characters.
    copy_text(text, sizeof(text), pin, key ? key : pin + strcspn(pin, " "));
    if (!all_digits(text)) {
        LOG_ERROR.format("===>PROV-DISC-SHOW-PIN bad pin dropped");
        return;
    }
    // The PIN itself is never logged; only the placeholder is.
    memcpy(peer->pin, text, sizeof(peer->pin));
    peer->use_pin = 1;
    LOG_INFO.format("===>pin:%s", "[REMOVED]");
    // This state makes the next GO-NEG-REQUEST answer with the PIN in display mode.
    peer->state = P2P_DEV_SHOW_PIN;
}

void on_go_neg_request(CSinkCtl& ctl, const char* body)
{
    char addr[24] = {};
    // "NEG-REQUEST " is followed directly by the peer's device address.
    address_after(body, "NEG-REQUEST ", addr);
    std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr);
    if (!peer) {
        LOG_WARN.format("===>GO-NEG-REQUEST peer MAC=%s= not found!!!", log_text(addr).c_str());
        return;
    }
    // Only a peer still in the show-PIN state is answered with the PIN. Any other state,
    // push-button included, is answered with pbc.
    bool pin = peer->state.load() == P2P_DEV_SHOW_PIN;
    if (!pin) LOG_INFO.format("===>not from PROV-DISC-SHOW-PIN status!!!");
    if (const char* intent = strstr(body, "go_intent=")) {
        peer->go_intent = atoi(intent + strlen("go_intent="));
        LOG_INFO.format("===>go_intent: %d", peer->go_intent);
    }
    // The peer that insists on owning the group gets it.
    std::string our_intent = std::string("go_intent=") + (peer->go_intent >= 15 ? "14" : "1");
    // Example: a peer intent of 15 gives go_intent=14 above; any lower or missing intent gives
    // go_intent=1.
    if (pin) {
        const char* argv[] = {peer->dev_addr, peer->pin, "display", our_intent.c_str()};
        sink_command("P2P_CONNECT", 4, argv);
    } else {
        const char* argv[] = {peer->dev_addr, "pbc", our_intent.c_str()};
        sink_command("P2P_CONNECT", 3, argv);
    }
    // The next event expected for this peer is P2P-GO-NEG-SUCCESS.
    peer->state = P2P_DEV_CONNECT_SENT;
}

void on_go_neg_success(CSinkCtl& ctl, const char* body)
{
    char addr[24] = {};
    // The device address follows "peer_dev=", in the same form the map's keys use.
    address_after(body, "peer_dev=", addr);
    std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr);
    if (!peer) {
        LOG_WARN.format("===>P2P-GO-NEG-SUCCESS peer MAC=%s= not found!!!", log_text(addr).c_str());
        return;
    }
    if (const char* role = strstr(body, "role=")) {
        role += strlen("role=");
        const char* freq = strstr(role, " freq=");
        // The role is the word before " freq=". Only "GO" and "client" change ctl.role; any other
        // value leaves the previous role in place.
        copy_text(peer->neg_role, sizeof(peer->neg_role), role, freq ? freq : role + strcspn(role, " "));
        if (strcmp(peer->neg_role, "GO") == 0) ctl.role = SINK_ROLE_GO;
        if (strcmp(peer->neg_role, "client") == 0) ctl.role = SINK_ROLE_CLIENT;
        LOG_INFO.format("===>role %s-%d", log_text(peer->neg_role).c_str(), static_cast<int>(ctl.role.load()));
    }
    // The first "freq=" in the line is taken, and atoi gives 0 for a non-number.
    if (const char* freq = strstr(body, "freq=")) {
        peer->freq = atoi(freq + strlen("freq="));
        LOG_INFO.format("===>freq %d", peer->freq);
    }
    memcpy(peer->peer_dev, addr, sizeof(peer->peer_dev));
    LOG_INFO.format("===>peer_dev %s", log_text(peer->peer_dev).c_str());
    char iface[24] = {};
    if (address_after(body, "peer_iface=", iface)) {
        memcpy(peer->peer_iface, iface, sizeof(peer->peer_iface));
        LOG_INFO.format("===>peer_iface %s", log_text(peer->peer_iface).c_str());
        // A changed interface address is recorded so that later lookups by it still find the peer.
        update_iface_addr(*peer, iface);
    }
    if (const char* method = strstr(body, "wps_method=")) {
        method += strlen("wps_method=");
        copy_text(peer->wps_method, sizeof(peer->wps_method), method, method + strcspn(method, " "));
        LOG_INFO.format("===>wps_method %s", log_text(peer->wps_method).c_str());
    }
    peer->state = P2P_DEV_GO_NEG_SUCCESS;
}

void on_group_started(CSinkCtl& ctl, const char* line, const char* body)
{
    print_event(line);
    // Example: "P2P-GROUP-STARTED p2p-p2p0-0 GO ssid=..." yields "p2p-p2p0-0". A name longer than
    // 31 characters is cut before it is checked.
    const char* name = body + strlen("P2P-GROUP-STARTED");
    if (*name == ' ') ++name;
    char ifname[32] = {};
    copy_text(ifname, sizeof(ifname), name, name + strcspn(name, " "));
    // The name goes into commands: only an interface name is taken.
    if (!valid_ifname(ifname)) {
        LOG_ERROR.format("===>P2P-GROUP-STARTED bad interface name dropped");
        return;
    }
    memcpy(ctl.group_ifname, ifname, sizeof(ctl.group_ifname));
    char go[24] = {};
    std::shared_ptr<CP2pDevice> owner;
    // The last go_dev_addr is taken, so a key written inside the SSID cannot be mistaken for it.
    if (address_after(body, "go_dev_addr=", go, true)) {
        memcpy(ctl.go_dev_addr, go, sizeof(ctl.go_dev_addr));
        owner = find_peer(ctl, go);
        if (owner) owner->state = P2P_DEV_GROUP_STARTED;
    }
    LOG_INFO.format("===>role %d", static_cast<int>(ctl.role.load()));
    // As group owner only the address server starts here, and the session starts on
    // AP-STA-CONNECTED. As client the session thread starts now with the group owner's peer
    // record. With no role, nothing starts.
    if (ctl.role.load() == SINK_ROLE_GO) {
        // A p2p_dnsmasq already running, found by process name, is left as it is.
        if (getProcIdByName("p2p_dnsmasq") < 0) {
            dnsmasq_spawn(ctl.group_ifname);
            LOG_INFO.format("===>dnsmasq starting...");
        } else {
            LOG_WARN.format("===>dnsmasq already running...");
        }
    } else if (ctl.role.load() == SINK_ROLE_CLIENT) {
        if (!owner) {
            LOG_WARN.format("===>P2P-GROUP-STARTED go MAC=%s= not found!!!", log_text(go).c_str());
        } else if (!start_sink_thread(sink_client_thread, owner, sink_ctl())) {
            LOG_ERROR.format("can't create sink_client_thread");
        }
    }
}

void on_group_removed(CSinkCtl& ctl, const char* line)
{
    print_event(line);
    // While a session is still counted, the sink is not set back to listening.
    if (ctl.session_count.load() == 0) sink_set_listen();
}

void on_sta_connected(CSinkCtl& ctl, const char* line, const char* body)
{
    print_event(line);
    char addr[24] = {};
    address_after(body, "p2p_dev_addr=", addr);
    std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr);
    if (!peer) {
        LOG_WARN.format("===>AP-STA-CONNECTED peer MAC=%s= not found!!!", log_text(addr).c_str());
        return;
    }
    // The station's interface address is the first word after "AP-STA-CONNECTED ".
    const char* iface = body + strlen("AP-STA-CONNECTED") + 1;
    if (is_address(iface)) {
        char text[24] = {};
        copy_text(text, sizeof(text), iface, iface + kAddrLen);
        update_iface_addr(*peer, text);
    }
    // The state is set whether or not the thread started.
    if (!start_sink_thread(sink_go_thread, peer, sink_ctl())) LOG_ERROR.format("can't create sink_go_thread");
    peer->state = P2P_DEV_STA_CONNECTED;
}

void on_sta_disconnected(CSinkCtl& ctl, const char* line, const char* body)
{
    print_event(line);
    char addr[24] = {};
    address_after(body, "p2p_dev_addr=", addr);
    std::shared_ptr<CP2pDevice> peer = find_peer(ctl, addr);
    if (!peer) {
        LOG_WARN.format("===>AP-STA-DISCONNECTED peer MAC=%s= not found!!!", log_text(addr).c_str());
        return;
    }
    // Mode 2 ends only this peer's playback. Mode 1 as group owner ends playback and the group.
    // Mode 1 in the client role stops nothing here.
    if (mode2()) {
        stop_miracast_play(peer, true);
    } else if (ctl.role.load() == SINK_ROLE_GO) {
        sink_stop_play();
        sink_stop_go();
    }
    peer->rtsp_running = 0;
    peer->state = P2P_DEV_STA_DISCONNECTED;
    decrement_sessions(ctl);
    // Mode 2 stays in its group, so listening resumes only in mode 1, once the last session is
    // gone.
    if (!mode2() && ctl.session_count.load() == 0) sink_set_listen();
}

void on_connected(CSinkCtl& ctl, const char* line, const char* body)
{
    print_event(line);
    bool mode_2 = mode2();
    // In mode 1 this event counts only when this side is the client.
    if (!mode_2 && ctl.role.load() != SINK_ROLE_CLIENT) {
        LOG_INFO.format("===>role %d", static_cast<int>(ctl.role.load()));
        return;
    }
    char addr[24] = {};
    // Up to 17 characters after "Connection to " are taken, and match_peer also tries the device
    // addresses derived from them.
    if (const char* at = strstr(body, "Connection to ")) copy_text(addr, sizeof(addr), at + 14, at + 14 + strnlen(at + 14, kAddrLen));
    std::shared_ptr<CP2pDevice> peer = match_peer(ctl, addr);
    if (!peer) {
        LOG_WARN.format("===>CTRL-EVENT-CONNECTED peer MAC=%s= not found!!!", log_text(addr).c_str());
        return;
    }
    // The session is counted here for the client path; sink_client_thread relies on this and does
    // not count it again.
    ctl.session_count++;
    peer->state = P2P_DEV_CONNECTED;
    peer->rtsp_running = 1;
    // Mode 2 keeps its role, so only mode 1 records the client role.
    if (!mode_2) ctl.role = SINK_ROLE_CLIENT;
}

void on_disconnected(CSinkCtl& ctl, const char* line, const char* body)
{
    print_event(line);
    char addr[24] = {};
    // The bssid value is the address matched against the peers.
    if (const char* at = strstr(body, "bssid=")) copy_text(addr, sizeof(addr), at + 6, at + 6 + strnlen(at + 6, kAddrLen));
    if (mode2()) {
        if (std::shared_ptr<CP2pDevice> peer = match_peer(ctl, addr)) {
            peer->rtsp_running = 0;
            decrement_sessions(ctl);
            peer->state = P2P_DEV_DISCONNECTED;
            return;
        }
        char own[24] = {};
        get_mac_addr("p2p0", own);
        // The comparison ignores case, so "C4" matches "c4". An empty own address never matches.
        if (own[0] && strcasecmp(own, addr) == 0) {
            // The box's own group went down: make it again.
            sink_command("P2P_GROUP_ADD", 0, nullptr);
            ctl.role = SINK_ROLE_GO;
            // The sleep blocks the event-loop thread for one second after the group is requested.
            sleep(1);
        }
        LOG_WARN.format("===>CTRL-EVENT-DISCONNECTED peer MAC=%s= %s not found!!!", log_text(addr).c_str(),
                        log_text(own).c_str());
        return;
    }
    // Mode 1 follows this event only in the client role.
    if (ctl.role.load() != SINK_ROLE_CLIENT) {
        LOG_INFO.format("===>role %d", static_cast<int>(ctl.role.load()));
        return;
    }
    std::shared_ptr<CP2pDevice> peer = match_peer(ctl, addr);
    if (!peer) {
        LOG_WARN.format("===>CTRL-EVENT-DISCONNECTED peer MAC=%s not found!!!", log_text(addr).c_str());
        return;
    }
    // Playback stops before the peer's flags and the session count change.
    sink_stop_play();
    peer->rtsp_running = 0;
    decrement_sessions(ctl);
    peer->state = P2P_DEV_DISCONNECTED;
}

} // namespace

bool sink_handle_event(char* line)
{
    std::shared_ptr<CSinkCtl> holder = sink_ctl();
    // Without a sink instance every line is ignored, and draining goes on.
    if (!holder) return true;
    CSinkCtl& ctl = *holder;
    const char* body = event_body(line);

    if (is_event(body, "P2P-DEVICE-FOUND")) {
        on_device_found(ctl, line, body);
    } else if (is_event(body, "P2P-DEVICE-LOST")) {
        on_device_lost(ctl, body);
    } else if (is_event(body, "P2P-PROV-DISC-PBC-REQ")) {
        print_event(line);
        // False here stops wpa_cli_recv_pending from reading further lines in this call; lines
        // still pending are left unread.
        if (!admit_request()) return false;
        on_pbc_request(ctl, body);
    } else if (is_event(body, "P2P-PROV-DISC-SHOW-PIN")) {
        print_event(line);
        if (!admit_request()) return false;
        on_show_pin(ctl, body);
    } else if (is_event(body, "P2P-GO-NEG-REQUEST")) {
        print_event(line);
        if (!admit_request()) return false;
        on_go_neg_request(ctl, body);
    } else if (is_event(body, "P2P-GO-NEG-SUCCESS")) {
        print_event(line);
        // The box owns its group in mode 2: this round ends here.
        if (mode2()) return false;
        on_go_neg_success(ctl, body);
    } else if (is_event(body, "P2P-GROUP-STARTED")) {
        on_group_started(ctl, line, body);
    } else if (is_event(body, "P2P-GROUP-REMOVED")) {
        on_group_removed(ctl, line);
    } else if (is_event(body, "AP-STA-CONNECTED")) {
        on_sta_connected(ctl, line, body);
    } else if (is_event(body, "AP-STA-DISCONNECTED")) {
        on_sta_disconnected(ctl, line, body);
    } else if (is_event(body, "CTRL-EVENT-CONNECTED")) {
        on_connected(ctl, line, body);
    } else if (is_event(body, "CTRL-EVENT-DISCONNECTED")) {
        on_disconnected(ctl, line, body);
    } else if (strstr(line, "State CONNECT_LISTEN -> IDLE") || strstr(line, "State CONNECT -> IDLE") ||
               strstr(line, "State LISTEN_ONLY -> IDLE") || is_event(body, "P2P-GO-NEG-FAILURE")) {
        // These state-change texts are searched anywhere in the line, not only as the event name.
        // In mode 1, each of them puts the sink back to listening.
        if (!mode2()) sink_set_listen();
    }
    return true;
}

void wpa_cli_recv_pending(struct wpa_ctrl* mon)
{
    // While the control connection is down, each call only tries to reopen it and reads nothing.
    if (!sink_connected()) {
        if (sink_reopen_connection() == 0) LOG_INFO.format("Connection to wpa_supplicant re-established");
        return;
    }
    while (mon && wpa_ctrl_pending(mon) > 0) {
        char buf[4096];
        // One byte is held back for the terminator written after the read.
        size_t len = sizeof(buf) - 1;
        if (wpa_ctrl_recv(mon, buf, &len) != 0) {
            LOG_ERROR.format("Could not read pending message.");
            return;
        }
        buf[len] = '\0';
        // A false from the handler leaves the remaining pending messages unread in this call.
        if (!sink_handle_event(buf)) return;
    }
}
