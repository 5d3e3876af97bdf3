/*
 * Runs the UIBC back channel to a Miracast source. uibc_init connects a TCP socket, publishes it
 * in the peer under uibc_send_lock and, when HIDC was agreed, starts a reader thread. uibc_deinit
 * raises uibc_stop, waits for that reader and closes the socket. Generic input (pointers, keys) is
 * first written as comma-separated text, then turned into a binary packet by buildUibcMessage and
 * sent by sendUibcBuf. HID reports and descriptors are wrapped by buildHidcPacket. The reader
 * opens up to ten hidraw devices, classifies each one by its report descriptor, sends mouse and
 * keyboard descriptors once, and then forwards their reports until it is stopped or the input
 * devices change.
 */
#include "miracast/uibcctl.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "boxroot/box_root.h"
#include "input/input_device.h"
#include "log/CurrentThread.h"
#include "main.h"
#include "mirror_ctrl.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "config/config_file.h"
#include "log/Logging.h"

namespace {

constexpr size_t kHeader = 4;
// pointer_packet cuts any extra pointers beyond this count, while buildUibcMessage refuses a count
// above it.
constexpr int kMaxPointers = 10;
// This leaves room for the hex key codes keyboard_click writes: "0x0041" is 6 characters.
constexpr size_t kMaxToken = 7;
// send_all retries an interrupted or would-block send at most 10 times, waiting up to 10 ms for
// POLLOUT between tries.
constexpr int kSendAttempts = 10;
constexpr int kRetryWaitMs = 10;
// Each scan tries /dev/hidraw0 through /dev/hidraw9.
constexpr int kMaxHidraw = 10;
constexpr size_t kMaxReport = 256;
// This sizes send_hid_report's stack packet: a 9-byte header, a descriptor of up to this size, and
// one pad byte.
constexpr size_t kMaxDescriptor = 2048;
// The reader looks at uibc_stop this often; uibc_deinit waits a few rounds.
constexpr int kReaderPollMs = 100;
// uibc_deinit waits at most this long for hidc_running to clear and then closes the socket anyway.
constexpr auto kReaderEndWait = std::chrono::seconds(2);
// A round of the reader with no device to forward from.
constexpr int kIdleRoundMs = 30;

// Stores value big-endian and keeps only its low 16 bits, so 0x12345 is written as 0x23 0x45.
void put16(uint8_t* at, unsigned value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// The 4-byte header: version 0, the category, the whole length.
void put_header(uint8_t* data, uint8_t category, size_t length)
{
    data[0] = 0x00;
    data[1] = category;
    put16(data + 2, static_cast<unsigned>(length));
}

// The decimal (or 0x hexadecimal) tokens of a comma-separated text, each at
// most 7 characters; false for a malformed text or more than `max` tokens.
bool split_tokens(const char* text, std::vector<long>& out, size_t max)
{
    // Leading spaces of a token are skipped. An empty token, as in "1,,2", fails. Parsing
    // "2,1,0,100,200" gives five values.
    out.clear();
    const char* at = text;
    while (*at) {
        const char* end = at + strcspn(at, ",");
        size_t length = static_cast<size_t>(end - at);
        while (length > 0 && *at == ' ') {
            ++at;
            --length;
        }
        // The count is checked before the push, so exactly `max` tokens pass and one more fails.
        if (length == 0 || length > kMaxToken || out.size() >= max) return false;
        char token[kMaxToken + 1] = {};
        memcpy(token, at, length);
        char* rest = nullptr;
        // Base 0 reads a "0x" prefix as hex and a leading 0 as octal. Characters after the number
        // are ignored, and only a token with no number at the start is refused.
        long value = strtol(token, &rest, 0);
        if (rest == token) return false;
        out.push_back(value);
        // Steps past the comma. A text ending in a comma stops here without adding an empty last
        // token.
        at = *end ? end + 1 : end;
    }
    return !out.empty();
}

bool contains(const char* list, const char* word) { return strstr(list, word) != nullptr; }

int send_all(int fd, const uint8_t* data, size_t length, CP2pDevice& device)
{
    size_t sent = 0;
    int attempts = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of raising SIGPIPE.
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return -104;
        if (errno != EINTR && errno != EAGAIN) return -errno;
        // Retries also stop as soon as uibc_deinit raises uibc_stop, so a stopping channel is not
        // held up by the wait.
        if (++attempts >= kSendAttempts || device.uibc_stop.load()) return -errno;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, kRetryWaitMs);
    }
    return 0;
}

int send_generic(std::shared_ptr<CP2pDevice>& device, MessageType type, const std::string& text)
{
    UibcMessage msg;
    // Returns -1 when the text does not build; otherwise it returns sendUibcBuf's result.
    if (buildUibcMessage(type, text.c_str(), &msg) != 0) return -1;
    int result = sendUibcBuf(reinterpret_cast<const char*>(msg.data), static_cast<int>(msg.length), device);
    if (result < 0) LOG_ERROR.format("sendUibcMessage failed...");
    return result;
}

// Writes the text buildUibcMessage parses: the type, the count, then id,x,y for each pointer with
// ids 0..count-1. One pointer moving to (100,200) becomes "2,1,0,100,200".
int pointer_packet(std::shared_ptr<CP2pDevice>& device, MessageType type, int count, const int* xs, const int* ys)
{
    if (count <= 0 || !xs || !ys) return -1;
    count = std::min(count, kMaxPointers);
    // A source that lists SingleTouch but not MultiTouch gets only the first pointer.
    if (contains(device->generic_cap_list, "SingleTouch") && !contains(device->generic_cap_list, "MultiTouch"))
        count = 1;
    std::string text = std::to_string(static_cast<int>(type)) + "," + std::to_string(count);
    for (int i = 0; i < count; ++i)
        text += "," + std::to_string(i) + "," + std::to_string(xs[i]) + "," + std::to_string(ys[i]);
    return send_generic(device, type, text);
}

// The HIDC reader's view of one hidraw device.
int classify_hidraw(std::shared_ptr<CP2pDevice>& device, int fd)
{
    int size = 0;
    if (input_ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) {
        LOG_ERROR.format("get HIDRAW report descriptor size failed %d", errno);
        return -1;
    }
    LOG_INFO.format("get desc size %d", size);
    // Only a size a descriptor can have is asked for.
    if (size < 1 || size > HID_MAX_DESCRIPTOR_SIZE) return -1;
    struct hidraw_report_descriptor descriptor = {};
    descriptor.size = static_cast<uint32_t>(size);
    if (input_ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) {
        LOG_ERROR.format("get HIDRAW report descriptor data failed %d", errno);
        return -1;
    }
    struct hidraw_devinfo info = {};
    // The device info is only logged, so failing to get it does not reject the device.
    if (input_ioctl(fd, HIDIOCGRAWINFO, &info) < 0)
        LOG_ERROR.format("get HIDRAW info failed %d", errno);
    else
        LOG_INFO.format("hidraw info %d 0x%04x 0x%04x", info.bustype, info.vendor & 0xffff, info.product & 0xffff);
    // Only the first four descriptor bytes are matched, and a type is accepted only when the
    // source's HIDC capability list names it.
    if (descriptor.size < 4) return -1;
    const uint8_t* d = descriptor.value;
    const char* caps = device->hidc_cap_list;
    const char* bytes = reinterpret_cast<const char*>(d);
    if (d[0] == 0x05 && d[1] == 0x0D && d[2] == 0x09 && d[3] == 0x04 && contains(caps, "Touch"))
        return UIBC_HID_MULTI_TOUCH; // the capture thread sends the touch screen's reports
    if (d[0] == 0x05 && d[1] == 0x01 && d[2] == 0x09 && d[3] == 0x02 && contains(caps, "Mouse")) {
        // Mouse and keyboard descriptors go to the source once, right after the device is opened,
        // before any of its reports.
        send_hid_report(device, UIBC_HID_MOUSE, UIBC_HID_DESCRIPTOR, bytes, descriptor.size);
        LOG_INFO.format("===>send mouse report descrptor,fd %d...", fd);
        return UIBC_HID_MOUSE;
    }
    if (d[0] == 0x05 && d[1] == 0x01 && d[2] == 0x09 && d[3] == 0x06 && contains(caps, "Keyboard")) {
        send_hid_report(device, UIBC_HID_KEYBOARD, UIBC_HID_DESCRIPTOR, bytes, descriptor.size);
        LOG_INFO.format("===>send keyboard report descrptor,fd %d...", fd);
        return UIBC_HID_KEYBOARD;
    }
    return -1;
}

// Closes every forwarded device and clears their types, so the next scan starts from nothing.
void close_all(std::vector<int>& fds, CP2pDevice& device)
{
    for (int fd : fds) input_close(fd);
    fds.clear();
    device.hid_types.clear();
}

// One round of forwarding: waits up to kReaderPollMs for reports of the
// open devices and sends each to the source as its type says. -1 when the
// wait failed or a device went away, else 0.
int forward_reports(std::shared_ptr<CP2pDevice>& device, const std::vector<int>& fds)
{
    std::vector<struct pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    int ready = poll(pfds.data(), pfds.size(), kReaderPollMs);
    // An interrupted wait counts as an empty round: every revents stays 0, so no device is read.
    if (ready < 0 && errno != EINTR) {
        LOG_ERROR.format("select failed!!!!");
        return -1;
    }
    for (const struct pollfd& pfd : pfds) {
        if (!(pfd.revents & (POLLIN | POLLERR | POLLHUP))) continue;
        char report[kMaxReport];
        ssize_t n = input_read(pfd.fd, report, sizeof(report));
        // An empty or failed read ends the round with -1, and the caller then closes all devices
        // and rescans.
        if (n <= 0) return -1;
        int type = device->hid_types[pfd.fd];
        // Touch-screen devices are polled too, but their reports are read and dropped here.
        if (type == UIBC_HID_MOUSE && contains(device->hidc_cap_list, "Mouse"))
            send_hid_report(device, UIBC_HID_MOUSE, UIBC_HID_REPORT, report, static_cast<size_t>(n));
        else if (type == UIBC_HID_KEYBOARD && contains(device->hidc_cap_list, "Keyboard"))
            send_hid_report(device, UIBC_HID_KEYBOARD, UIBC_HID_REPORT, report, static_cast<size_t>(n));
    }
    return 0;
}

// Forwards the local USB keyboard and mouse reports to the source while
// the back channel runs.
void HidcInputThread(std::shared_ptr<CP2pDevice> device)
{
    char name[32];
    // The thread name carries the session number, so each peer's reader can be told apart in the
    // logs.
    snprintf(name, sizeof(name), "uibcthread%d", device->session_no.load());
    CurrentThread::setName(name);
    LOG_INFO.format("%s start...", name);
    std::vector<int> fds;
    // A copy of the main context is kept for the thread's whole life so input_devices_changed can
    // be read each round.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    while (!device->uibc_stop.load()) {
        device->touch_desc_sent = 0;
        int opened = 0;
        for (int n = 0; n < kMaxHidraw; ++n) {
            std::string path = box_path("/dev/hidraw" + std::to_string(n));
            int fd = input_open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0) continue;
            // Counts every device that opened, including ones classify_hidraw then rejects. So
            // opened can be nonzero while fds stays empty.
            ++opened;
            char raw_name[256] = {};
            // The raw name is only used for the log; if the ioctl fails, the name is empty.
            if (input_ioctl(fd, HIDIOCGRAWNAME(sizeof(raw_name) - 1), raw_name) < 0) raw_name[0] = '\0';
            LOG_INFO.format("opened fd %d to read events from %s (%s)", fd, path.c_str(), log_text(raw_name).c_str());
            int type = classify_hidraw(device, fd);
            if (type < 0) {
                input_close(fd);
                continue;
            }
            device->hid_types[fd] = type;
            fds.push_back(fd);
        }
        // Nothing to open: look again a little later, quietly.
        if (opened == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kReaderPollMs));
            continue;
        }
        LOG_INFO.format("open hidraw num %d", opened);
        // Forwarding until the channel stops, a device goes away or new
        // input devices were opened. Devices that are none of the source's
        // are not looked at again before then.
        while (!device->uibc_stop.load()) {
            // When every opened device was rejected, the loop idles here until a stop or a device
            // change, rather than reopening them each round.
            if (fds.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(kIdleRoundMs));
            else if (forward_reports(device, fds) != 0)
                break;
            // New input devices were opened: look at the hidraw devices again.
            if (ctx && ctx->input_devices_changed.exchange(0)) break;
        }
        // Devices are closed after every pass. The outer loop then reopens them unless uibc_stop
        // is set.
        close_all(fds, *device);
    }
    LOG_INFO.format("%s quit...", name);
    // Cleared only after every device is closed. uibc_deinit waits on this flag before it closes
    // the socket.
    device->hidc_running = false;
}

// Adapts the reader to the two-argument entry that start_sink_thread takes; only the peer is
// passed on.
void hidc_thread(std::shared_ptr<CP2pDevice> device, std::shared_ptr<CSinkCtl>) { HidcInputThread(std::move(device)); }

} // namespace

int buildUibcMessage(MessageType type, const char* text, UibcMessage* msg, double, double)
{
    if (!text || !msg) {
        LOG_ERROR.format("%s:params err...", "buildUibcMessage");
        return -1;
    }
    // Zeroing the message makes the pad byte of an odd pointer packet 0.
    memset(msg, 0, sizeof(*msg));
    std::vector<long> t;
    uint8_t* d = msg->data;
    size_t length = 0;
    switch (type) {
    case UIBC_LEFT_DOWN:
    case UIBC_LEFT_UP:
    case UIBC_MOVE: {
        if (!split_tokens(text, t, 2 + 3 * kMaxPointers) || t.size() < 2) return -1;
        const long count = t[1];
        if (count < 1 || count > kMaxPointers || t.size() != static_cast<size_t>(2 + 3 * count)) return -1;
        // A pointer packet has a 4-byte header, the id, a 16-bit body length, the count, then 5
        // bytes per pointer. One pointer gives 13 bytes, padded to 14, with a body length of 6.
        length = 8 + 5 * static_cast<size_t>(count);
        put16(d + 5, static_cast<unsigned>(1 + 5 * count));
        d[7] = static_cast<uint8_t>(count);
        for (long i = 0; i < count; ++i) {
            uint8_t* p = d + 8 + 5 * i;
            p[0] = static_cast<uint8_t>(t[2 + 3 * i]);
            put16(p + 1, static_cast<unsigned>(t[3 + 3 * i]));
            put16(p + 3, static_cast<unsigned>(t[4 + 3 * i]));
        }
        if (length % 2) ++length; // the zero byte that makes it even
        break;
    }
    case UIBC_KEY_DOWN:
    case UIBC_KEY_UP:
        LOG_INFO.format("getUIBCGenericKeyPacket (%s)", log_text(text).c_str());
        if (!split_tokens(text, t, 3) || t.size() != 3) return -1;
        // Key packet: body length 5, a zero byte, then the two 16-bit codes, giving 12 bytes in
        // all.
        length = 12;
        put16(d + 5, 5);
        d[7] = 0;
        put16(d + 8, static_cast<unsigned>(t[1]));
        put16(d + 10, static_cast<unsigned>(t[2]));
        break;
    case UIBC_ZOOM:
        LOG_INFO.format("getUIBCGenericZoomPacket (%s)", log_text(text).c_str());
        if (!split_tokens(text, t, 5) || t.size() != 5) {
            LOG_ERROR.format("getUIBCGenericZoomPacket (str_split failed)");
            return -1;
        }
        LOG_INFO.format("getUIBCGenericZoomPacket xCoord=[%d]", static_cast<int>(t[1]));
        LOG_INFO.format("getUIBCGenericZoomPacket yCoord=[%d]", static_cast<int>(t[2]));
        // Zoom packet: body length 6, 16-bit x and y, then two single bytes from t[3] and t[4],
        // giving 13 bytes.
        length = 13;
        put16(d + 5, 6);
        put16(d + 7, static_cast<unsigned>(t[1]));
        put16(d + 9, static_cast<unsigned>(t[2]));
        d[11] = static_cast<uint8_t>(t[3]);
        d[12] = static_cast<uint8_t>(t[4]);
        break;
    case UIBC_VSCROLL:
    case UIBC_HSCROLL:
        LOG_INFO.format("getUIBCGenericScalePacket (%s)", log_text(text).c_str());
        if (!split_tokens(text, t, 4) || t.size() != 4) {
            LOG_ERROR.format("getUIBCGenericScalePacket (str_split failed)");
            return -1;
        }
        length = 9;
        put16(d + 5, 2);
        d[7] = static_cast<uint8_t>((t[1] >> 8) | (t[2] >> 10) | (t[3] >> 12));
        d[8] = static_cast<uint8_t>(t[3]);
        break;
    case UIBC_ROTATE:
        LOG_INFO.format("getUIBCGenericRotatePacket (%s)", log_text(text).c_str());
        if (!split_tokens(text, t, 3) || t.size() != 3) {
            LOG_ERROR.format("getUIBCGenericRotatePacket (str_split failed)");
            return -1;
        }
        length = 9;
        put16(d + 5, 2);
        d[7] = static_cast<uint8_t>(t[1]);
        d[8] = static_cast<uint8_t>(t[2]);
        break;
    // An unknown type fails before any header is written, and the message stays zeroed with ready
    // 0.
    default:
        return -1;
    }
    // Written last because each case only knows its length at the end. Category 0 marks a generic
    // packet.
    put_header(d, 0x00, length);
    // The text's first token is written as the input id whatever `type` is; the switch only picks
    // the layout.
    d[4] = static_cast<uint8_t>(t[0]);
    msg->length = length;
    msg->ready = 1;
    return 0;
}

// Layout: header with category 1, byte 1, the HID type, 1 for a descriptor or else 0, the 16-bit
// report length, the report, and a zero pad when odd. A 4-byte report gives 13 bytes, padded to
// 14.
int buildHidcPacket(int type, int report_type, const char* report, size_t length, uint8_t* out, size_t size)
{
    size_t total = 9 + length;
    if (total % 2) ++total;
    // Fails for a null report, a packet too big for `out`, or one too big for the 16-bit header
    // length.
    if (!report || total > size || total > 0xffff) return -1;
    memset(out, 0, total);
    put_header(out, 0x01, total);
    out[4] = 1; // USB
    // Any type outside keyboard..multi-touch is sent as a keyboard.
    out[5] = static_cast<uint8_t>(type >= UIBC_HID_KEYBOARD && type <= UIBC_HID_MULTI_TOUCH ? type : UIBC_HID_KEYBOARD);
    out[6] = report_type == UIBC_HID_DESCRIPTOR ? 1 : 0;
    put16(out + 7, static_cast<unsigned>(length));
    memcpy(out + 9, report, length);
    return static_cast<int>(total);
}

int sendUibcBuf(const char* buf, int length, std::shared_ptr<CP2pDevice>& device)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Input goes back only while the Miracast source is alone on the screen.
    if (ctx && ctx->media_num.load() > 1) return 0;
    if (!device || !buf || length <= 0) return -EINVAL;
    // The lock keeps packets from concurrent senders (reader thread, callers) from interleaving on
    // the stream. It also keeps uibc_deinit from closing the socket during a send.
    std::lock_guard<std::mutex> guard(device->uibc_send_lock);
    int fd = device->uibc_fd.load();
    if (fd < 0) return -ENOTCONN;
    return send_all(fd, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(length), *device);
}

int mouse_move(std::shared_ptr<CP2pDevice>& device, int count, const int* xs, const int* ys)
{
    return pointer_packet(device, UIBC_MOVE, count, xs, ys);
}

int mouse_click(std::shared_ptr<CP2pDevice>& device, int down, int count, const int* xs, const int* ys)
{
    return pointer_packet(device, down ? UIBC_LEFT_DOWN : UIBC_LEFT_UP, count, xs, ys);
}

int keyboard_click(std::shared_ptr<CP2pDevice>& device, int down, int code1, int code2)
{
    // Each code is masked to 16 bits, so a key-down of 0x41 writes "3,0x0041,0x0000" and every hex
    // token is 6 characters.
    char text[32];
    snprintf(text, sizeof(text), "%d,0x%04X,0x%04X", down ? UIBC_KEY_DOWN : UIBC_KEY_UP, code1 & 0xffff,
             code2 & 0xffff);
    return send_generic(device, down ? UIBC_KEY_DOWN : UIBC_KEY_UP, text);
}

int send_hid_report(std::shared_ptr<CP2pDevice>& device, int type, int report_type, const char* report,
                    size_t length)
{
    // Room for the largest descriptor plus header and pad. A longer report fails in
    // buildHidcPacket and returns -EINVAL.
    uint8_t packet[9 + kMaxDescriptor + 1];
    int total = buildHidcPacket(type, report_type, report, length, packet, sizeof(packet));
    if (total < 0) return -EINVAL;
    return sendUibcBuf(reinterpret_cast<const char*>(packet), total, device);
}

int uibc_init(std::shared_ptr<CP2pDevice>& device, int retry_ms)
{
    if (device->uibc_fd.load() > 0) {
        LOG_WARN.format("uibc_init already do,fd %d", device->uibc_fd.load());
        return 0;
    }
    LOG_INFO.format("uibc_init port %d", device->uibc_port);
    char ip[sizeof(device->ip)] = {};
    // Copies one byte short of the array, so the copy stays terminated even when device->ip is
    // full.
    memcpy(ip, device->ip, sizeof(ip) - 1);
    int fd = connect_with_retries(ip, device->uibc_port, "uibc", sink_ctl().get(), retry_ms);
    if (fd < 0) return -1;
    int on = 1;
    // Turns off Nagle so each small input packet leaves at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // A zero linger makes close() reset the connection at once instead of waiting on unsent data.
    struct linger linger = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    {
        // The socket is published under the send lock, the same lock uibc_deinit holds while
        // taking it down.
        std::lock_guard<std::mutex> guard(device->uibc_send_lock);
        device->uibc_fd = fd;
    }
    LOG_INFO.format("uibc connect ok,sockfd %d", fd);
    // The lists are the source's text (uibc_init runs on the session thread).
    device->session_log.line("InputCategoryList %s,HidcCapList %s\n", device->input_category_list,
                             device->hidc_cap_list);
    // The reader starts only when HIDC is in the category list, the HIDC capabilities are not
    // "none", and no reader is running.
    if (contains(device->input_category_list, "HIDC") && strcmp(device->hidc_cap_list, "none") != 0 &&
        !device->hidc_running.load()) {
        // Cleared before the thread starts; otherwise a stop left over from an earlier uibc_deinit
        // would end the new reader at once.
        device->uibc_stop = 0;
        // Set before the start so a second uibc_init sees it, and reset when the start fails.
        // uibc_init still returns 0 in that case.
        device->hidc_running = true;
        if (!start_sink_thread(hidc_thread, device, sink_ctl())) {
            device->hidc_running = false;
            LOG_ERROR.format("create hidc thread failed");
        }
    }
    return 0;
}

void uibc_deinit(std::shared_ptr<CP2pDevice>& device)
{
    if (!device) return;
    // The reader checks uibc_stop every round of at most 100 ms, so it normally leaves well within
    // the 2 s wait.
    device->uibc_stop = 1;
    // The reader leaves within one of its rounds; the socket closes after it.
    const auto deadline = std::chrono::steady_clock::now() + kReaderEndWait;
    while (device->hidc_running.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> guard(device->uibc_send_lock);
    // exchange leaves -1 behind, so a second call closes nothing and senders get -ENOTCONN.
    int fd = device->uibc_fd.exchange(-1);
    if (fd > 0) {
        LOG_INFO.format("uibc deinit close fd %d", fd);
        close(fd);
    }
}
