// Start-up's pass over the files the box replaces whole: a save of several
// files cut short between its renames is finished first, then what writes
// cut short left behind goes.
#include "startup/write_leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pinned_file.h"
#include "common/temp_dir.h"
#include "config/ini.h"
#include "config/kv_config.h"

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

// The same save, at a start whose rename of mpp.ini fails again (an I/O
// error; here mpp.ini bound on itself in a mount namespace of a child): the
// journal and mpp.ini's new version stay, and the settings pass that
// follows can write none of the save's files (hostapd's, replaced already,
// neither) until the rename is done, which a later write does first.
TEST(WriteLeftovers, ASaveWhoseRenameFailsAgainIsKeptForALaterWrite)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    const std::string mpp = root.write("params/conf/mpp.ini", "[mpp]\nsound_volume=30\n[wifi_ap]\nssid=\n");
    const std::string hostapd = root.write("params/conf/etc/hostapd.conf", "ssid=\n");
    const std::string journal = root.path("params/conf/settings.commit");
    root.write("params/conf/mpp.ini~4242.7", "[mpp]\nsound_volume=30\n[wifi_ap]\nssid=Room 7\n");
    root.write("params/conf/etc/hostapd.conf~4242.8", "ssid=Room 7\n");
    root.write("params/conf/settings.commit",
               mpp + "~4242.7\t" + mpp + "\n" + hostapd + "~4242.8\t" + hostapd + "\nend 2\n");
    ChildRun run = run_with_file_pinned(mpp, [&] {
        ScopedEnv box_root("BOX_ROOT", root.path());
        const auto files = [&] {
            return TempDir::read_file(mpp) + TempDir::read_file(hostapd) + "journal " +
                   std::to_string(TempDir::file_exists(journal)) + ", new mpp.ini " +
                   std::to_string(TempDir::file_exists(mpp + "~4242.7")) + "\n";
        };
        remove_write_leftovers();
        std::string report = "start: " + files();
        // The settings pass, finding the two names apart, would name the
        // access point itself.
        report += "writes " + std::to_string(ini_puts("wifi_ap", "ssid", "_123456", mpp.c_str())) + " " +
                  std::to_string(AddOrAltConfig(hostapd.c_str(), "ssid", "_123456"));
        report += ": " + files();
        umount(mpp.c_str());
        report += "volume " + std::to_string(ini_puts("mpp", "sound_volume", "45", mpp.c_str()));
        report += ": " + files();
        return report;
    });
    ASSERT_TRUE(run.ok);
    if (run.output.rfind("skip:", 0) == 0) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.output, "start: [mpp]\nsound_volume=30\n[wifi_ap]\nssid=\nssid=Room 7\njournal 1, new mpp.ini 1\n"
                          "writes 0 -1: [mpp]\nsound_volume=30\n[wifi_ap]\nssid=\nssid=Room 7\n"
                          "journal 1, new mpp.ini 1\n"
                          "volume 1: [mpp]\nsound_volume=45\n[wifi_ap]\nssid=Room 7\nssid=Room 7\n"
                          "journal 0, new mpp.ini 0\n");
}

} // namespace
