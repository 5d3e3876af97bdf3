// The box in each multishow role (the Miracast sink switched on): once
// start-up is over, every hook entry the role calls is installed (an empty
// one would quietly switch a feature off), and the role's threads run.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "box_harness.h"

using namespace e2e;

namespace {

// Hook entries that start-up leaves empty today because the part of the box
// that installs them is still being built. Whoever lands that part deletes
// its names here: the test fails while a name stays after its entry is
// installed. (Local input installs no entry of these tables so far.)
const std::set<std::string> kStillToBeInstalled = {};

// Threads that the box does not start yet because the part of the box that
// runs them is still being built; deleted here as for the hook entries.
const std::set<std::string> kThreadsStillToBeStarted = {};

// Threads every role runs.
const char* const kAlwaysRunning[] = {"mainthread", "displaythread", "ui_thread",   "updatethread", "ledthread",
                                      "pairthread", "asyncthread",   "miscthread",  "hdmi-thread",  "audiothread",
                                      "msgthread",  "msgclithread",  "ts_listen_th", "ts_capture_th"};

struct Role {
    const char* name;
    // Section "multishow" of the settings.
    const char* on;
    const char* type;
    const char* mode;
    // What runs once start-up is over. The HDMI-input capture, the USB-disk
    // player and its disk watcher run unless multishow is on without this
    // box sending; the Miracast sink and the AirPlay receiver unless it is a
    // receiver. The screen-sharing thread stays only while multishow is on;
    // it encodes the screen (its output thread) for a sender and for the
    // RTSP type, which also has its RTSP server and, on a sender, the sound
    // encoder.
    bool local_sources;
    bool miracast_and_airplay;
    bool sharing;
    bool encoding;
    bool rtsp;
    bool sound_encoder;
};

const Role kRoles[] = {
    // name, on, type, mode, then: local sources, Miracast and AirPlay, sharing, encoding, RTSP, sound encoder
    {"multishow off", "0", "0", "0", true, true, false, false, false, false},
    {"receiver of the multicast type", "1", "0", "0", false, false, true, false, false, false},
    {"receiver of the unicast type", "1", "1", "0", false, false, true, false, false, false},
    {"sender of the multicast type", "1", "0", "1", true, true, true, true, false, false},
    {"sender of the unicast type", "1", "1", "1", true, true, true, true, false, false},
    {"sender of the RTSP type", "1", "2", "1", true, true, true, true, true, true},
    {"mode 2, neither sender nor receiver", "1", "0", "2", false, true, true, false, false, false},
};

// The threads a role runs and those it does not.
void role_threads(const Role& role, std::set<std::string>& running, std::set<std::string>& absent)
{
    running = std::set<std::string>(std::begin(kAlwaysRunning), std::end(kAlwaysRunning));
    absent = {"hdmicamth"}; // HDMI video sharing is off
    auto put = [&](bool runs, std::initializer_list<const char*> names) {
        for (const char* name : names) (runs ? running : absent).insert(name);
    };
    put(role.local_sources, {"vcapthread", "acapthread", "local-play", "udisk-thread"});
    put(role.miracast_and_airplay, {"miracastth"});
    put(role.sharing, {"wbthread"});
    put(role.encoding, {"wboutputth"});
    put(role.rtsp, {"rtspsrvth"});
    put(role.sound_encoder, {"aacencth"});
    // The casting library of the multishow type, in the box's role (any
    // mode but 1 receives).
    const bool on = std::string(role.on) == "1", sends = std::string(role.mode) == "1";
    const std::string type = role.type;
    put(on && type == "0" && !sends, {"mcastrecv"});
    put(on && type == "0" && sends, {"mcastsend"});
    put(on && type == "1" && !sends, {"ucastinvite"});
    put(on && type == "1" && sends, {"ucastsend", "ucastlisten"});
}

bool multicast_receiver(const Role& role)
{
    return std::string(role.on) == "1" && std::string(role.type) == "0" && std::string(role.mode) == "0";
}

// Whether the role ever calls the entry. The multicast library is handed
// the receive callbacks only on a receiver; a sender hands it none, and the
// unicast library is given none in either role. Every other entry is called
// in every role, if only to learn that its part has nothing to do.
bool used_by(const Role& role, const std::string& entry)
{
    if (entry.rfind("multishow_receive_callbacks.", 0) == 0) return multicast_receiver(role);
    return true;
}

// The entries named by the box's start-up line "hook entries left empty:
// ..." ("none" names none); false while the line is not written yet.
bool reported_empty(const std::string& output, std::vector<std::string>& empty)
{
    const std::string mark = "hook entries left empty: ";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return false;
    const size_t end = output.find('\n', at);
    if (end == std::string::npos) return false;
    std::istringstream words(output.substr(at + mark.size(), end - at - mark.size()));
    empty.clear();
    // The logger ends the line with " - file:line function".
    for (std::string word; words >> word && word != "-";)
        if (word != "none") empty.push_back(word);
    return true;
}

struct RoleBox {
    const Role* role;
    std::unique_ptr<TestRoot> root;
    std::unique_ptr<BoxProcess> box;
};

class MultishowRoles : public ::testing::Test {
protected:
    // One box per role, all started at once: start-up takes several seconds.
    static void SetUpTestSuite()
    {
        for (const Role& role : kRoles) {
            RoleBox b{&role, std::make_unique<TestRoot>(), nullptr};
            b.root->set_setting("multishow", "multishow_on", role.on);
            b.root->set_setting("multishow", "multishow_type", role.type);
            b.root->set_setting("multishow", "multishow_mode", role.mode);
            b.root->set_setting("mpp", "miracast_on", "1");
            b.box = std::make_unique<BoxProcess>(*b.root);
            boxes_.push_back(std::move(b));
        }
    }
    static void TearDownTestSuite() { boxes_.clear(); }

    static std::vector<RoleBox> boxes_;
};

std::vector<RoleBox> MultishowRoles::boxes_;

TEST_F(MultishowRoles, StartUpFillsEveryHookEntryTheRoleCalls)
{
    std::set<std::string> pending;
    for (const RoleBox& b : boxes_) {
        SCOPED_TRACE(b.role->name);
        std::vector<std::string> empty;
        ASSERT_TRUE(wait_until([&] { return reported_empty(b.box->output(), empty); }, std::chrono::seconds(120)))
            << b.box->output();
        const std::set<std::string> left(empty.begin(), empty.end());
        for (const std::string& entry : left) {
            if (!used_by(*b.role, entry)) continue;
            if (kStillToBeInstalled.count(entry))
                pending.insert(entry);
            else
                ADD_FAILURE() << entry << " is empty after start-up";
        }
        for (const std::string& entry : kStillToBeInstalled) {
            if (!used_by(*b.role, entry)) continue;
            EXPECT_TRUE(left.count(entry)) << entry << " is installed now: delete it from kStillToBeInstalled";
        }
    }
    for (const std::string& entry : pending) printf("still to be installed: %s\n", entry.c_str());
}

TEST_F(MultishowRoles, EachRoleRunsItsThreads)
{
    std::set<std::string> pending;
    for (const RoleBox& b : boxes_) {
        SCOPED_TRACE(b.role->name);
        std::vector<std::string> empty;
        ASSERT_TRUE(wait_until([&] { return reported_empty(b.box->output(), empty); }, std::chrono::seconds(120)))
            << b.box->output();
        std::set<std::string> running, absent;
        role_threads(*b.role, running, absent);
        for (const std::string& name : kThreadsStillToBeStarted) running.erase(name);
        // Start-up is over: every thread it starts has started, and the
        // sharing thread of a box without multishow ends once the display
        // and the on-screen display are up.
        std::vector<std::string> threads;
        auto as_expected = [&] {
            threads = b.box->thread_names();
            const std::set<std::string> now(threads.begin(), threads.end());
            for (const std::string& name : running)
                if (!now.count(name)) return false;
            for (const std::string& name : absent)
                if (now.count(name)) return false;
            return true;
        };
        std::string seen;
        const bool settled = wait_until(as_expected, std::chrono::seconds(60));
        for (const std::string& t : threads) seen += t + " ";
        EXPECT_TRUE(settled) << "threads: " << seen;
        const std::set<std::string> now(threads.begin(), threads.end());
        for (const std::string& name : kThreadsStillToBeStarted) {
            if (absent.count(name)) continue;
            EXPECT_FALSE(now.count(name)) << name << " runs now: delete it from kThreadsStillToBeStarted";
            pending.insert(name);
        }

        // The publisher helper is (re)started once the AirPlay receiver is up:
        // its first step ends the one running before.
        EXPECT_EQ(b.root->ran("killall vq_publisher"), b.role->miracast_and_airplay);
    }
    for (const std::string& name : pending) printf("still to be started: %s\n", name.c_str());
}

} // namespace
