// The web server's request hook: the login gate in front of the pages, the
// login itself, and the entry of the JSON API at "/do".
#include <civetweb.h>
#include <pthread.h>
#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "netutil/guess_limiter.h"
#include "web/connection_gate.h"
#include "web/web_request.h"
#include "web/web_session.h"

WebParam g_stWebParam;

namespace {

GuessLimiter g_login_guesses;
ConnectionGate g_connections;
constexpr const char* kRequestTimeoutMs = "5000";
constexpr const char* kWorkerThreads = "128";
constexpr const char* kListenBacklog = "1024";

constexpr const char* kControlCharRefused = "web request refused: a field holds a control character";

constexpr const char* kControllerDeviceType = "ZiruvEvuzedozedEveziZ";
constexpr const char* kControllerProductId = "QIRVAN";
constexpr const char* kLoginPage401Body =
    "<html><head><meta http-equiv='refresh' content='2;url=login.html'></head><body></body></html>";
constexpr const char* k401Head = "HTTP/1.1 401 UNAUTHORIZED\r\n"
                                 "Pragma: no-cache\r\n"
                                 "Cache-Control: no-store, no-cache, must-revalidate\r\n"
                                 "Session-Status: timeout\r\n"
                                 "Redirect: login.html\r\n"
                                 "Content-Length: %d\r\n"
                                 "Content-Type: text/html\r\n\r\n%s";

// ---- defaults of empty slots: refuse, or do nothing ----
int32_t fake_none() { return -1; }
int32_t fake_texts(char*, char*) { return -1; }
int32_t fake_text(char*) { return -1; }
template <typename Record>
int32_t fake_record(Record*)
{
    return -1;
}
// Without a check of its own, a write decides alone.
template <typename Record>
int32_t unchecked_record(Record*)
{
    return 0;
}
void fakeNotifyUpgradeStart() {}
int32_t fakeUpgradeProgressRead(int*) { return -1; }
void fakeDeviceOdmNameRead(char* buffer, int size)
{
    if (buffer && size > 0) snprintf(buffer, static_cast<size_t>(size), "%s", "KAVRO");
}
int32_t fakeCompereModeRead(tagPresentationSender*, int) { return -1; }
int32_t fakeCompereModeCtrl(char*, tagPresentationCtrlCmd) { return -1; }
void fakeMainLog(int, const char*, ...) {}

template <typename Slot, typename Default>
void fill(Slot& slot, Default def)
{
    if (!slot) slot = def;
}

void fill_defaults(WebParam& p)
{
    fill(p.WifiApChannelOptimize, fake_none);
    fill(p.WifiStaConnect, fake_texts);
    fill(p.WifiStaSSIDListRead, fake_record<tagWifiStaSSIDList>);
    fill(p.WifiApSettingsRead, fake_record<tagWifiApSettings>);
    fill(p.WifiApSettingsWrite, fake_record<tagWifiApSettings>);
    fill(p.NetworkSettingsRead, fake_record<tagNetworkSettings>);
    fill(p.NetworkSettingsWrite, fake_record<tagNetworkSettings>);
    fill(p.WifiApSettingsCheck, unchecked_record<tagWifiApSettings>);
    fill(p.NetworkSettingsCheck, unchecked_record<tagNetworkSettings>);
    fill(p.VideoSettingsRead, fake_record<tagVideoSettings>);
    fill(p.VideoSettingsWrite, fake_record<tagVideoSettings>);
    fill(p.PinCodeRead, fake_record<tagPinCode>);
    fill(p.PinCodeWrite, fake_record<tagPinCode>);
    fill(p.MultiScreenSettingsRead, fake_record<tagMultiScreenSettings>);
    fill(p.MultiScreenSettingsWrite, fake_record<tagMultiScreenSettings>);
    fill(p.HdmiInputRead, fake_record<tagHdmiInput>);
    fill(p.HdmiInputWrite, fake_record<tagHdmiInput>);
    fill(p.MiracastRead, fake_record<tagMiracast>);
    fill(p.MiracastWrite, fake_record<tagMiracast>);
    fill(p.DlnaRead, fake_record<tagDlna>);
    fill(p.DlnaWrite, fake_record<tagDlna>);
    fill(p.MultiShowRead, fake_record<tagMultiShow>);
    fill(p.MultiShowWrite, fake_record<tagMultiShow>);
    fill(p.AirPlayRead, fake_record<tagPAirPlay>);
    fill(p.AirPlayWrite, fake_record<tagPAirPlay>);
    fill(p.DeviceStatusRead, fake_record<tagDeviceStatus>);
    fill(p.FactoryReset, fake_none);
    fill(p.DeviceReboot, fake_none);
    fill(p.LoginPasswordModify, fake_texts);
    fill(p.ZXLoginPasswordModify, fake_texts);
    fill(p.StartupScreenUpdate, fake_text);
    fill(p.StandbyScreenUpdate, fake_text);
    fill(p.SystemUpgrade, fake_text);
    fill(p.DeviceStateRead, fake_record<tagDeviceState>);
    fill(p.DeviceVersionRead, fake_record<tagDeviceVersion>);
    fill(p.NotifyUpgradeStart, fakeNotifyUpgradeStart);
    fill(p.UpgradeProgressRead, fakeUpgradeProgressRead);
    fill(p.WebLoginPasswordCheck, fake_texts);
    fill(p.ZxLoginPasswordCheck, fake_texts);
    fill(p.DeviceOdmNameRead, fakeDeviceOdmNameRead);
    fill(p.CompereModeRead, fakeCompereModeRead);
    fill(p.CompereModeCtrl, fakeCompereModeCtrl);
    fill(p.MainLog, fakeMainLog);
}

// A request refused for want of a session is answered, and its connection
// closed rather than kept: the server would otherwise read the rest of its
// body first, which may be long and come a byte at a time.
void refuse_without_session(mg_connection* conn, const char* body)
{
    mg_printf(conn, k401Head, static_cast<int>(strlen(body)), body);
    mg_disable_connection_keep_alive(conn);
}

void odm_name(char (&name)[32])
{
    memset(name, 0, sizeof(name));
    g_stWebParam.DeviceOdmNameRead(name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
}

// The server's worker threads have small stacks; the callbacks decode
// pictures and check images, so a section runs on a thread of the default
// size (inline when none can be had).
struct SectionCall {
    mg_connection* conn;
    const char* section;
    const char* action;
    cJSON* result;
    int status;
};

void* section_thread(void* arg)
{
    SectionCall* call = static_cast<SectionCall*>(arg);
    call->status = run_api_section(call->conn, call->section, call->action, call->result);
    return nullptr;
}

int run_section_on_full_stack(mg_connection* conn, const char* section, const char* action, cJSON* result)
{
    SectionCall call = {conn, section, action, result, -1};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, section_thread, &call) != 0) {
        section_thread(&call);
        return call.status;
    }
    pthread_join(thread, nullptr);
    return call.status;
}

bool IsRequestAuthorized(const mg_connection* conn)
{
    char user[kSessionTextSize] = {};
    char id[kSessionTextSize] = {};
    const char* cookies = mg_get_header(conn, "Cookie");
    if (cookies) {
        if (mg_get_cookie(cookies, "username", user, sizeof(user)) < 0) user[0] = '\0';
        if (mg_get_cookie(cookies, "sessionid", id, sizeof(id)) < 0) id[0] = '\0';
    }
    // The session id is a secret: only the user name is logged.
    WEB_LOG(4, "http request cookie, username:%s.\n", user);
    return session_authorized(user, id);
}

// The JSON text of {"result":<flag>,"<name>":"<value>"} with the value escaped.
std::string flag_and_text(bool flag, const char* name, const char* value)
{
    std::string body = "{\"result\":false}";
    if (cJSON* root = cJSON_CreateObject()) {
        cJSON_AddBoolToObject(root, "result", flag);
        cJSON_AddStringToObject(root, name, value);
        if (char* text = cJSON_PrintUnformatted(root)) {
            body = text;
            cJSON_free(text);
        }
        cJSON_Delete(root);
    }
    return body + "\r\n\r\n";
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether any name or value of the query string, once URL-decoded, holds a
// NUL or another control character: no field of the API may carry one (a
// NUL would cut a password short, a line break split a configuration line).
bool query_has_control_char(const char* query)
{
    for (const char* p = query; *p; ++p) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte == '%' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
            byte = static_cast<unsigned char>(hex_digit(p[1]) * 16 + hex_digit(p[2]));
            p += 2;
        }
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

void do_login(mg_connection* conn)
{
    char user[64], password[64], device_type[64], request_odm[32], product_id[32];
    query_var(conn, "username", user, sizeof(user));
    query_var(conn, "password", password, sizeof(password));
    query_var(conn, "devicetype", device_type, sizeof(device_type));
    query_var(conn, "odmname", request_odm, sizeof(request_odm));
    query_var(conn, "productid", product_id, sizeof(product_id));
    char device_odm[32];
    odm_name(device_odm);

    bool controller = strcmp(device_type, kControllerDeviceType) == 0 &&
                      strcmp(product_id, kControllerProductId) == 0 && strcmp(request_odm, device_odm) == 0;
    // Passwords are counted per browser address: one that keeps guessing
    // is held back, its logins refused unchecked.
    const mg_request_info* info = mg_get_request_info(conn);
    const std::string address = info ? info->remote_addr : "";
    int32_t status = -1;
    if (g_login_guesses.may_check(address)) {
        status = controller ? g_stWebParam.ZxLoginPasswordCheck(user, password)
                            : g_stWebParam.WebLoginPasswordCheck(user, password);
        if (status == 0) {
            g_login_guesses.right(address);
        } else if (std::chrono::seconds backoff = g_login_guesses.wrong(address); backoff.count() > 0) {
            LOG_WITHIN(web_request_log(), ERROR)
                << address << " wrong login passwords in a row: none checked for " << backoff.count() << " s";
        }
    }
    memset(password, 0, sizeof(password));
    char id[kSessionTextSize] = {};
    if (status == 0 && CreateHttpSessionId(user, id, sizeof(id)) == 0) {
        send_json_reply(conn, flag_and_text(true, "sessionId", id));
        return;
    }
    send_json_reply(conn, flag_and_text(false, "sessionId", ""));
}

void do_api(mg_connection* conn, const mg_request_info* info)
{
    if (!info->query_string) {
        send_json_reply(conn, "{\"result\":-1}\r\n\r\n");
        return;
    }
    // The query string carries passwords: it is not logged.
    char action[64], section[64];
    query_var(conn, "action", action, sizeof(action));
    query_var(conn, "section", section, sizeof(section));
    WEB_LOG(4, "http request action:%s section:%s.\n", action, section);
    const bool control_char = query_has_control_char(info->query_string);

    if (strcasecmp(action, "login") == 0) {
        if (control_char) {
            LOG_WITHIN(web_request_log(), ERROR) << kControlCharRefused;
            send_json_reply(conn, flag_and_text(false, "sessionId", ""));
        } else {
            do_login(conn);
        }
        return;
    }
    if (strcasecmp(action, "odmname") == 0) {
        char name[32];
        odm_name(name);
        send_json_reply(conn, flag_and_text(true, "odmname", name));
        return;
    }
    // The session first: a request without one is refused before its fields
    // are checked, and writes no line.
    if (!IsRequestAuthorized(conn)) {
        refuse_without_session(conn, "");
        return;
    }
    if (control_char) LOG_WITHIN(web_request_log(), ERROR) << kControlCharRefused;

    cJSON* root = cJSON_CreateObject();
    cJSON* result = cJSON_CreateObject();
    if (!root || !result) {
        cJSON_Delete(root);
        cJSON_Delete(result);
        send_json_reply(conn, "");
        return;
    }
    int status = control_char ? -1 : run_section_on_full_stack(conn, section, action, result);
    cJSON_AddItemToObject(root, "result", result);
    cJSON_AddNumberToObject(root, "err_code", status);
    std::string body;
    if (char* text = cJSON_Print(root)) {
        body = text;
        cJSON_free(text);
    }
    cJSON_Delete(root);
    send_json_reply(conn, body);
}

bool is_page(const char* uri)
{
    const char* dot = strrchr(uri, '.');
    return !dot || strcasecmp(dot, ".html") == 0 || strcasecmp(dot, ".htm") == 0;
}

// 1 when the hook answered, 0 when the server serves the file.
int BeginRequestHandler(mg_connection* conn)
{
    const mg_request_info* info = mg_get_request_info(conn);
    // The cleaned path, the one the server would serve: "/a.png/../x" is "/x".
    const char* uri = info && info->local_uri ? info->local_uri : "";
    if (strcasecmp(uri, "/login.htm") == 0 || strcasecmp(uri, "/login.html") == 0) return 0;
    if (!is_page(uri)) return 0;
    if (strcmp(uri, "/do") == 0) {
        do_api(conn, info);
        return 1;
    }
    if (IsRequestAuthorized(conn)) return 0;
    refuse_without_session(conn, kLoginPage401Body);
    return 1;
}

int ConnectionTaken(const mg_connection*, void** connection_data)
{
    *connection_data = nullptr;
    g_connections.connection_taken();
    return 0;
}

} // namespace

SharedLogBudget& web_request_log()
{
    static SharedLogBudget budget("web requests");
    return budget;
}

int query_var(const mg_connection* conn, const char* name, char* buf, size_t size)
{
    memset(buf, 0, size);
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info || !info->query_string) return 0;
    int n = mg_get_var(info->query_string, strlen(info->query_string), name, buf, size);
    if (n <= 0) {
        memset(buf, 0, size);
        return n == -2 ? -1 : 0; // -2: the value does not fit
    }
    return n;
}

void cookie_user(const mg_connection* conn, char* user, size_t size)
{
    memset(user, 0, size);
    const char* cookies = mg_get_header(conn, "Cookie");
    if (cookies && mg_get_cookie(cookies, "username", user, size) < 0) memset(user, 0, size);
}

void send_json_reply(mg_connection* conn, const std::string& body)
{
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-store, no-cache, must-revalidate\r\n"
              "Content-Length: %d\r\n"
              "Content-Type: application/json\r\n\r\n",
              static_cast<int>(body.size()));
    mg_write(conn, body.data(), body.size());
}

mg_context* WEBMainInitialize(WebParam* param)
{
    if (!param) return nullptr;
    if (param->port == 0 || param->port > 65535) param->port = 80;
    if (!param->document_root[0] || !param->upload_dir[0])
        snprintf(param->document_root, sizeof(param->document_root), "/root/qd/program/");
    // An empty upload folder stays empty: uploads are then refused rather
    // than stored in /dev.
    fill_defaults(*param);
    g_stWebParam = *param;
    WEB_LOG(4, "WEBMainInitialize Listen on: %d, document_root: %s\n", param->port, param->document_root);

    char name[32];
    odm_name(name);
    WEB_LOG(4, "set user sessesion username to odm name, odm name:%s.\n", name);
    session_set_controller_user(name);

    std::string port = std::to_string(param->port);
    std::string root = box_path(g_stWebParam.document_root);
    // The password file lies in the document root: it is never served.
    // A request's header block must arrive whole within the time-out (each
    // read of a body or write of a reply gets as long), and there are more
    // workers than a browser or two ever need: clients that trickle their
    // headers hold a worker only that long, and one address holds at most a
    // few workers at once (the gate), so that it cannot take them all. The
    // connections not yet taken wait in a backlog deep enough for a storm
    // of a thousand from one address, so that a browser's connection waits
    // behind them rather than be dropped and tried again a second later.
    const char* options[] = {"listening_ports",     port.c_str(),   "document_root",      root.c_str(),
                             "hide_files_patterns", "**/passfile",  "request_timeout_ms", kRequestTimeoutMs,
                             "num_threads",         kWorkerThreads, "listen_backlog",     kListenBacklog,
                             nullptr};
    mg_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.begin_request = BeginRequestHandler;
    callbacks.init_connection = ConnectionTaken;
    g_connections.watch(param->port);
    return mg_start(&callbacks, nullptr, options);
}

void WEBMainDeinit(mg_context* ctx)
{
    if (ctx) mg_stop(ctx);
}
