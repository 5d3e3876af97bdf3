// The web administration under hostile peers: a hundred connections that
// trickle their headers never keep a browser from logging in, nor do
// uploads without a session or heads trickled from one address, however
// many; guessing the password is held back, and requests without a session
// cost the log a few lines a second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// A request a trickle sends a byte at a time: its head takes minutes so.
std::string trickled_request()
{
    return "GET /index.html HTTP/1.1\r\nHost: box\r\nUser-Agent: " + std::string(200, 'a') + "\r\n\r\n";
}

class WebStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (geteuid() != 0 || !installed("curl") || !installed("nsenter")) GTEST_SKIP() << "needs root, curl and nsenter";
        root_.write("/root/web/passfile", "admin=Pw-4-test\n");
        box_ = std::make_unique<BoxProcess>(root_);
        ASSERT_TRUE(wait_until([&] { return curl({"-o", "/dev/null", "-w", "%{http_code}", kLoginPage}).out == "200"; },
                               60s))
            << box_->output();
    }

    static constexpr const char* kLoginPage = "http://127.0.0.1/login.html";
    static constexpr const char* kLogin = "http://127.0.0.1/do?action=login&username=admin&password=Pw-4-test";
    // The storms come from this address; the browser is at 127.0.0.1.
    static constexpr const char* kStormAddress = "127.0.0.2";

    ProgramRun curl(std::vector<std::string> args, int max_seconds = 90)
    {
        std::vector<std::string> command = {"curl", "-s", "--max-time", std::to_string(max_seconds)};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(box_->in_network(command), 120s);
    }
    // A request: whether its reply held `answer`, how long it took in
    // seconds (curl's own figure, its time-out when there was no answer),
    // and the reply.
    struct Timed {
        bool ok;
        double seconds;
        std::string reply;
    };
    Timed timed(std::vector<std::string> args, const std::string& answer)
    {
        args.insert(args.begin(), {"-w", "\n%{time_total}"});
        ProgramRun run = curl(args, 30);
        const size_t last = run.out.rfind('\n');
        const double seconds = last == std::string::npos ? -1 : atof(run.out.c_str() + last + 1);
        return {run.out.find(answer) != std::string::npos, seconds, run.out.substr(0, last)};
    }
    // A login with the right password: whether it gave a session, and how
    // long it took.
    Timed timed_login() { return timed({kLogin}, "\"result\":true"); }
    // The session cookie of a login's reply.
    static std::string cookie_of(const Timed& login)
    {
        const size_t at = login.reply.find("\"sessionId\":\"");
        return at == std::string::npos ? "" : "username=admin; sessionid=" + login.reply.substr(at + 13, 32);
    }
    // A picture uploaded with the session of `login`.
    Timed timed_upload(const Timed& login)
    {
        return timed({"-b", cookie_of(login), "-F", "file=@" + root_.path("/picture/logo.jpg"),
                      "http://127.0.0.1/do?section=startup_screen&action=upload"},
                     "\"err_code\":\t0");
    }
    // The slowest of a few logins on a quiet box: what a login during a
    // storm is held to.
    double quiet_login()
    {
        double slowest = 0;
        for (int i = 0; i < 3; ++i) {
            Timed login = timed_login();
            EXPECT_TRUE(login.ok) << login.reply << box_->output();
            slowest = std::max(slowest, login.seconds);
        }
        return slowest;
    }
    // Whether a request during a storm was answered about as soon as one
    // on the quiet box just before: within ten times as long, and three
    // seconds more, as its connection may wait behind a thousand of the
    // storm's to be taken (two seconds at worst, with four of these tests
    // and four busy loops on two cores). The faults held logins for eight
    // seconds to minutes, waiting for a worker.
    static bool at_once(double storm, double quiet) { return storm >= 0 && storm < 10 * quiet + 3.0; }

    // A storm peer run from kStormAddress, printing "opened=" once its
    // connections are open.
    std::unique_ptr<Program> storm(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--port", "80", "--bind", kStormAddress});
        auto peer = std::make_unique<Program>(storm_command(*box_, args));
        EXPECT_TRUE(wait_until([&] { return peer->out().find("opened=") != std::string::npos; }, 60s))
            << peer->out() << peer->err();
        return peer;
    }

    TestRoot root_;
    std::unique_ptr<BoxProcess> box_;
};

TEST_F(WebStorms, AHundredTricklingClientsNeverKeepABrowserFromLoggingIn)
{
    const double quiet = quiet_login();
    const int before = box_->open_descriptors();
    // 100 connections, four from each of 25 addresses (fewer than one
    // address may hold), each sending one byte of a request's head every
    // 5 s, for 20 s: four times the head's time-out.
    Program drip(storm_command(*box_, {"drip", "--port", "80", "--bind", "127.0.0.10", "--addresses", "25", "--conns",
                                       "100", "--every", "5000", "--for", "20", to_hex(trickled_request())}));
    // The server has taken them (with its old worker count, 50 of them).
    ASSERT_TRUE(wait_until([&] { return box_->open_descriptors() >= before + 50; }, 60s))
        << box_->open_descriptors() << " descriptors, " << before << " before";

    // Logins meanwhile are answered as they would be without the drip. Had
    // each trickle held its worker for the old 30 s, the first would wait
    // that long.
    for (int i = 0; i < 3; ++i) {
        Timed login = timed_login();
        printf("login during the trickle: %.3f s, %.3f s before it\n", login.seconds, quiet);
        EXPECT_TRUE(login.ok) << i << ": " << login.reply;
        EXPECT_TRUE(at_once(login.seconds, quiet))
            << "login " << i << " took " << login.seconds << " s during the trickle, " << quiet << " s before it";
    }
    // Each trickling connection was closed after the head's time-out, long
    // before the drip ended.
    ASSERT_EQ(drip.wait(120s), 0) << drip.err();
    auto report = storm_report(drip.out());
    EXPECT_EQ(report_number(report, "connected"), 100) << drip.out();
    EXPECT_EQ(report_number(report, "closed"), 100) << drip.out();
}

// 130 uploads without a session from one address, more than the server has
// workers, each sending its head and then one byte of its 200 MB body every
// 3 s: each is refused and closed at once, unread, and a browser at another
// address logs in and uploads as on a quiet box.
TEST_F(WebStorms, UploadsWithoutASessionTrickledFromOneAddressAreClosedAtOnce)
{
    const double quiet = quiet_login();
    const Timed quiet_upload = timed_upload(timed_login());
    ASSERT_TRUE(quiet_upload.ok) << quiet_upload.reply << box_->output();

    const std::string head = "POST /do?section=startup_screen&action=upload HTTP/1.1\r\nHost: box\r\n"
                             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 200000000\r\n\r\n";
    auto uploads = storm({"drip", "--conns", "130", "--every", "3000", "--for", "30", "--first", to_hex(head),
                          to_hex(std::string(100, 'x'))});
    const Timed login = timed_login();
    const Timed upload = timed_upload(login);
    printf("during the uploads: a login %.3f s (%.3f s before), an upload %.3f s (%.3f s before)\n", login.seconds,
           quiet, upload.seconds, quiet_upload.seconds);
    EXPECT_TRUE(login.ok) << login.reply;
    EXPECT_TRUE(at_once(login.seconds, quiet))
        << "a login took " << login.seconds << " s during the uploads, " << quiet << " s before them";
    EXPECT_TRUE(upload.ok) << upload.reply << box_->output();
    EXPECT_TRUE(at_once(upload.seconds, quiet_upload.seconds))
        << "an upload took " << upload.seconds << " s during the uploads, " << quiet_upload.seconds << " s before them";
    // The box closed every one of them while they still dripped.
    ASSERT_EQ(uploads->wait(60s), 0) << uploads->err();
    auto report = storm_report(uploads->out());
    EXPECT_EQ(report_number(report, "connected"), 130) << uploads->out();
    EXPECT_EQ(report_number(report, "closed"), 130) << uploads->out();
}

// The storms below run as programs of their own, apart from the ones above,
// so that each program stays well inside CTest's limit on a loaded machine.
class WebTrickledHeads : public WebStorms {};

// A thousand connections from one address sending a request's head a byte
// at a time, each opened again as the box closes it: one address holds a
// few of the workers at most, and a login from another is answered as on
// a quiet box.
TEST_F(WebTrickledHeads, FromOneAddressKeepNoOneElseOut)
{
    const double quiet = quiet_login();
    auto heads =
        storm({"drip", "--conns", "1000", "--every", "1000", "--for", "20", "--reopen", to_hex(trickled_request())});
    for (int i = 0; i < 3; ++i) {
        Timed login = timed_login();
        printf("login during the trickled heads: %.3f s, %.3f s before them\n", login.seconds, quiet);
        EXPECT_TRUE(login.ok) << i << ": " << login.reply;
        EXPECT_TRUE(at_once(login.seconds, quiet)) << "login " << i << " took " << login.seconds
                                                   << " s during the trickled heads, " << quiet << " s before them";
    }
    // The box closed them as it took them, and they came back.
    ASSERT_EQ(heads->wait(90s), 0) << heads->err();
    auto report = storm_report(heads->out());
    EXPECT_GT(report_number(report, "connected"), 1000) << heads->out();
    EXPECT_TRUE(box_->running());
}

// Floods of logins and requests.
class WebFloods : public WebStorms {};

TEST_F(WebFloods, GuessingTheLoginPasswordIsHeldBack)
{
    // Five wrong passwords and then the right one, in one run of curl: the
    // right one comes within the second of back-off the fifth started, and
    // is refused unchecked. On a loaded machine curl may once be held up
    // past that second (the right one then logs in, and the address starts
    // afresh): the run is tried again then, a few times at most.
    std::vector<std::string> args;
    for (int i = 0; i < 5; ++i) args.push_back("http://127.0.0.1/do?action=login&username=admin&password=guess" + std::to_string(i));
    args.push_back("http://127.0.0.1/do?action=login&username=admin&password=Pw-4-test");
    const std::string refused = "{\"result\":false,\"sessionId\":\"\"}\r\n\r\n";
    std::string six;
    for (int i = 0; i < 6; ++i) six += refused;
    std::string out;
    for (int run = 0; run < 3 && out != six; ++run) out = curl(args).out;
    EXPECT_EQ(out, six);
    EXPECT_NE(box_->output().find("127.0.0.1 wrong login passwords in a row: none checked for 1 s"), std::string::npos);
    // A burst of a thousand guesses is refused as fast, and none of them
    // shows in the log.
    std::vector<std::string> burst;
    for (int i = 0; i < 1000; ++i) burst.push_back("http://127.0.0.1/do?action=login&username=admin&password=x" + std::to_string(i));
    EXPECT_EQ(count_of(curl(burst).out, "\"result\":false"), 1000u);
    EXPECT_EQ(box_->output().find("Pw-4-test"), std::string::npos);
    // Once its back-off is over, the right password logs in.
    EXPECT_TRUE(wait_until([&] { return timed_login().ok; }, 120s));
}

TEST_F(WebFloods, RequestsWithoutASessionCostAFewLogLinesASecond)
{
    ASSERT_TRUE(wait_startup_over(root_)) << box_->output();
    const size_t log_before = box_->output().size();
    const auto start = std::chrono::steady_clock::now();
    // 1000 requests one after the other, as fast as curl goes: API calls
    // and logins whose fields hold a control character, without a session
    // (a line each, when written before the session is checked). Each
    // request's status follows a mark of its own, as the bodies come out too.
    ProgramRun flood = curl({"-o", "/dev/null", "-w", "\nstatus=%{http_code}\n",
                             "http://127.0.0.1/do?n=[1-500]&action={read,login}"
                             "&section=x&username=admin&password=x&a=%01"});
    const size_t answered = count_of(flood.out, "status=200\n") + count_of(flood.out, "status=401\n");
    // Then wrong passwords from 200 addresses, six each: five are checked
    // (a line each) before the address is held back (one more line).
    std::vector<std::string> guesses = {"curl", "-s"};
    for (int host = 2; host < 202; ++host) {
        if (host > 2) guesses.push_back("--next");
        for (std::string arg : {"-o", "/dev/null", "-w", "\nstatus=%{http_code}\n", "--interface"})
            guesses.push_back(arg);
        guesses.push_back("127.0.0." + std::to_string(host));
        guesses.push_back("http://127.0.0.1/do?action=login&username=admin&password=guess[1-6]");
    }
    ProgramRun guessing = run_program(box_->in_network(guesses), 120s);
    const size_t guessed = count_of(guessing.out, "status=200\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string log = box_->output().substr(log_before);
    const size_t lines = count_of(log, "\n");
    printf("%zu requests without a session, then %zu wrong logins, in %.1f s: %zu lines (%zu bytes) of log\n",
           answered, guessed, seconds, lines, log.size());
    EXPECT_EQ(answered, 1000u) << flood.err;
    EXPECT_EQ(guessed, 1200u) << guessing.err;
    // A burst of twenty lines, then five a second (and room for as many of
    // the box's own): a few hundred lines at most, where a line each is
    // over two thousand.
    EXPECT_LT(lines, 2 * (20 + 5 * seconds)) << answered << " requests, " << guessed << " logins in " << seconds
                                             << " s: " << lines << " lines of log\n"
                                             << log.substr(0, 4096);
    EXPECT_GE(count_of(log, "web request refused: a field holds a control character"), 1u) << log.substr(0, 4096);
    EXPECT_GE(count_of(log, " pwd err "), 1u) << log.substr(0, 4096);

    // Once a second has passed without a line held back, the next such
    // line tells how many were: one more request, a few a second (fewer
    // than the budget gives back), until then.
    EXPECT_TRUE(wait_until(
        [&] {
            curl({"-o", "/dev/null", "http://127.0.0.1/do?action=login&username=admin%01"});
            return wait_until(
                [&] { return box_->output().find("web requests ", log_before) != std::string::npos; }, 400ms);
        },
        30s))
        << box_->output().substr(log_before, 4096);
    EXPECT_EQ(box_->output().find("Pw-4-test"), std::string::npos);
}

} // namespace
