// Start-up's pass over the files the box replaces whole: a save of several
// files cut short between its renames is finished first, then what writes
// cut short left behind goes.
#include "startup/write_leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace {

TEST(WriteLeftovers, ASaveCutShortIsFinishedAndWhatWritesLeftGoes)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    ScopedEnv box_root("BOX_ROOT", root.path());
    root.write("params/conf/mpp.ini", "[mpp]\nsound_volume=30\n");
    root.write("params/conf/etc/hostapd.conf", "ssid=Room 5\n");
    root.write("params/conf/etc/p2p_supplicant.conf", "device_name=Room 5\n");
    // A save of the access point's name, killed after its journal.
    root.write("params/conf/mpp.ini~4242.7", "[mpp]\nssid=Room 7\n");
    root.write("params/conf/etc/hostapd.conf~4242.8", "ssid=Room 7\n");
    root.write("params/conf/settings.commit",
               root.path("params/conf/mpp.ini~4242.7") + "\t" + root.path("params/conf/mpp.ini") + "\n" +
                   root.path("params/conf/etc/hostapd.conf~4242.8") + "\t" +
                   root.path("params/conf/etc/hostapd.conf") + "\nend 2\n");
    // Left by a single write and by the journal's own write, both cut short.
    root.write("params/conf/etc/p2p_supplicant.conf~17.1", "device_name=Ro");
    root.write("params/conf/settings.commit~4242.9", "/params/conf/mp");

    remove_write_leftovers();

    EXPECT_EQ(root.read("params/conf/mpp.ini"), "[mpp]\nssid=Room 7\n");
    EXPECT_EQ(root.read("params/conf/etc/hostapd.conf"), "ssid=Room 7\n");
    EXPECT_EQ(root.read("params/conf/etc/p2p_supplicant.conf"), "device_name=Room 5\n");
    EXPECT_EQ(root.names(), std::vector<std::string>{"params"});
    std::vector<std::string> conf;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path("params/conf")))
        conf.push_back(entry.path().string().substr(root.path("params/conf/").size()));
    std::sort(conf.begin(), conf.end());
    EXPECT_EQ(conf, (std::vector<std::string>{"etc", "etc/hostapd.conf", "etc/p2p_supplicant.conf", "mpp.ini"}));
}

} // namespace
