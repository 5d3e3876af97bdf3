// The web administration under hostile peers: a hundred connections that
// trickle their headers never keep a browser from logging in, and guessing
// the password is held back.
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
    // right one comes within the second of back-off the fifth started.
    std::vector<std::string> args;
    for (int i = 0; i < 5; ++i) args.push_back("http://127.0.0.1/do?action=login&username=admin&password=guess" + std::to_string(i));
    args.push_back("http://127.0.0.1/do?action=login&username=admin&password=Pw-4-test");
    const std::string refused = "{\"result\":false,\"sessionId\":\"\"}\r\n\r\n";
    std::string six;
    for (int i = 0; i < 6; ++i) six += refused;
    EXPECT_EQ(curl(args).out, six);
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

} // namespace
