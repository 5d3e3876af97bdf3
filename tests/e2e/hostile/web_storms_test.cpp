// The web administration under hostile peers: a hundred connections that
// trickle their headers never keep a browser from logging in, guessing the
// password is held back, and requests without a session cost the log a few
// lines a second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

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

    ProgramRun curl(std::vector<std::string> args)
    {
        std::vector<std::string> command = {"curl", "-s", "--max-time", "90"};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(box_->in_network(command), 120s);
    }
    // A login with the right password: whether it gave a session, and how
    // long it took, in seconds.
    std::pair<bool, double> timed_login()
    {
        ProgramRun run = curl({"-w", "\n%{time_total}", "http://127.0.0.1/do?action=login&username=admin&password=Pw-4-test"});
        const size_t last = run.out.rfind('\n');
        const double seconds = last == std::string::npos ? -1 : atof(run.out.c_str() + last + 1);
        return {run.out.find("\"result\":true") != std::string::npos, seconds};
    }

    TestRoot root_;
    std::unique_ptr<BoxProcess> box_;
};

TEST_F(WebStorms, AHundredTricklingClientsNeverKeepABrowserFromLoggingIn)
{
    const int before = box_->open_descriptors();
    // 100 connections, each sending one byte of a request's headers every
    // 5 s, for a minute at most.
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: box\r\nUser-Agent: " + std::string(200, 'a') + "\r\n\r\n";
    Program drip(storm_command(*box_, {"drip", "--port", "80", "--conns", "100", "--every", "5000", "--for", "60",
                                       to_hex(request)}));
    // The server has taken them (with its old worker count, 50 of them).
    ASSERT_TRUE(wait_until([&] { return box_->open_descriptors() >= before + 50; }, 60s))
        << box_->open_descriptors() << " descriptors, " << before << " before";

    // Logins meanwhile are answered as they would be without the drip. Had
    // each trickle held its worker for the old 30 s, the first would wait
    // that long.
    for (int i = 0; i < 3; ++i) {
        auto [ok, seconds] = timed_login();
        printf("login during the trickle: %.3f s\n", seconds);
        EXPECT_TRUE(ok) << i;
        EXPECT_LT(seconds, 10.0) << i;
    }
    // Each trickling connection was closed after the request time-out.
    ASSERT_EQ(drip.wait(120s), 0) << drip.err();
    auto report = storm_report(drip.out());
    EXPECT_EQ(report_number(report, "connected"), 100) << drip.out();
    EXPECT_EQ(report_number(report, "closed"), 100) << drip.out();
    EXPECT_LT(report_number(report, "last_close_ms"), 25000) << drip.out();
}

TEST_F(WebStorms, GuessingTheLoginPasswordIsHeldBack)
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
    EXPECT_TRUE(wait_until([&] { return timed_login().first; }, 120s));
}

TEST_F(WebStorms, RequestsWithoutASessionCostAFewLogLinesASecond)
{
    ASSERT_TRUE(wait_startup_over(root_)) << box_->output();
    const size_t log_before = box_->output().size();
    const auto start = std::chrono::steady_clock::now();
    // 2000 requests one after the other, as fast as curl goes: API calls
    // and logins whose fields hold a control character, without a session
    // (a line each, when written before the session is checked). Each
    // request's status follows a mark of its own, as the bodies come out too.
    ProgramRun flood = curl({"-o", "/dev/null", "-w", "\nstatus=%{http_code}\n",
                             "http://127.0.0.1/do?n=[1-1000]&action={read,login}"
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
    EXPECT_EQ(answered, 2000u) << flood.err;
    EXPECT_EQ(guessed, 1200u) << guessing.err;
    // A burst of twenty lines, then five a second (and room for as many of
    // the box's own): a few hundred lines at most, where a line each is
    // over three thousand.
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
