// Fuzz target: the web server's API requests and uploads, sent over loopback
// to the real server (in a network namespace of this process's own) with a
// logged-in session's cookie. The input's first line is the query string of
// "/do", its second the request's Content-Type (none when empty), the rest
// its body. The slots behind the sections accept everything and act on
// nothing, so that every field of every section is read; logins of the
// input never succeed (only the target's own, from another address, does).
// Every reply must be whole HTTP, every API reply JSON, and no upload may be
// left behind in the upload folder.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/private_network.h"
#include "../common/temp_dir.h"
#include "log/Logging.h"
#include "web/web_callbacks.h"
#include "web/web_param.h"
#include "web/web_session.h"

namespace {

constexpr uint64_t kFlashBytes = 4 * 1024 * 1024;
// A reply takes milliseconds; this is only there so that a hang ends as a
// finding instead of a stuck run.
constexpr int kReplyWaitMs = 60000;

std::string g_root;
std::string g_session;
bool g_own_login = false;

void drop_log(const char*, size_t) {}

template <typename Record>
int32_t accept_record(Record*)
{
    return 0;
}
int32_t accept_none() { return 0; }
int32_t accept_text(char*) { return 0; }
int32_t accept_texts(char*, char*) { return 0; }
int32_t own_login_only(char*, char*) { return g_own_login ? 0 : -1; }
int32_t refuse_login(char*, char*) { return -1; }
int32_t no_senders(tagPresentationSender*, int) { return 0; }
int32_t accept_command(char*, tagPresentationCtrlCmd) { return 0; }

// The whole reply to `request`, sent from `from` (dotted IPv4).
std::string exchange(const std::string& request, const char* from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, from, &addr.sin_addr);
    // The port is chosen at the connect, clear of connections the server
    // still holds closing.
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    addr.sin_port = htons(80);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    // The server may answer (and close) before it has read the whole body.
    for (size_t at = 0; at < request.size();) {
        ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kReplyWaitMs) != 1) abort(); // the server hangs
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string request(const std::string& query, const std::string& type, const std::string& body)
{
    std::string head = "POST /do?" + query + " HTTP/1.1\r\nHost: box\r\nConnection: close\r\n";
    if (!g_session.empty()) head += "Cookie: username=admin; sessionid=" + g_session + "\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void log_in()
{
    g_own_login = true;
    g_session.clear();
    std::string reply = exchange(request("action=login&username=admin&password=own", "", ""), "127.0.0.2");
    g_own_login = false;
    const size_t at = reply.find("\"sessionId\":\"");
    if (at == std::string::npos) abort();
    g_session = reply.substr(at + 13, reply.find('"', at + 13) - at - 13);
    if (g_session.empty()) abort();
}

bool upload_folder_empty()
{
    DIR* dir = opendir((g_root + "/upload").c_str());
    if (!dir) abort();
    bool empty = true;
    while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    closedir(dir);
    return empty;
}

// Text up to the first of `stops` (or all), moved past it.
std::string take_line(const char*& at, const char* end, const std::string& stops)
{
    const char* p = at;
    while (p < end && *p != '\n') ++p;
    std::string line(at, p);
    at = p < end ? p + 1 : end;
    return line.substr(0, line.find_first_of(stops));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string why;
    if (private_network::enter({"127.0.0.2"}, &why) != 0) {
        fprintf(stderr, "web_request fuzz target: %s\n", why.c_str());
        exit(77);
    }
    // Removed with the uploads in it when the process ends.
    static TempDir root;
    if (!root.made()) abort();
    g_root = root.path();
    setenv("BOX_ROOT", g_root.c_str(), 1);
    if (mkdir((g_root + "/www").c_str(), 0700) != 0 || mkdir((g_root + "/upload").c_str(), 0700) != 0) abort();
    Logger::setOutput(drop_log);
    web_update_hooks().flash_bytes = [] { return kFlashBytes; };

    static WebParam param = {};
    param.port = 80;
    snprintf(param.document_root, sizeof param.document_root, "/www");
    snprintf(param.upload_dir, sizeof param.upload_dir, "/upload");
    param.WifiApChannelOptimize = accept_none;
    param.WifiStaConnect = accept_texts;
    param.WifiStaSSIDListRead = accept_record;
    param.WifiApSettingsRead = param.WifiApSettingsWrite = accept_record;
    param.NetworkSettingsRead = param.NetworkSettingsWrite = accept_record;
    param.VideoSettingsRead = param.VideoSettingsWrite = accept_record;
    param.PinCodeRead = param.PinCodeWrite = accept_record;
    param.MultiScreenSettingsRead = param.MultiScreenSettingsWrite = accept_record;
    param.CameraSettingsRead = param.CameraSettingsWrite = accept_record;
    param.HdmiInputRead = param.HdmiInputWrite = accept_record;
    param.MiracastRead = param.MiracastWrite = accept_record;
    param.DlnaRead = param.DlnaWrite = accept_record;
    param.MultiShowRead = param.MultiShowWrite = accept_record;
    param.AirPlayRead = param.AirPlayWrite = accept_record;
    param.DeviceStatusRead = accept_record;
    param.FactoryReset = param.DeviceReboot = accept_none;
    param.LoginPasswordModify = param.ZXLoginPasswordModify = accept_texts;
    param.StartupScreenUpdate = param.StandbyScreenUpdate = param.SystemUpgrade = accept_text;
    param.DeviceStateRead = accept_record;
    param.DeviceVersionRead = accept_record;
    param.UpgradeProgressRead = accept_record;
    param.WebLoginPasswordCheck = own_login_only;
    param.ZxLoginPasswordCheck = refuse_login;
    param.CompereModeRead = no_senders;
    param.CompereModeCtrl = accept_command;
    if (!WEBMainInitialize(&param)) abort();
    log_in();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* at = reinterpret_cast<const char*>(data);
    const char* end = at + size;
    // Nothing may end the request line or a header early but the server's
    // own reading of them.
    const std::string query = take_line(at, end, std::string(" \r\0", 3));
    const std::string type = take_line(at, end, "\r");
    const std::string reply = exchange(request(query, type, std::string(at, end)), "127.0.0.1");

    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) abort();
    const size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) abort();
    if (reply.compare(9, 3, "200") == 0 && reply.find("application/json") < head_end) {
        const std::string body = reply.substr(head_end + 4);
        if (!body.empty()) {
            cJSON* json = cJSON_Parse(body.c_str());
            if (!json) abort();
            cJSON_Delete(json);
        }
    }
    if (!upload_folder_empty()) abort();
    // A password change ends the session the request came with.
    if (!session_authorized("admin", g_session.c_str())) log_in();
    return 0;
}
