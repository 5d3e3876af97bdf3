// Settings saved through the running box's web page, spoken to with curl:
// a save keeps what it does not carry.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "web_page.h"

using namespace e2e;

namespace {

constexpr const char* kHostapd = "/params/conf/etc/hostapd.conf";
constexpr const char* kP2p = "/params/conf/etc/p2p_supplicant.conf";
constexpr const char* kMpp = "/params/conf/mpp.ini";
constexpr const char* kDnsmasq = "/etc/dnsmasq.conf";

class WebSettings : public BoxWebSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!can_run()) return;
        root_ = new TestRoot;
        start_box();
    }
    void SetUp() override
    {
        BoxWebSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cookie_ = login();
        ASSERT_FALSE(cookie_.empty()) << box_->output();
    }

    // Starts the box (again) on the same root; up once its start-up is over
    // and the login page is served.
    static void start_box()
    {
        const size_t starts = publisher_restarts();
        delete box_;
        box_ = new BoxProcess(*root_);
        up_ = wait_until([&] { return publisher_restarts() > starts; }, 60s) &&
              wait_until([] { return page_served(*box_); }, 60s);
    }
    // Start-up's last step restarts the publisher helper.
    static size_t publisher_restarts()
    {
        size_t n = 0;
        for (const std::string& line : root_->commands()) n += line == "killall vq_publisher";
        return n;
    }

    static std::string login() { return page_login(*box_, "admin", "admin"); }
    std::string api(const std::string& query) const { return page_curl(*box_, {"-b", cookie_, page_url("/do?" + query)}); }
    // The reply's err_code; -999 when it has none.
    static int err_code(const std::string& reply)
    {
        std::smatch m;
        if (!std::regex_search(reply, m, std::regex("\"err_code\":\\s*(-?[0-9]+)"))) return -999;
        return std::stoi(m[1].str());
    }
    static std::string setting(const char* section, const char* key) { return stored_setting(*root_, section, key); }
    // The files a settings save may change, as they stand.
    static std::vector<std::string> files()
    {
        std::vector<std::string> out;
        for (const char* f : {kHostapd, kP2p, kMpp, kDnsmasq}) out.push_back(root_->read(f));
        return out;
    }

    std::string cookie_;
};

// A save carries only some fields: the others keep their stored values. The
// multishow group must be a multicast address.
TEST_F(WebSettings, SavesKeepWhatTheyDoNotCarry)
{
    ASSERT_EQ(setting("mpp", "audio_samplerate"), "44100");
    ASSERT_EQ(setting("multishow", "multishow_ip"), "224.0.8.8");
    const std::string osd_color = setting("mpp", "osd_color");
    std::string reply = api("section=video_out&action=save&sound_volume=60");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("mpp", "sound_volume"), "60");
    EXPECT_EQ(setting("mpp", "audio_samplerate"), "44100");
    EXPECT_EQ(setting("mpp", "osd_on"), "1");
    EXPECT_EQ(setting("mpp", "osd_color"), osd_color);

    reply = api("section=multi_mode&action=save&multi_display_enable=false");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("multishow", "multishow_ip"), "224.0.8.8");
    EXPECT_EQ(setting("multishow", "multishow_mode"), "0");

    const std::vector<std::string> before = files();
    for (const char* ip : {"hello", "240.0.0.1"}) {
        reply = api(std::string("section=multi_mode&action=save&multi_display_multi_ip=") + ip);
        EXPECT_EQ(err_code(reply), -1) << ip << "\n" << reply;
    }
    EXPECT_EQ(files(), before);
    reply = api("section=multi_mode&action=save&multi_display_multi_ip=239.255.255.255");
    EXPECT_EQ(err_code(reply), 0) << reply;
    EXPECT_EQ(setting("multishow", "multishow_ip"), "239.255.255.255");
}

} // namespace
