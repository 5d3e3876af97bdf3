// The temporary files of writes cut short, removed beside the file they were
// to replace, and nothing else.
#include "config/replacement_leftovers.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "config/config_file.h"

namespace {

using Names = std::vector<std::string>;

// Contents of the two real files, which must come through every removal unchanged.
const char kSettings[] = "[mpp]\nsound_volume=30\n";
const char kHostapd[] = "ssid=Room 5\nchannel=36\n";

class ReplacementLeftovers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        dir_.write("mpp.ini", kSettings);
        dir_.write("hostapd.conf", kHostapd);
    }
    // A temporary file as a killed writer leaves it: part of a new version.
    void leftover(const std::string& name) { dir_.write(name, "[mpp]\nsound_vol"); }

    // Expected lists are sorted before being compared with dir_.names().
    static Names sorted(Names names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    // A second folder that holds the symlink's target outside dir_.
    TempDir elsewhere_;
    // Initialised from dir_, so it relies on dir_ being declared, and therefore constructed,
    // before it.
    std::string settings_ = dir_.path("mpp.ini");
};

TEST_F(ReplacementLeftovers, OnlyTheFilesOwnTemporaryFilesGo)
{
    // Only the exact file name followed by ~, digits, a dot and digits counts. A suffix, a missing
    // or signed part, a third part, a blank, another case or a longer name keeps the file, while
    // long digit runs still count.
    struct Entry {
        const char* name;
        bool of_settings; // a leftover of mpp.ini, to go
        bool of_hostapd;  // a leftover of hostapd.conf, to go
    } entries[] = {
        {"mpp.ini~12.3", true, false},
        {"mpp.ini~1.0", true, false},
        {"mpp.ini~4194304.4294967295", true, false},
        {"hostapd.conf~77.1", false, true},
        {"mpp.ini~12.3x", false, false},
        {"mpp.ini~.3", false, false},
        {"mpp.ini~12.", false, false},
        {"mpp.ini~12", false, false},
        {"mpp.ini~-1.2", false, false},
        {"mpp.ini~1.2.3", false, false},
        {"mpp.ini~ 1.2", false, false},
        {"mpp.ini~1.2~3.4", false, false},
        {"Mpp.ini~1.2", false, false},
        {"xmpp.ini~1.2", false, false},
        {"mpp.in~", false, false},
        {"other~1.2", false, false},
        {"mpp.ini.lock", false, false},
        {"hostapd.conf~x.1", false, false},
    };
    // mpp.ini~1.2 and mpp.ini~5.6 have the leftover form but become a folder and a symlink below,
    // so they must stay.
    Names kept = {"mpp.ini", "hostapd.conf", "mpp.ini~1.2", "mpp.ini~5.6"};
    for (const Entry& e : entries) {
        leftover(e.name);
        if (!e.of_settings && !e.of_hostapd) kept.push_back(e.name);
    }
    // A folder and a link of the form are not a writer's temporary files.
    std::filesystem::create_directory(dir_.path("mpp.ini~1.2"));
    dir_.write("mpp.ini~1.2/inside", "x");
    const std::string target = elsewhere_.write("kept", "not the box's");
    // The link's target lies in elsewhere_, and its contents are checked below to show that the
    // link is not followed.
    std::filesystem::create_symlink(target, dir_.path("mpp.ini~5.6"));

    // Only mpp.ini's leftovers go here; hostapd.conf~77.1 belongs to another file and stays until
    // the second call.
    ASSERT_EQ(remove_replacement_leftovers(settings_), 0);
    Names after_settings = kept;
    for (const Entry& e : entries)
        if (e.of_hostapd) after_settings.push_back(e.name);
    EXPECT_EQ(dir_.names(), sorted(after_settings));

    ASSERT_EQ(remove_replacement_leftovers(dir_.path("hostapd.conf")), 0);
    EXPECT_EQ(dir_.names(), sorted(kept));
    EXPECT_EQ(dir_.read("mpp.ini"), kSettings);
    EXPECT_EQ(dir_.read("hostapd.conf"), kHostapd);
    EXPECT_EQ(dir_.read("mpp.ini~1.2/inside"), "x");
    EXPECT_EQ(TempDir::read_file(target), "not the box's");

    // A folder that is not there holds nothing to remove.
    EXPECT_EQ(remove_replacement_leftovers(dir_.path("gone/mpp.ini")), 0);
}

TEST_F(ReplacementLeftovers, WhatAWriterKilledMidWriteLeftGoes)
{
    // The child dies by SIGKILL in the middle of the write, so FileReplacement's destructor never
    // runs and its temporary file stays as a killed writer leaves it. _exit runs only if raise
    // returns.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        FileReplacement replacement(settings_.c_str());
        FILE* out = replacement.open(-1);
        if (out) {
            fputs("[mpp]\nsound_vol", out);
            fflush(out);
        }
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    Names names = dir_.names();
    // The temporary name starts with the file name, ~, the writer's process id and a dot. Sorted
    // after hostapd.conf and mpp.ini it is the third name, and rfind at position 0 tests for that
    // prefix.
    const std::string form = "mpp.ini~" + std::to_string(writer) + ".";
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2].rfind(form, 0), 0u) << names[2];

    // The leftover goes and mpp.ini keeps its old contents, since the partial write never replaced
    // it.
    ASSERT_EQ(remove_replacement_leftovers(settings_), 0);
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini"}));
    EXPECT_EQ(dir_.read("mpp.ini"), kSettings);
}

TEST_F(ReplacementLeftovers, NothingGoesWhileAWriterOfAnotherProcessHoldsTheLock)
{
    leftover("mpp.ini~12.3");
    // A lock of its own open file, as another process's writer holds it.
    int lock = open(dir_.path("mpp.ini.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock locks belong to open file descriptions, so this lock conflicts with any other open of
    // the same lock file, even one from this process.
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // Returns without waiting for it.
    EXPECT_EQ(remove_replacement_leftovers(settings_), 0);
    // While the lock is held the leftover stays, and the lock file is not touched.
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini", "mpp.ini.lock", "mpp.ini~12.3"}));

    close(lock);
    // Once the lock is released the leftover goes, while mpp.ini.lock itself is kept.
    EXPECT_EQ(remove_replacement_leftovers(settings_), 0);
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini", "mpp.ini.lock"}));
}

} // namespace
