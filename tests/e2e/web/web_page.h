#pragma once

// The running box's web page, spoken to with curl from inside the box's
// network as a browser there would, and what its saves leave in the root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "config/ini.h"
#include "common/text_match.h"

namespace e2e {

// A suite whose tests share one running box on one root; its own
// SetUpTestSuite makes them when can_run().
class BoxWebSuite : public ::testing::Test {
protected:
    static bool can_run()
    {
        std::string why;
        return BoxProcess::available(&why) && geteuid() == 0 && installed("curl") && installed("nsenter");
    }
    static void TearDownTestSuite()
    {
        delete box_;
        delete root_;
        box_ = nullptr;
        root_ = nullptr;
    }
    void SetUp() override
    {
        if (!box_) GTEST_SKIP() << "needs namespaces, root, curl and nsenter";
        ASSERT_TRUE(up_) << box_->output();
    }

    inline static TestRoot* root_ = nullptr;
    inline static BoxProcess* box_ = nullptr;
    inline static bool up_ = false;
};

inline std::string page_url(const std::string& path) { return "http://127.0.0.1" + path; }

// curl's standard output (a minute at most).
inline std::string page_curl(const BoxProcess& box, const std::vector<std::string>& args)
{
    std::vector<std::string> command = {"curl", "-s", "--max-time", "60"};
    command.insert(command.end(), args.begin(), args.end());
    return run_program(box.in_network(command)).out;
}

// Whether the login page is served: the web server is up.
inline bool page_served(const BoxProcess& box)
{
    return page_curl(box, {"-o", "/dev/null", "-w", "%{http_code}", page_url("/login.html")}) == "200";
}

// The cookie of a new session, "" when the login is refused.
inline std::string page_login(const BoxProcess& box, const std::string& user, const std::string& password)
{
    std::string reply = page_curl(box, {page_url("/do?action=login&username=" + user + "&password=" + password)});
    std::vector<std::string> m = text_match::search(reply, "\"sessionId\":\"([0-9A-F]{32})\"");
    if (m.empty()) return "";
    return "username=" + user + "; sessionid=" + m[1];
}

// A key of the box's settings file, "<absent>" when it has none.
inline std::string stored_setting(const TestRoot& root, const char* section, const char* key)
{
    char value[128] = {};
    ini_gets(section, key, "<absent>", value, sizeof(value), root.path("/params/conf/mpp.ini").c_str());
    return value;
}

// The restarts the box asked for so far.
inline int reboots_asked(const TestRoot& root)
{
    int n = 0;
    for (const std::string& line : root.commands()) n += line == "busybox reboot";
    return n;
}

} // namespace e2e
