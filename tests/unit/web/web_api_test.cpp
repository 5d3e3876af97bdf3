// The web server's gate, login and API sections, driven with curl against
// the server on port 80 of the test's own network, with recording callbacks
// in the slots.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "web/web_callbacks.h"
#include "web/web_param.h"
#include "common/text_match.h"

namespace {

// ---- what the callbacks saw, and what they answer; the server's threads
// and the test meet only under the lock ----
struct Seen {
    // Only some callbacks append here; the multishow, access point, network and compere writes
    // store their record without an entry. Tests compare the last entry or the count, so the order
    // is the order in which the server made the calls.
    std::vector<std::string> calls;
    // A whole copy of the last record given to VideoSettingsWrite, so a test can check each field
    // after the request has returned.
    tagVideoSettings video = {};
    tagDlna dlna = {};
    tagMultiShow show = {};
    tagNetworkSettings net = {};
    tagWifiApSettings ap = {};
    std::string compere_ip;
    // -1 means no compere command arrived. Tests set it back to -1 before a request, so any other
    // value afterwards came from that request.
    int compere_cmd = -1;
    std::string upload_name, upload_content;
};
// Values the test chooses for the callbacks to return. They are changed only through answer() and
// are not reset between tests.
struct Answers {
    // Returned as the upgrade percentage. The reply shows values from 0 to 100 and shows -1 for
    // anything else.
    int progress = 0;
    // Returned as the SSID-list status, which the reply carries as err_code; a negative value
    // passes through unchanged.
    int ssid_count = 0;
    int32_t modify_status = 0;
};
// Callbacks run on the server's threads while the test thread reads and resets the records, so
// every access to g_seen and g_answers takes this lock.
std::mutex g_lock;
Seen g_seen;
Answers g_answers;
// The absolute path of the server's upload directory, set once in SetUpTestSuite. picture_update
// needs it to open the file the server names, and the upload tests list it to check that nothing
// is left behind.
std::string g_upload_dir;

// Returns a copy taken under the lock, so the test can inspect fields without holding g_lock while
// the server keeps running.
Seen seen()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen;
}
template <typename F>
void answer(F change)
{
    std::lock_guard<std::mutex> guard(g_lock);
    change(g_answers);
}
template <typename F>
void note(F change)
{
    std::lock_guard<std::mutex> guard(g_lock);
    change(g_seen);
}
// Appends one entry such as "web_check admin" to calls, under the lock through note().
void record(const std::string& call)
{
    note([&](Seen& s) { s.calls.push_back(call); });
}

// Records the user before comparing the password, so a test can tell which check a login reached
// even when it fails. Only "secret" passes.
int32_t web_check(char* user, char* password)
{
    record(std::string("web_check ") + user);
    return std::string(password) == "secret" ? 0 : -1;
}
// The controller check: it records the same way, and only "zx-secret" passes, which lets a test
// tell the two checks apart.
int32_t zx_check(char* user, char* password)
{
    record(std::string("zx_check ") + user);
    return std::string(password) == "zx-secret" ? 0 : -1;
}
// Gives the ODM name that the server compares a login's odmname against and returns for
// action=odmname.
void odm_name(char* buffer, int size) { snprintf(buffer, static_cast<size_t>(size), "ACME"); }
int32_t video_write(tagVideoSettings* v)
{
    note([&](Seen& s) {
        s.video = *v;
        s.calls.push_back("video_write");
    });
    return 0;
}
// The stored settings a save starts from. Fields a save query leaves out keep these values, as
// SectionsParseFieldsIntoRecords checks: OSD on, volume 80, 48000 Hz, colour white.
int32_t video_read(tagVideoSettings* v)
{
    v->bOsdOn = 1;
    v->iVolume = 80;
    v->iAudioSampleRate = 48000;
    snprintf(v->acOsdColor, sizeof(v->acOsdColor), "white");
    return 0;
}
// The whole record is copied, so a test can see which value a boolean field such as bDlnaOn
// received.
int32_t dlna_write(tagDlna* d)
{
    note([&](Seen& s) {
        s.dlna = *d;
        s.calls.push_back("dlna_write");
    });
    return 0;
}
// The stored multishow setting a save starts from: on, type 2, mode 1, audio on, group 239.9.9.9.
int32_t show_read(tagMultiShow* m)
{
    m->bMultiShowOn = 1;
    m->iType = 2;
    m->iMode = 1;
    m->bAudioEnabled = 1;
    snprintf(m->acIp, sizeof(m->acIp), "239.9.9.9");
    return 0;
}
int32_t show_write(tagMultiShow* m)
{
    note([&](Seen& s) { s.show = *m; });
    return 0;
}
// Stores the address and command but adds no entry to calls, so the compere tests read compere_cmd
// directly.
int32_t compere_ctrl(char* ip, tagPresentationCtrlCmd cmd)
{
    note([&](Seen& s) {
        s.compere_ip = ip;
        s.compere_cmd = cmd;
    });
    return 0;
}
// Locks by hand, not through answer(), because it only reads g_answers.
int32_t progress_read(int* percent)
{
    std::lock_guard<std::mutex> guard(g_lock);
    *percent = g_answers.progress;
    return 0;
}
// Fills slots 0 and 2 only. RepliesOfListsAndProgress expects slot 1 to be missing from the reply
// and the returned count to come back as err_code.
int32_t ssid_list(tagWifiStaSSIDList* list)
{
    snprintf(list->ssid[0], 64, "home");
    snprintf(list->ssid[2], 64, "office");
    std::lock_guard<std::mutex> guard(g_lock);
    return g_answers.ssid_count;
}
int32_t ap_read(tagWifiApSettings* ap)
{
    // The quotes in the SSID make the read reply show whether the server escapes text inside JSON
    // strings.
    snprintf(ap->acSsid, sizeof(ap->acSsid), "box \"1\"");
    ap->bWifiEnabled = 1;
    return 0;
}
int32_t ap_write(tagWifiApSettings* ap)
{
    note([&](Seen& s) { s.ap = *ap; });
    return 0;
}
// With wired off, the read reply leaves out the wired members.
int32_t net_read(tagNetworkSettings* net)
{
    net->bWiredEnabled = 0;
    snprintf(net->acStaStatus, sizeof(net->acStaStatus), "Unconnected");
    return 0;
}
int32_t net_write(tagNetworkSettings* net)
{
    note([&](Seen& s) { s.net = *net; });
    // A status of 7, different from both 0 and -1, lets the save test see that net_settings
    // reports this write's status as err_code.
    return 7;
}
// Records both passwords as the server decoded them; "b%20c" arrives as "b c".
int32_t pwd_modify(char* old_password, char* new_password)
{
    record(std::string("modify ") + old_password + " " + new_password);
    std::lock_guard<std::mutex> guard(g_lock);
    return g_answers.modify_status;
}
// Reads the stored file before the server removes it, because the upload test later expects only
// .keep to remain. The disk read happens before the lock is taken.
int32_t picture_update(char* name)
{
    std::string content = TempDir::read_file(g_upload_dir + "/" + name);
    note([&](Seen& s) {
        s.upload_name = name;
        s.upload_content = content;
        s.calls.push_back("picture");
    });
    return 0;
}
void upgrade_start() { record("upgrade_start"); }
// Always refuses, so an image that reaches it is answered with err_code -1 and leaves "upgrade" as
// the last call.
int32_t upgrade(char*)
{
    record("upgrade");
    return -1;
}

// The parsed result of one curl run: the status from the first header line and the body after the
// blank line. json is the body parsed as JSON, null when the body is not JSON, and the destructor
// frees it.
struct Reply {
    int status = 0;
    std::string body;
    cJSON* json = nullptr;
    ~Reply() { cJSON_Delete(json); }
    // Looks up name inside the "result" object. A missing or non-string member gives "<absent>",
    // so tests can tell a missing member from an empty one.
    std::string text(const char* name) const
    {
        const cJSON* result = cJSON_GetObjectItemCaseSensitive(json, "result");
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, name);
        return cJSON_IsString(item) ? item->valuestring : "<absent>";
    }
    // Gives -999 when err_code is missing or not a number, a value no reply in these tests
    // carries.
    int err_code() const
    {
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(json, "err_code");
        return cJSON_IsNumber(code) ? code->valueint : -999;
    }
};

// One server serves the whole suite. It starts in SetUpTestSuite under a temporary root and stops
// in TearDownTestSuite. Each test starts with a cleared Seen, but Answers keeps whatever the
// previous test set.
class WebApiTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new TempDir();
        root_->write("root/web/login.html", "<html>login</html>");
        root_->write("root/web/index.html", "<html>index</html>");
        root_->write("root/web/pics/logo.png", "PNG");
        // Put inside the document root so PasswordFileIsNeverServed can check that no form of path
        // serves it.
        root_->write("root/web/passfile", "admin=the-password\n");
        // The empty .keep files create the tmp and outside directories. The upload tests expect
        // .keep to be the only entry left in tmp.
        root_->write("tmp/.keep", "");
        root_->write("outside/.keep", "");
        g_upload_dir = root_->path("tmp");
        // The WebParam paths below are written as absolute ones ("/root/web", "/tmp"). The tests
        // rely on the server finding them under this BOX_ROOT, because that is where the files are
        // written and where uploads are checked.
        env_ = new ScopedEnv("BOX_ROOT", root_->path());
        {
            WebParam p;
            // Zeroing leaves every slot not assigned below empty. dev_reboot depends on this: an
            // empty slot makes the server refuse.
            memset(&p, 0, sizeof(p));
            // Outside 1..65535: the server takes 80 (this test has a network of its own).
            p.port = 70000;
            snprintf(p.document_root, sizeof(p.document_root), "/root/web");
            snprintf(p.upload_dir, sizeof(p.upload_dir), "/tmp");
            p.WebLoginPasswordCheck = web_check;
            p.ZxLoginPasswordCheck = zx_check;
            p.DeviceOdmNameRead = odm_name;
            p.VideoSettingsRead = video_read;
            p.VideoSettingsWrite = video_write;
            p.DlnaWrite = dlna_write;
            p.MultiShowRead = show_read;
            p.MultiShowWrite = show_write;
            p.CompereModeCtrl = compere_ctrl;
            p.UpgradeProgressRead = progress_read;
            p.WifiStaSSIDListRead = ssid_list;
            p.WifiApSettingsRead = ap_read;
            p.WifiApSettingsWrite = ap_write;
            p.NetworkSettingsRead = net_read;
            p.NetworkSettingsWrite = net_write;
            p.LoginPasswordModify = pwd_modify;
            p.StandbyScreenUpdate = picture_update;
            p.NotifyUpgradeStart = upgrade_start;
            p.SystemUpgrade = upgrade;
            // A 64 MiB flash: the largest image an upload may bring.
            web_update_hooks().flash_bytes = [] { return uint64_t{64} << 20; };
            // A null result means the server did not start, which SetUp reports. The server writes
            // the port it actually took back into p.port, which is read on the next line.
            server_ = WEBMainInitialize(&p);
            port_ = static_cast<int>(p.port);
        }
    }
    // The server is stopped before the environment and temporary directory it serves from are
    // removed.
    static void TearDownTestSuite()
    {
        WEBMainDeinit(server_);
        server_ = nullptr;
        delete env_;
        delete root_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server_) << "the server did not start";
        ASSERT_EQ(port_, 80);
        ASSERT_TRUE(installed("curl"));
        // Clears the records so that calls() and the stored fields reflect only this test.
        note([](Seen& s) { s = Seen{}; });
    }

    // Always loopback, at the port the server reported.
    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // One request with curl; extra arguments go before the URL.
    static Reply get(const std::string& path, const std::string& cookie = "", std::vector<std::string> extra = {})
    {
        // -i includes the headers so the status can be parsed. --path-as-is keeps "/../" and "/./"
        // segments, so the server sees the paths PasswordFileIsNeverServed sends. --max-time puts
        // a limit on a request that hangs.
        std::vector<std::string> args = {"curl", "-s", "-i", "--path-as-is", "--max-time", "60"};
        if (!cookie.empty()) args.insert(args.end(), {"-b", cookie});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(path));
        ProgramRun run = run_program(args);
        Reply reply;
        // When no blank line is found, head_end is npos: the status is searched in the whole
        // output and the body stays empty.
        size_t head_end = run.out.find("\r\n\r\n");
        std::vector<std::string> m = text_match::search(run.out.substr(0, head_end), "^HTTP/1\\.1 (\\d+)");
        if (!m.empty()) reply.status = std::stoi(m[1]);
        if (head_end != std::string::npos) reply.body = run.out.substr(head_end + 4);
        // Leaves json null for bodies that are not JSON, such as pages and empty 401 replies.
        reply.json = cJSON_Parse(reply.body.c_str());
        return reply;
    }

    // Returns an empty string unless "result" is true and "sessionId" is a string, so a failed
    // login can be tested as empty().
    static std::string login(const std::string& query)
    {
        Reply r = get("/do?action=login&" + query);
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(r.json, "sessionId");
        const cJSON* ok = cJSON_GetObjectItemCaseSensitive(r.json, "result");
        return cJSON_IsTrue(ok) && cJSON_IsString(id) ? id->valuestring : "";
    }
    // If the login fails, the cookie carries an empty session id and each later request is refused
    // with 401.
    static std::string admin_cookie()
    {
        return "username=admin; sessionid=" + login("username=admin&password=secret");
    }

    static std::vector<std::string> calls() { return seen().calls; }

    static TempDir* root_;
    static ScopedEnv* env_;
    static mg_context* server_;
    static int port_;
};

TempDir* WebApiTest::root_ = nullptr;
ScopedEnv* WebApiTest::env_ = nullptr;
mg_context* WebApiTest::server_ = nullptr;
int WebApiTest::port_ = 0;

// The page refusal: it sends the browser to login.html after two seconds. API refusals are
// answered with an empty body instead.
const char* const k401Body =
    "<html><head><meta http-equiv='refresh' content='2;url=login.html'></head><body></body></html>";

// HTML pages, "/" and "/DO" need a session, while login.html and images do not. "/LOGIN.HTML" gets
// 404, not 401, so the gate let it through and the file lookup did not find it.
TEST_F(WebApiTest, PagesNeedASessionOtherFilesDoNot)
{
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/login.html", 200, "<html>login</html>"},
        {"/LOGIN.HTML", 404, nullptr}, // let through the gate; no file of that case here
        {"/pics/logo.png", 200, "PNG"},
        {"/", 401, k401Body},
        {"/index.html", 401, k401Body},
        {"/DO", 401, k401Body},
    };
    // The body is compared only where the case gives one; the 404 body is left unchecked.
    for (const Case& c : cases) {
        Reply r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
    }
    // After a login, the same page that was refused above is served.
    std::string cookie = admin_cookie();
    Reply page = get("/index.html", cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>index</html>");
}

TEST_F(WebApiTest, PasswordFileIsNeverServed)
{
    std::string cookie = admin_cookie();
    // The same file is reached in five ways: plainly, by stepping back through an image-looking
    // segment, through a dot segment, through an encoded dot-dot, and with an image suffix. Each
    // is tried with and without a session.
    for (const char* path : {"/passfile", "/a.png/../passfile", "/./passfile", "/x/%2e%2e/passfile", "/passfile.png"}) {
        for (const std::string& c : {std::string(), cookie}) {
            Reply r = get(path, c);
            EXPECT_EQ(r.body.find("the-password"), std::string::npos) << path << " cookie " << c;
            // Any status other than 200 passes; the test does not depend on the exact refusal
            // code.
            EXPECT_NE(r.status, 200) << path << " cookie " << c;
        }
    }
}

TEST_F(WebApiTest, ApiWithoutQueryOrSession)
{
    // /do without a query needs no session. Every API reply ends with CRLF CRLF after the JSON.
    Reply none = get("/do");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "{\"result\":-1}\r\n\r\n");

    // The ODM name is given without a session and comes from the odm_name callback.
    Reply odm = get("/do?action=odmname");
    EXPECT_EQ(odm.body, "{\"result\":true,\"odmname\":\"ACME\"}\r\n\r\n");

    // A section request without a session gets 401 with an empty body, not the page redirect.
    Reply refused = get("/do?section=video_out&action=read");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "");
    // No built-in session: "947" (or any id) before a login opens nothing.
    for (const char* cookie : {"username=admin; sessionid=947", "sessionid=947", "username=ACME; sessionid=947",
                               "username=admin; sessionid="}) {
        EXPECT_EQ(get("/do?section=video_out&action=read", cookie).status, 401) << cookie;
    }
    // No callback ran, not even a password check.
    EXPECT_TRUE(calls().empty());
}

// A request refused for want of a session is answered and closed, its body
// unread: a client that sends it a byte a second, well within the time each
// read may wait, sees the connection end at once rather than be read to the
// end of its 200 MB.
TEST_F(WebApiTest, ARequestWithoutASessionIsClosedWithItsBodyUnread)
{
    // Both the API upload path and a page are checked, since both are behind the session gate.
    for (const char* path : {"/do?section=startup_screen&action=upload", "/index.html"}) {
        // A raw socket, not curl, so the test controls how fast the body arrives.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << path;
        const std::string head = std::string("POST ") + path +
                                 " HTTP/1.1\r\nHost: box\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                 "Content-Length: 200000000\r\n\r\n";
        // MSG_NOSIGNAL makes a send on a connection the server has closed return an error instead
        // of raising SIGPIPE in the test.
        ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        std::string reply;
        bool ended = false;
        // Up to 20 rounds. Each round sends one body byte and then reads until poll waits 1000 ms
        // with nothing to read. recv returning 0 or an error means the server ended the
        // connection.
        for (int second = 0; second < 20 && !ended; ++second) {
            send(fd, "x", 1, MSG_NOSIGNAL);
            pollfd readable = {fd, POLLIN, 0};
            while (!ended && poll(&readable, 1, 1000) == 1) {
                char buffer[4096];
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n > 0) reply.append(buffer, static_cast<size_t>(n));
                else ended = true;
            }
        }
        close(fd);
        // The reply must begin with the 401 status line, sent before any of the body was read.
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << path << "\n" << reply;
        EXPECT_TRUE(ended) << path << ": still open after 20 s of its body";
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(WebApiTest, LoginGivesOneSessionPerUser)
{
    std::string first = login("username=admin&password=secret");
    // A session id is exactly 32 upper-case hexadecimal characters.
    ASSERT_FALSE(text_match::whole(first, "[0-9A-F]{32}").empty()) << first;
    // err_code 0 shows the session opened the section, unlike the 401 a refused one gets.
    EXPECT_EQ(get("/do?section=video_out&action=read", "username=admin; sessionid=" + first).err_code(), 0);

    // The controller: the exact triple goes to the controller check.
    std::string zx = login("username=ACME&password=zx-secret&devicetype=ZiruvEvuzedozedEveziZ&productid=QIRVAN&odmname=ACME");
    ASSERT_FALSE(zx.empty());
    // The last recorded check shows that the login went to the controller check, with the user
    // ACME.
    EXPECT_EQ(calls().back(), "zx_check ACME");

    // A second admin login ends the first; the controller's session stays.
    std::string second = login("username=admin&password=secret");
    ASSERT_FALSE(second.empty());
    // A new admin login gives a new id; the old one is refused on the next line.
    EXPECT_NE(first, second);
    EXPECT_EQ(get("/do?section=video_out&action=read", "username=admin; sessionid=" + first).status, 401);
    EXPECT_EQ(get("/do?section=video_out&action=read", "username=admin; sessionid=" + second).err_code(), 0);
    // The controller's session, made before the second admin login, still works.
    EXPECT_EQ(get("/do?section=video_out&action=read", "username=ACME; sessionid=" + zx).err_code(), 0);
    // A session belongs to its user.
    EXPECT_EQ(get("/do?section=video_out&action=read", "username=ACME; sessionid=" + second).status, 401);
}

TEST_F(WebApiTest, FailedLogins)
{
    // A failed login still answers 200 with result false and an empty sessionId.
    Reply wrong = get("/do?action=login&username=admin&password=nope");
    EXPECT_EQ(wrong.body, "{\"result\":false,\"sessionId\":\"\"}\r\n\r\n");
    // A triple with another ODM name is checked as a web login.
    EXPECT_EQ(login("username=ACME&password=zx-secret&devicetype=ZiruvEvuzedozedEveziZ&productid=QIRVAN&odmname=OTHER"), "");
    // With ODM name OTHER, the same triple reached web_check, which refused the controller's
    // password.
    EXPECT_EQ(calls().back(), "web_check ACME");
    // A right password for a user without a session slot gives no session.
    EXPECT_EQ(login("username=bob&password=secret"), "");
    // User names are matched by exact case: "ADMIN" gets no session, even with the admin password.
    EXPECT_EQ(login("username=ADMIN&password=secret"), "");
}

TEST_F(WebApiTest, FiveWrongPasswordsHoldThatAddressBackUntilItsBackoffEnds)
{
    // Five wrong passwords and then the right one, from one address in one
    // run of curl: the right one comes within the second of back-off the
    // fifth started, and is refused unchecked.
    std::vector<std::string> args = {"curl", "-s", "--max-time", "60", "--interface", "127.0.0.7"};
    for (int i = 0; i < 5; ++i) args.push_back(url("/do?action=login&username=admin&password=guess" + std::to_string(i)));
    args.push_back(url("/do?action=login&username=admin&password=secret"));
    const std::string refused = "{\"result\":false,\"sessionId\":\"\"}\r\n\r\n";
    std::string six_refusals;
    for (int i = 0; i < 6; ++i) six_refusals += refused;
    EXPECT_EQ(run_program(args).out, six_refusals);
    // Exactly five checks: the sixth request, with the right password, never reached web_check.
    EXPECT_EQ(calls(), std::vector<std::string>(5, "web_check admin"));

    // Another address logs in at once.
    ProgramRun other = run_program({"curl", "-s", "--max-time", "60", "--interface", "127.0.0.8",
                                    url("/do?action=login&username=admin&password=secret")});
    EXPECT_NE(other.out.find("\"result\":true"), std::string::npos) << other.out;

    // Once the back-off is over, so does the first.
    EXPECT_TRUE(wait_until([&] {
        ProgramRun again = run_program({"curl", "-s", "--max-time", "60", "--interface", "127.0.0.7",
                                        url("/do?action=login&username=admin&password=secret")});
        return again.out.find("\"result\":true") != std::string::npos;
    }, std::chrono::seconds(20)));
}

TEST_F(WebApiTest, PasswordChangeEndsTheBrowsersSession)
{
    std::string cookie = admin_cookie();
    // Both fields are required.
    EXPECT_EQ(get("/do?section=login_pwd&action=update&admin_pwd_old=a", cookie).err_code(), -1);
    answer([](Answers& a) { a.modify_status = -1; });
    EXPECT_EQ(get("/do?section=login_pwd&action=update&admin_pwd_old=a&admin_pwd_new=b", cookie).err_code(), -1);
    EXPECT_EQ(get("/do?section=video_out&action=read", cookie).err_code(), 0);
    answer([](Answers& a) { a.modify_status = 0; });
    EXPECT_EQ(get("/do?section=login_pwd&action=update&admin_pwd_old=a&admin_pwd_new=b%20c", cookie).err_code(), 0);
    EXPECT_EQ(calls().back(), "modify a b c");
    // A successful change ends the session that made it.
    EXPECT_EQ(get("/do?section=video_out&action=read", cookie).status, 401);
    // A cookie without a sessionid is refused.
    EXPECT_EQ(get("/do?section=video_out&action=read", "username=admin").status, 401);
}

TEST_F(WebApiTest, SectionsParseFieldsIntoRecords)
{
    std::string cookie = admin_cookie();
    // The fields a save leaves out keep what the read callback gives (OSD
    // on, volume 80, 48 kHz, colour white); a boolean that is not "true"
    // is off.
    struct {
        const char* query;
        int osd_on, volume, auto_full;
        const char* color;
    } videos[] = {{"osd_on=FALSE", 0, 80, 0, "white"},
                  {"sound_volume=60&auto_fullscreen=True", 1, 60, 1, "white"},
                  {"osd_on=maybe&osd_color=red", 0, 80, 0, "red"}};
    for (const auto& v : videos) {
        EXPECT_EQ(get(std::string("/do?section=video_out&action=save&") + v.query, cookie).err_code(), 0);
        tagVideoSettings video_record = seen().video;
        EXPECT_EQ(video_record.bOsdOn, v.osd_on) << v.query;
        EXPECT_EQ(video_record.iVolume, v.volume) << v.query;
        // No query sets the sample rate, so it always keeps the 48000 from video_read.
        EXPECT_EQ(video_record.iAudioSampleRate, 48000) << v.query;
        EXPECT_EQ(video_record.bAutoFullScreen, v.auto_full) << v.query;
        EXPECT_STREQ(video_record.acOsdColor, v.color) << v.query;
    }

    // Section and action names are matched regardless of case. Reply values are strings: "80",
    // "true".
    Reply read = get("/do?section=VIDEO_OUT&action=READ", cookie);
    EXPECT_EQ(read.text("sound_volume"), "80");
    EXPECT_EQ(read.text("osd_on"), "true");
    EXPECT_EQ(read.text("auto_fullscreen"), "false");
    EXPECT_EQ(read.text("osd_color"), "white");

    // A dlna save with no fields calls nothing, so the last call is still video_write from the
    // loop above.
    EXPECT_EQ(get("/do?section=dlna&action=save", cookie).err_code(), 0);
    EXPECT_EQ(calls().back(), "video_write"); // nothing called for dlna
    // Setting 5 first makes the 0 checked afterwards prove that this request wrote it: "maybe" is
    // not "true" and counts as off.
    note([](Seen& s) { s.dlna.bDlnaOn = 5; });
    EXPECT_EQ(get("/do?section=dlna&action=save&use_dlna=maybe", cookie).err_code(), 0);
    EXPECT_EQ(calls().back(), "dlna_write");
    EXPECT_EQ(seen().dlna.bDlnaOn, 0);

    // Multishow: stored on, RTSP, sender, audio on, group 239.9.9.9.
    struct {
        const char* query;
        int on, type, mode;
        const char* ip;
    } shows[] = {{"multi_display_type=RTSP&multi_display_mode=IN", 1, 2, 0, "239.9.9.9"},
                 {"multi_display_type=unicast&multi_display_mode=xyz&multi_display_multi_ip=239.1.2.3", 1, 1, 1, "239.1.2.3"},
                 {"multi_display_type=other&multi_display_enable=false", 0, 0, 1, "239.9.9.9"}};
    // RTSP gives type 2, mode IN gives 0, unicast gives type 1, and an unknown type gives 0. A
    // mode the server does not know ends as 1, and enable=false turns multishow off.
    for (const auto& s : shows) {
        EXPECT_EQ(get(std::string("/do?section=multi_mode&action=save&") + s.query, cookie).err_code(), 0);
        tagMultiShow show = seen().show;
        EXPECT_EQ(show.bMultiShowOn, s.on) << s.query;
        EXPECT_EQ(show.iType, s.type) << s.query;
        EXPECT_EQ(show.iMode, s.mode) << s.query;
        // Audio stays on in every case, taken from show_read.
        EXPECT_EQ(show.bAudioEnabled, 1) << s.query;
        EXPECT_STREQ(show.acIp, s.ip) << s.query;
    }

    // The group senders send to is a dotted quad of four decimal numbers in
    // 224.0.0.0-239.255.255.255; anything else is refused, nothing handed on.
    for (const char* ip : {"224.0.0.0", "239.255.255.255"}) {
        // Both ends of the range are accepted and stored exactly.
        EXPECT_EQ(get(std::string("/do?section=multi_mode&action=save&multi_display_multi_ip=") + ip, cookie).err_code(), 0);
        EXPECT_STREQ(seen().show.acIp, ip);
    }
    // Clearing the record makes the empty acIp checked below prove that nothing was written.
    note([](Seen& s) { s.show = {}; });
    for (const char* ip : {"hello", "224.0.8", "224.0.8.8.8", "223.255.255.255", "240.0.0.0", "192.168.118.11",
                           "224.00.8.8", "%20224.0.8.8", "224.0.8.8%20", "0xe0.0.8.8", "224.0.8.256", "-224.0.8.8"}) {
        EXPECT_EQ(get(std::string("/do?section=multi_mode&action=save&multi_display_multi_ip=") + ip, cookie).err_code(), -1)
            << ip;
        EXPECT_STREQ(seen().show.acIp, "") << ip;
    }

    struct {
        const char* query;
        int cmd;
    } compere[] = {{"vstart=true&single_display=true", 4}, {"vstart=TRUE", 1}, {"vstart=true", 0},
                   {"vstart=true&astart=false", 3}, {"single_display=false&astart=true", 2}};
    // Only the exact text "true" counts as on, so vstart=TRUE gives command 1 while vstart=true
    // gives 0.
    for (const auto& c : compere) {
        note([](Seen& s) { s.compere_cmd = -1; });
        EXPECT_EQ(get(std::string("/do?section=compere_mode&action=save&conn_ip=10.0.0.5&") + c.query, cookie).err_code(), 0);
        EXPECT_EQ(seen().compere_cmd, c.cmd) << c.query;
        EXPECT_EQ(seen().compere_ip, "10.0.0.5");
    }
    note([](Seen& s) { s.compere_cmd = -1; });
    EXPECT_EQ(get("/do?section=compere_mode&action=save&conn_ip=10.0.0.5", cookie).err_code(), 0);
    // With no command field at all, compere_ctrl is not called.
    EXPECT_EQ(seen().compere_cmd, -1);

    Reply unknown = get("/do?section=nothing&action=read", cookie);
    EXPECT_EQ(unknown.err_code(), -1);
    // An unknown section answers -1 with an empty result.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(unknown.json, "result")), 0);
    EXPECT_EQ(get("/do?section=dev_reboot&action=read", cookie).err_code(), -1);
    // An empty slot refuses.
    EXPECT_EQ(get("/do?section=dev_reboot&action=reboot", cookie).err_code(), -1);
}

TEST_F(WebApiTest, TextsLongerThanTheirFieldsAreRefusedNotCut)
{
    std::string cookie = admin_cookie();
    // 31 characters fill a 32-byte field whole.
    const std::string color(31, 'c');
    // 31 characters plus the terminator fill the 32-byte field exactly and are accepted.
    EXPECT_EQ(get("/do?section=video_out&action=save&osd_color=" + color, cookie).err_code(), 0);
    EXPECT_EQ(std::string(seen().video.acOsdColor), color);
    // Clearing the records makes the checks below show that none of the refused saves wrote
    // anything.
    note([](Seen& s) {
        s.video = {};
        s.show = {};
        s.compere_cmd = -1;
    });
    const size_t calls_before = calls().size();
    // One more character, an address of 16: refused, nothing handed on.
    EXPECT_EQ(get("/do?section=video_out&action=save&osd_on=true&osd_color=" + color + "c", cookie).err_code(), -1);
    // "239.100.100.1001" has 16 characters, one more than the field holds.
    EXPECT_EQ(get("/do?section=multi_mode&action=save&multi_display_enable=true&multi_display_multi_ip=239.100.100.1001",
                  cookie)
                  .err_code(),
              -1);
    // "10.100.100.10001" also has 16 characters.
    EXPECT_EQ(get("/do?section=compere_mode&action=save&conn_ip=10.100.100.10001&vstart=true", cookie).err_code(), -1);
    // No callback recorded anything for the three refusals.
    EXPECT_EQ(calls().size(), calls_before);
    EXPECT_EQ(seen().video.bOsdOn, 0);
    EXPECT_EQ(seen().show.bMultiShowOn, 0);
    EXPECT_EQ(seen().compere_cmd, -1);
}

TEST_F(WebApiTest, RepliesOfListsAndProgress)
{
    std::string cookie = admin_cookie();
    answer([](Answers& a) { a.ssid_count = 3; });
    Reply list = get("/do?section=wifi_ssid_list&action=read", cookie);
    // The callback's count of 3 comes back as err_code.
    EXPECT_EQ(list.err_code(), 3);
    EXPECT_EQ(list.text("0"), "home");
    // Slot 1, left unset by ssid_list, is missing from the reply.
    EXPECT_EQ(list.text("1"), "<absent>");
    EXPECT_EQ(list.text("2"), "office");
    answer([](Answers& a) { a.ssid_count = -4; });
    EXPECT_EQ(get("/do?section=wifi_ssid_list&action=read", cookie).err_code(), -4);

    // 101 and -1 both show as -1, while 0 and 100 show as they are: the range is 0..100 inclusive.
    for (auto [value, shown] : {std::pair{101, -1}, {100, 100}, {0, 0}, {-1, -1}}) {
        // A structured binding cannot be captured by a C++17 lambda, so value is copied into an
        // init-capture.
        answer([value = value](Answers& a) { a.progress = value; });
        Reply r = get("/do?section=filesystem_progress&action=read", cookie);
        const cJSON* p = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(r.json, "result"), "update_progress");
        ASSERT_TRUE(cJSON_IsNumber(p));
        EXPECT_EQ(p->valueint, shown) << value;
    }

    // Wired off: no wired member; the access point's members first; text escaped.
    Reply net = get("/do?section=net_settings&action=read", cookie);
    EXPECT_EQ(net.err_code(), 0);
    // The SSID read with quotes comes back intact after the JSON is parsed.
    EXPECT_EQ(net.text("wifi_ssid"), "box \"1\"");
    EXPECT_EQ(net.text("wired_ipaddr"), "<absent>");
    EXPECT_EQ(net.text("connect_status"), "Unconnected");

    // net_settings save: both writes, the network write's status.
    Reply save = get("/do?section=net_settings&action=save&wifi_ssid=new&wifi_pwd=12345678&wired_on=true&wired_secdns=8.8.8.8", cookie);
    // err_code is 7 from net_write, not the 0 that ap_write returns.
    EXPECT_EQ(save.err_code(), 7);
    Seen after = seen();
    EXPECT_STREQ(after.ap.acSsid, "new");
    EXPECT_STREQ(after.ap.acPsk, "12345678");
    EXPECT_EQ(after.net.bWiredEnabled, 1);
    EXPECT_STREQ(after.net.acWiredSecDns, "8.8.8.8");
}

TEST_F(WebApiTest, UploadIsStoredUnderTheServersOwnName)
{
    std::string cookie = admin_cookie();
    // The source file lies in outside, away from the upload directory.
    std::string file = root_->write("outside/picture.jpg", "JPEG-BYTES");
    // The name the client sends climbs out of the upload directory, so the test can check that the
    // server does not use it.
    Reply r = get("/do?section=standby_screen&action=upload", cookie,
                  {"-F", "file=@" + file + ";filename=../outside/x.jpg;reboot"});
    EXPECT_EQ(r.err_code(), 0);
    Seen upload = seen();
    // The server stores the file as "web-upload-" followed by six letters or digits, whatever the
    // client named it.
    EXPECT_FALSE(text_match::whole(upload.upload_name, "web-upload-[A-Za-z0-9]{6}").empty()) << upload.upload_name;
    EXPECT_EQ(upload.upload_content, "JPEG-BYTES");
    // Removed after use; nothing written where the client's name points.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(g_upload_dir)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{".keep"});
    // Nothing was written where the client's name pointed.
    EXPECT_FALSE(TempDir::file_exists(root_->path("outside/x.jpg;reboot")));

    // No file in the body: -1 and no callback; the upgrade start is told first.
    Reply none = get("/do?section=filesystem_update&action=upload", cookie, {"-F", "field=value"});
    // A form without a file part answers -1 without calling SystemUpgrade; upgrade_start has
    // already been called.
    EXPECT_EQ(none.err_code(), -1);
    EXPECT_EQ(calls().back(), "upgrade_start");
    Reply refused = get("/do?section=filesystem_update&action=upload", cookie, {"-F", "file=@" + file});
    EXPECT_EQ(refused.err_code(), -1);
    // With a file present, the upload reaches SystemUpgrade, which refuses.
    EXPECT_EQ(calls().back(), "upgrade");
}

TEST_F(WebApiTest, AnUploadThatIsNotAMultipartFormIsAnsweredAtOnce)
{
    // A form of another kind holds no file; with a NUL byte in it, the
    // server library's reading of it never ended.
    std::string cookie = admin_cookie();
    // 14 bytes: "file=abc&x=" (11), two NUL bytes and "y". The length argument keeps the NULs that
    // a C string would end at.
    std::string body = root_->write("outside/form.txt", std::string("file=abc&x=\0\0y", 14));
    LogCapture log(Logger::INFO);
    Reply r = get("/do?section=standby_screen&action=upload", cookie,
                  {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", "@" + body});
    EXPECT_EQ(r.err_code(), -1);
    // The refusal is logged at INFO with its reason.
    EXPECT_TRUE(log.contains("upload of a picture refused: the body is not a multipart form")) << log.str();
    EXPECT_TRUE(seen().upload_name.empty());
}

TEST_F(WebApiTest, UploadsLargerThanTheirKindCanBeAreRefusedBeforeTheyAreStored)
{
    std::string cookie = admin_cookie();
    // Sparse files: large, but nothing on the disk.
    auto sparse = [&](const std::string& name, off_t bytes) {
        std::string path = root_->write("outside/" + name, "");
        EXPECT_EQ(truncate(path.c_str(), bytes), 0);
        return path;
    };
    struct Case {
        const char* why;
        const char* section;
        std::string file;
        const char* logged;
    };
    const Case cases[] = {
        {"a 300 MB firmware image for a 64 MiB flash", "filesystem_update", sparse("big.img", 300 << 20),
         "upload of a firmware image refused: "},
        {"a 40 MB standby picture (the decoder takes 32 MiB)", "standby_screen", sparse("big.jpg", 40 << 20),
         "upload of a picture refused: "},
        {"a 40 MB startup picture", "startup_screen", sparse("big2.jpg", 40 << 20), "upload of a picture refused: "},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the checked message comes from this upload.
        LogCapture log(Logger::INFO);
        note([](Seen& s) { s = Seen{}; });
        // Without "Expect: 100-continue", as a hostile client sends it: the
        // body follows the headers at once.
        std::vector<std::string> args = {"curl", "-s", "--max-time", "120", "-H", "Expect:", "-b", cookie, "-F",
                                         "file=@" + c.file,
                                         url(std::string("/do?section=") + c.section + "&action=upload")};
        ProgramRun run = run_program(args);
        // Matches the formatted JSON the server writes, which has a tab after the colon.
        EXPECT_NE(run.out.find("\"err_code\":\t-1"), std::string::npos) << c.why << "\n" << run.out;
        EXPECT_TRUE(log.contains(c.logged)) << c.why << "\n" << log.str();
        // No callback, nothing stored.
        Seen after = seen();
        EXPECT_TRUE(after.upload_name.empty()) << c.why;
        // The firmware case must not reach SystemUpgrade.
        EXPECT_TRUE(std::find(after.calls.begin(), after.calls.end(), "upgrade") == after.calls.end()) << c.why;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(g_upload_dir)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{".keep"}) << c.why;
    }
    // A body of no stated length is refused as well; one that fits still goes through.
    Reply chunked = get("/do?section=standby_screen&action=upload", cookie,
                        {"-H", "Transfer-Encoding: chunked", "-F", "file=@" + root_->write("outside/small.jpg", "JPEG")});
    // Without a Content-Length the size cannot be checked in advance, so even a four-byte picture
    // is refused.
    EXPECT_EQ(chunked.err_code(), -1);
    EXPECT_TRUE(seen().upload_name.empty());
    // The same file sent with a stated length is stored and handed on.
    Reply fits = get("/do?section=standby_screen&action=upload", cookie, {"-F", "file=@" + root_->path("outside/small.jpg")});
    EXPECT_EQ(fits.err_code(), 0);
    EXPECT_EQ(seen().upload_content, "JPEG");
}

} // namespace
