// The box in each multishow role: once start-up is over, every hook entry
// the role calls is installed (an empty one would quietly switch a feature
// off).
#include <gtest/gtest.h>

#include <cstdio>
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
const std::set<std::string> kStillToBeInstalled = {
    // The HDMI-input capture.
    "service_hooks.capture_disable",
    "source_hooks.hdmi_source",
    "source_hooks.hdmi_signal",
    "source_hooks.hdmi_capture_state",
    "source_hooks.set_hdmi_capture_state",
    "display_hooks.capture_buffer_fd",
    "display_hooks.capture_buffer_release",
    "display_hooks.hdmi_in_signal",
    // The multishow receive callbacks given to the multicast library.
    "multishow_receive_callbacks.on_video_data",
    "multishow_receive_callbacks.on_audio_data",
    "multishow_receive_callbacks.on_start_media",
    "multishow_receive_callbacks.on_stop_media",
    "multishow_receive_callbacks.on_host_info_change",
};

struct Role {
    const char* name;
    // Section "multishow" of the settings.
    const char* on;
    const char* type;
    const char* mode;
};

const Role kRoles[] = {
    {"multishow off", "0", "0", "0"},
    {"receiver of the multicast type", "1", "0", "0"},
    {"receiver of the unicast type", "1", "1", "0"},
    {"sender of the multicast type", "1", "0", "1"},
    {"sender of the unicast type", "1", "1", "1"},
    {"sender of the RTSP type", "1", "2", "1"},
    {"mode 2, neither sender nor receiver", "1", "0", "2"},
};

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

} // namespace
