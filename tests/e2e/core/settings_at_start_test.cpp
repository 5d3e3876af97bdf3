// What start-up makes of the settings it finds: the temporary files that
// writes cut short left beside them, a save of several files cut short
// between its renames, and stored numbers too long for their field.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/text_match.h"

using namespace e2e;
using Names = std::vector<std::string>;

namespace {

// Waits until start-up is over (its last step restarts the publisher
// helper) or the box has ended; whether it got there running. Only a box
// that never gets through start-up waits the whole time.
bool through_startup(const TestRoot& root, const BoxProcess& box)
{
    wait_until([&] { return root.ran("killall vq_publisher") || !box.running(); }, 120s);
    return root.ran("killall vq_publisher") && box.running();
}

Names names_in(const TestRoot& root, const std::string& folder)
{
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(root.path(folder)))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsAtStart, TemporaryFilesOfWritesCutShortAreRemoved)
{
    TestRoot root;
    // What a kill during a save leaves: part of the new version, named after
    // the file, the writer's pid and a serial number.
    const Names leftovers = {"/params/conf/mpp.ini~812.0", "/params/conf/mpp.ini~1377.15",
                             "/params/conf/etc/hostapd.conf~812.1", "/picture/home.jpg~640.2"};
    for (const std::string& leftover : leftovers) root.write(leftover, "[mpp]\nsound_vol");
    // Of another form: not the writer's, so they stay; a folder of the
    // writer's form too.
    std::filesystem::create_directory(root.path("/params/conf/mpp.ini~1.2"));
    const Names others = {"/params/conf/mpp.ini~12.3x", "/params/conf/etc/hostapd.conf~.3",
                          "/params/conf/notes~1.2", "/params/conf/mpp.ini~1.2/inside"};
    for (const std::string& other : others) root.write(other, "someone else's");
    const std::string settings = root.read("/params/conf/mpp.ini");
    const std::string hostapd = root.read("/params/conf/etc/hostapd.conf");
    const std::string home = root.read("/picture/home.jpg");
    ASSERT_FALSE(settings.empty());
    ASSERT_FALSE(hostapd.empty());
    Names conf_before = names_in(root, "/params/conf");
    Names etc_before = names_in(root, "/params/conf/etc");
    Names pictures_before = names_in(root, "/picture");

    BoxProcess box(root);
    ASSERT_TRUE(through_startup(root, box)) << box.output();

    for (const std::string& leftover : leftovers) {
        EXPECT_FALSE(root.exists(leftover)) << leftover;
        EXPECT_NE(box.output().find("removed " + root.path(leftover) + ","), std::string::npos) << leftover;
    }
    auto without_leftovers = [&](Names names, const std::string& folder) {
        for (const std::string& leftover : leftovers)
            if (leftover.rfind(folder + "/", 0) == 0) std::erase(names, leftover.substr(folder.size() + 1));
        return names;
    };
    EXPECT_EQ(names_in(root, "/params/conf"), without_leftovers(conf_before, "/params/conf"));
    EXPECT_EQ(names_in(root, "/params/conf/etc"), without_leftovers(etc_before, "/params/conf/etc"));
    EXPECT_EQ(names_in(root, "/picture"), without_leftovers(pictures_before, "/picture"));
    for (const std::string& other : others) EXPECT_EQ(root.read(other), "someone else's") << other;
    EXPECT_EQ(root.read("/params/conf/mpp.ini"), settings);
    EXPECT_EQ(root.read("/params/conf/etc/hostapd.conf"), hostapd);
    EXPECT_EQ(root.read("/picture/home.jpg"), home);
}

// A save of the access point's name cut short between its renames (a power
// cut): hostapd's file holds the new name, mpp.ini's new version is still
// beside it, and the save's journal names both. Start-up puts mpp.ini's new
// version in place before anything reads the files, so that the settings
// pass finds the two names equal and keeps the name the user chose (two
// different names would give the access point the default one).
TEST(SettingsAtStart, ASaveCutShortBetweenItsRenamesIsFinished)
{
    TestRoot root;
    const std::string mpp = root.read("/params/conf/mpp.ini");
    const std::string hostapd = root.read("/params/conf/etc/hostapd.conf");
    const std::string unnamed = "\nssid=\n", named = "\nssid=Room 9\n";
    ASSERT_NE(mpp.find(unnamed), std::string::npos);
    ASSERT_NE(hostapd.find(unnamed), std::string::npos);
    std::string mpp_named = mpp, hostapd_named = hostapd;
    mpp_named.replace(mpp_named.find(unnamed), unnamed.size(), named);
    hostapd_named.replace(hostapd_named.find(unnamed), unnamed.size(), named);
    const std::string mpp_aside = "/params/conf/mpp.ini~812.3";
    root.write("/params/conf/etc/hostapd.conf", hostapd_named);
    root.write(mpp_aside, mpp_named);
    root.write("/params/conf/settings.commit",
               root.path("/params/conf/etc/hostapd.conf~812.2") + "\t" + root.path("/params/conf/etc/hostapd.conf") +
                   "\n" + root.path(mpp_aside) + "\t" + root.path("/params/conf/mpp.ini") + "\nend 2\n");

    BoxProcess box(root);
    ASSERT_TRUE(through_startup(root, box)) << box.output();
    EXPECT_EQ(root.read("/params/conf/mpp.ini"), mpp_named);
    EXPECT_EQ(root.read("/params/conf/etc/hostapd.conf"), hostapd_named);
    EXPECT_NE(root.read("/params/conf/etc/p2p_supplicant.conf").find("\ndevice_name=\n"), std::string::npos)
        << "the settings pass gave the access point a name of its own";
    EXPECT_FALSE(root.exists(mpp_aside));
    EXPECT_FALSE(root.exists("/params/conf/settings.commit"));
}

TEST(SettingsAtStart, NumbersTooLongForTheirFieldReadAsTheirDefaults)
{
    TestRoot root;
    // Each is past what a long holds: read as it is, the volume's product
    // overflows and the others are cut to another number.
    root.set_setting("mpp", "sound_volume", "99999999999999999999");
    root.set_setting("mpp", "listen_port", "99999999999999999999");
    root.set_setting("mpp", "max_num_sta", "-99999999999999999999");
    BoxProcess box(root);
    ASSERT_TRUE(through_startup(root, box)) << box.output();
    EXPECT_EQ(sanitizer_report(box.output()), "") << box.output();

    // The defaults: volume 50 (50 * 255 / 100 = 127), 64 senders, port 10000.
    const std::string output = box.output();
    EXPECT_FALSE(text_match::search(output, R"( vol 50 127 - \S+\.cpp:\d+ parse_conf)").empty()) << output;
    EXPECT_FALSE(text_match::search(output, R"( max_num_sta 64 - \S+\.cpp:\d+ parse_conf)").empty()) << output;
    EXPECT_FALSE(text_match::search(output, R"( listen_port 10000 - \S+\.cpp:\d+ parse_conf)").empty()) << output;
    EXPECT_TRUE(wait_until([&] { return box.listening(10000); })) << output;
}

} // namespace
