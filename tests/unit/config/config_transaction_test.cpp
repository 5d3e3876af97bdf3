// Changes to several settings files stored all or nothing: the texts the
// single-file calls would write, and on any failure every file as it was.
#include "config/config_transaction.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/pinned_file.h"
#include "common/private_network.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "config/commit_journal.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "config/replacement_leftovers.h"

namespace {

using Names = std::vector<std::string>;

const char kMpp[] = "[mpp]\nsound_volume=30\npin_code_on=1\n[net]\nssid=Room 5\n";
const char kWpa[] = "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\nssid=\"Office\"\npsk=\"old pass\"\n}\n";

class ConfigTransactionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    struct FileState {
        ino_t inode;
        timespec mtime;
    };
    static FileState state_of(const std::string& file)
    {
        struct stat st = {};
        EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
        return {st.st_ino, st.st_mtim};
    }
    static void expect_untouched(const std::string& file, const FileState& before)
    {
        const FileState after = state_of(file);
        EXPECT_EQ(after.inode, before.inode) << file;
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << file;
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << file;
    }

    TempDir dir_;
    std::string journal_ = dir_.path("settings.commit");
};

TEST_F(ConfigTransactionTest, StoresWhatTheSingleCallsWouldStore)
{
    const std::string a = dir_.write("a.ini", kMpp, 0640);
    const std::string b = dir_.path("b.ini"); // missing: made by its first entry
    const std::string wpa = dir_.write("wpa_supplicant.conf", kWpa);

    ConfigTransaction save(journal_);
    EXPECT_TRUE(save.empty());
    EXPECT_TRUE(save.put_ini(a, "mpp", "sound_volume", "45"));
    EXPECT_TRUE(save.put_quoted(wpa, "ssid", "Room 7"));
    EXPECT_TRUE(save.put_ini(b, "", "name", "box"));
    EXPECT_TRUE(save.put_ini(a, "net", "ssid", "Room 7 ;east"));
    EXPECT_TRUE(save.put_ini(a, "MPP", "pin_code_on", nullptr));
    EXPECT_TRUE(save.put_quoted(wpa, "psk", "new pass"));
    EXPECT_TRUE(save.put_ini(b, "mpp", "x", "1"));
    EXPECT_TRUE(save.put_ini(a, "wifi", "channel", "36"));
    EXPECT_TRUE(save.put_line(wpa, "update_config", "1"));
    EXPECT_FALSE(save.empty());
    ASSERT_EQ(save.commit(), 0);

    EXPECT_EQ(TempDir::read_file(a), "[mpp]\nsound_volume=45\n[net]\nssid=\"Room 7 ;east\"\n[wifi]\nchannel=36\n");
    EXPECT_EQ(TempDir::read_file(b), "name=box\n[mpp]\nx=1\n");
    EXPECT_EQ(TempDir::read_file(wpa), "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\nssid=\"Room 7\"\n"
                                       "psk=\"new pass\"\n}\nupdate_config=1\n");
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file, and the journal is gone once the files are in place.
    EXPECT_EQ(dir_.names(), (Names{"a.ini", "a.ini.lock", "b.ini", "b.ini.lock", "settings.commit.lock",
                                   "wpa_supplicant.conf", "wpa_supplicant.conf.lock"}));
}

TEST_F(ConfigTransactionTest, ChangesThatEndAsStoredWriteNothing)
{
    const std::string a = dir_.write("a.ini", "[a]\nK = same ; comment\nn=1\n");
    const std::string line = dir_.write("line.conf", "k=v\n");
    const std::string quoted = dir_.write("quoted.conf", "ssid=\"x\"\n");
    const FileState a_before = state_of(a), line_before = state_of(line), quoted_before = state_of(quoted);

    ConfigTransaction save(journal_);
    save.put_ini(a, "a", "k", "same");
    save.put_ini(a, "a", "missing", nullptr);
    save.put_ini(a, "a", "n", "2");
    save.put_ini(a, "a", "n", "1"); // back to the stored text
    save.put_ini(dir_.path("none.ini"), "a", "k", nullptr);
    save.put_line(line, "k", "v");
    save.put_quoted(quoted, "psk", "unused"); // no line has the key
    save.put_quoted(quoted, "ssid", "x");
    ASSERT_EQ(save.commit(), 0);

    expect_untouched(a, a_before);
    expect_untouched(line, line_before);
    expect_untouched(quoted, quoted_before);
    EXPECT_EQ(TempDir::read_file(a), "[a]\nK = same ; comment\nn=1\n");
    // A file to delete from that is not there is neither made nor locked.
    EXPECT_EQ(dir_.names(), (Names{"a.ini", "a.ini.lock", "line.conf", "line.conf.lock", "quoted.conf",
                                   "quoted.conf.lock"}));
}

TEST_F(ConfigTransactionTest, AFailedSaveLeavesEveryFileAsItWas)
{
    const char kSettings[] = "[mpp]\nsound_volume=30\n";
    const char kHostapd[] = "ssid=Room 5\n";
    struct Case {
        const char* name;
        std::function<void(ConfigTransaction&, const std::string& ini, const std::string& conf)> changes;
        Names after;  // the folder's names afterwards
    } cases[] = {
        {"a key=value file that is missing",
         [&](ConfigTransaction& save, const std::string& ini, const std::string&) {
             save.put_ini(ini, "mpp", "sound_volume", "45");
             save.put_line(dir_.path("missing.conf"), "ssid", "x");
         },
         {"a.ini", "a.ini.lock", "b.conf"}},
        {"a file in a folder that is not there",
         [&](ConfigTransaction& save, const std::string& ini, const std::string&) {
             save.put_ini(ini, "mpp", "sound_volume", "45");
             save.put_ini(dir_.path("gone/z.ini"), "s", "k", "v");
         },
         {"a.ini", "a.ini.lock", "b.conf"}},
        {"a control character in a value",
         [&](ConfigTransaction& save, const std::string& ini, const std::string& conf) {
             save.put_ini(ini, "mpp", "sound_volume", "45");
             EXPECT_FALSE(save.put_line(conf, "ssid", "x\nchannel=1"));
         },
         {"a.ini", "b.conf"}},
        {"a control character in a quoted value",
         [&](ConfigTransaction& save, const std::string& ini, const std::string& conf) {
             EXPECT_FALSE(save.put_quoted(conf, "ssid", "x\"\nnetwork={"));
             save.put_ini(ini, "mpp", "sound_volume", "45");
         },
         {"a.ini", "b.conf"}},
        {"a key that would not be found again",
         [&](ConfigTransaction& save, const std::string& ini, const std::string& conf) {
             save.put_line(conf, "ssid", "Room 7");
             EXPECT_FALSE(save.put_ini(ini, "mpp", " volume", "1"));
         },
         {"a.ini", "b.conf"}},
        {"a file name holding a line feed",
         [&](ConfigTransaction& save, const std::string& ini, const std::string&) {
             save.put_ini(ini, "mpp", "sound_volume", "45");
             EXPECT_FALSE(save.put_ini(dir_.path("x\ny.ini"), "s", "k", "v"));
         },
         {"a.ini", "b.conf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        const std::string ini = dir_.write("a.ini", kSettings);
        const std::string conf = dir_.write("b.conf", kHostapd);
        ConfigTransaction save(journal_);
        c.changes(save, ini, conf);
        EXPECT_EQ(save.commit(), -1);
        EXPECT_EQ(TempDir::read_file(ini), kSettings);
        EXPECT_EQ(TempDir::read_file(conf), kHostapd);
        EXPECT_EQ(dir_.names(), c.after);
    }
}

// A disk that fills up while the second file is written aside: the first
// one's temporary file goes too, and neither file changes. A file size limit
// in a child stands for the full disk.
TEST_F(ConfigTransactionTest, AFullDiskForTheSecondFileStoresNothing)
{
    const std::string a = dir_.write("a.ini", "[mpp]\nsound_volume=30\n");
    const std::string b = dir_.write("b.conf", "ssid=Room 5\n");
    ChildRun run = run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
        ConfigTransaction save(journal_);
        save.put_ini(a, "mpp", "sound_volume", "45");
        save.put_line(b, "wpa_passphrase", std::string(2000, 'p').c_str());
        return "commit " + std::to_string(save.commit());
    });
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, "commit -1");
    EXPECT_EQ(TempDir::read_file(a), "[mpp]\nsound_volume=30\n");
    EXPECT_EQ(TempDir::read_file(b), "ssid=Room 5\n");
    EXPECT_EQ(dir_.names(), (Names{"a.ini", "a.ini.lock", "b.conf", "b.conf.lock"}));
}

// In a folder with room for one more file, a save of one file (one
// temporary file) is stored, and a save of two is refused whole. The folder
// is a tmpfs of few inodes in a mount namespace of a child.
TEST_F(ConfigTransactionTest, OneFreeInodeStoresOneFileButNotTwo)
{
    const std::string folder = dir_.path("small");
    std::filesystem::create_directory(folder);
    ChildRun run = run_in_child([&] {
        std::string why;
        if (private_network::unshare_as_root(CLONE_NEWNS, &why) != 0) return "skip: " + why;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64") != 0)
            return std::string("skip: no tmpfs of its own");
        const std::string a = TempDir::write_file(folder + "/a.ini", "[mpp]\nsound_volume=30\n");
        const std::string b = TempDir::write_file(folder + "/b.conf", "ssid=Room 5\n");
        const std::string journal = folder + "/settings.commit";
        for (const std::string& lock : {a + ".lock", b + ".lock", journal + ".lock"})
            TempDir::write_file(lock, "");
        struct statvfs fs;
        for (int filler = 0; statvfs(folder.c_str(), &fs) == 0 && fs.f_favail > 1; ++filler)
            TempDir::write_file(folder + "/filler" + std::to_string(filler), "");
        if (fs.f_favail != 1) return std::string("no inode count");

        std::string report;
        ConfigTransaction both(journal);
        both.put_ini(a, "mpp", "sound_volume", "45");
        both.put_line(b, "ssid", "Room 7");
        const int both_stored = both.commit();
        report += "two files: " + std::to_string(both_stored) + " " + TempDir::read_file(a) + TempDir::read_file(b);
        ConfigTransaction one(journal);
        one.put_ini(a, "mpp", "sound_volume", "45");
        const int one_stored = one.commit();
        report += "one file: " + std::to_string(one_stored) + " " + TempDir::read_file(a);
        statvfs(folder.c_str(), &fs);
        report += "free: " + std::to_string(fs.f_favail);
        return report;
    });
    ASSERT_TRUE(run.ok);
    if (run.output.rfind("skip:", 0) == 0) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.output, "two files: -1 [mpp]\nsound_volume=30\nssid=Room 5\n"
                          "one file: 0 [mpp]\nsound_volume=45\n"
                          "free: 1");
}

// A rename that fails once the journal is written (an I/O error; here a
// file bound on itself, over which nothing can be renamed): the commit is
// made all the same and answers 0, and what it has yet to put in place is
// put in place before anything else writes one of its files. Until then a
// write of one (even of the one already replaced), and any other commit of
// several files (which would write the journal over), is refused, while a
// write of another file goes on; and the temporary file is no leftover. The
// file is bound in a mount namespace of a child.
TEST_F(ConfigTransactionTest, ARenameThatFailsAfterTheJournalIsFinishedBeforeTheFileIsWrittenAgain)
{
    const std::string a = dir_.write("a.ini", "[mpp]\nsound_volume=30\n");
    const std::string b = dir_.write("b.conf", "ssid=Room 5\n");
    const std::string c = dir_.write("c.conf", "channel=36\n");
    ChildRun run = run_with_file_pinned(a, [&] {
        auto temps = [&] {
            std::string names;
            for (const std::string& name : dir_.names())
                if (name.find('~') != std::string::npos) names += name.substr(0, name.find('~')) + "~ ";
            return names;
        };
        std::string report;
        ConfigTransaction both(journal_);
        both.put_ini(a, "mpp", "sound_volume", "45");
        both.put_line(b, "ssid", "Room 7");
        // Each call before the files are read: the operands of one + may be
        // taken in any order.
        const auto files = [&] {
            return TempDir::read_file(a) + TempDir::read_file(b) + "journal " +
                   std::to_string(TempDir::file_exists(journal_)) + ", " + temps() + "\n";
        };
        report += "commit " + std::to_string(both.commit());
        report += ": " + files();

        report += "ini_puts " + std::to_string(ini_puts("mpp", "pin_code_on", "1", a.c_str()));
        ConfigTransaction of_a(journal_);
        of_a.put_ini(a, "mpp", "pin_code_on", "1");
        report += ", commit of a " + std::to_string(of_a.commit());
        ConfigTransaction of_b_c(journal_);
        of_b_c.put_line(b, "channel", "44");
        of_b_c.put_line(c, "channel", "44");
        report += ", of b and c " + std::to_string(of_b_c.commit());
        report += ", AddOrAltConfig b " + std::to_string(AddOrAltConfig(b.c_str(), "hw_mode", "a"));
        report += ", AltConfig a " + std::to_string(AltConfig(a.c_str(), "sound_volume", "50"));
        report += ", AddOrAltConfig c " + std::to_string(AddOrAltConfig(c.c_str(), "hw_mode", "a"));
        report += ", leftovers " + std::to_string(remove_replacement_leftovers(a));
        report += ": " + TempDir::read_file(c) + files();

        umount(a.c_str());
        report += "ini_puts " + std::to_string(ini_puts("mpp", "pin_code_on", "1", a.c_str()));
        report += ": " + files();
        return report;
    });
    ASSERT_TRUE(run.ok);
    if (run.output.rfind("skip:", 0) == 0) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.output, "commit 0: [mpp]\nsound_volume=30\nssid=Room 7\njournal 1, a.ini~ \n"
                          "ini_puts 0, commit of a -1, of b and c -1, AddOrAltConfig b -1, AltConfig a -1, "
                          "AddOrAltConfig c 0, leftovers 0: channel=36\nhw_mode=a\n"
                          "[mpp]\nsound_volume=30\nssid=Room 7\njournal 1, a.ini~ \n"
                          "ini_puts 1: [mpp]\nsound_volume=45\npin_code_on=1\nssid=Room 7\njournal 0, \n");
}

// A writer killed once its files are written aside but before its journal
// (here held back by the journal's lock) has stored nothing: start-up finds
// no journal, removes the temporary files and the files are as they were.
TEST_F(ConfigTransactionTest, KilledBeforeItsJournalStoresNothing)
{
    const std::string a = dir_.write("a.ini", "[mpp]\nsound_volume=30\n");
    const std::string b = dir_.write("b.conf", "ssid=Room 5\n");
    int journal_lock = open((journal_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(journal_lock, 0);
    ASSERT_EQ(flock(journal_lock, LOCK_EX), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ConfigTransaction save(journal_);
        save.put_ini(a, "mpp", "sound_volume", "45");
        save.put_line(b, "ssid", "Room 7");
        save.commit();
        _exit(0);
    }
    auto temporary_files = [&] {
        int count = 0;
        for (const std::string& name : dir_.names()) count += name.find('~') != std::string::npos;
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return temporary_files() == 2; }));
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    close(journal_lock);

    EXPECT_EQ(finish_interrupted_commit(journal_, {a, b, journal_}), 0);
    for (const std::string& file : {a, b, journal_}) EXPECT_EQ(remove_replacement_leftovers(file), 0);
    EXPECT_EQ(TempDir::read_file(a), "[mpp]\nsound_volume=30\n");
    EXPECT_EQ(TempDir::read_file(b), "ssid=Room 5\n");
    EXPECT_EQ(dir_.names(), (Names{"a.ini", "a.ini.lock", "b.conf", "b.conf.lock", "settings.commit.lock"}));
}

// Writers that commit to the same two files at once, as threads of one
// process and as two processes, lose no change and never wait for each
// other for good.
TEST_F(ConfigTransactionTest, WritersAtOnceLoseNoChange)
{
    const std::string ini = dir_.write("a.ini", "[s]\n");
    const std::string conf = dir_.write("b.conf", "ssid=Room 5\n");
    constexpr int kCommits = 40;
    // Each writer its own keys; the files named in a different order each.
    auto writer = [&](const std::string& name, bool ini_first) {
        int failed = 0;
        for (int i = 0; i < kCommits; ++i) {
            const std::string key = name + "_" + std::to_string(i), value = std::to_string(i);
            ConfigTransaction save(journal_);
            if (ini_first) save.put_ini(ini, "s", key.c_str(), value.c_str());
            save.put_line(conf, key.c_str(), value.c_str());
            if (!ini_first) save.put_ini(ini, "s", key.c_str(), value.c_str());
            failed += save.commit() != 0;
        }
        return failed;
    };
    int failed[2] = {-1, -1};
    std::thread first([&] { failed[0] = writer("t0", true); });
    std::thread second([&] { failed[1] = writer("t1", false); });
    first.join();
    second.join();
    EXPECT_EQ(failed[0], 0);
    EXPECT_EQ(failed[1], 0);

    pid_t processes[2];
    for (int p = 0; p < 2; ++p) {
        processes[p] = fork();
        ASSERT_GE(processes[p], 0);
        if (processes[p] == 0) _exit(writer("p" + std::to_string(p), p == 0) == 0 ? 0 : 1);
    }
    for (pid_t process : processes) {
        int status = -1;
        ASSERT_EQ(waitpid(process, &status, 0), process);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a commit failed, status " << status;
    }

    int lost = 0;
    for (const char* name : {"t0", "t1", "p0", "p1"}) {
        for (int i = 0; i < kCommits; ++i) {
            const std::string key = std::string(name) + "_" + std::to_string(i);
            char value[16] = "";
            lost += ini_getl("s", key.c_str(), -1, ini.c_str()) != i;
            lost += ReadConfig(conf.c_str(), key.c_str(), value, sizeof value) != 1 || value != std::to_string(i);
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(dir_.names(), (Names{"a.ini", "a.ini.lock", "b.conf", "b.conf.lock", "settings.commit.lock"}));
}

// A commit and the box's own key=value writer (as the access point and the
// network set-up use it) on the same file at once: each change lands, the
// writer's ones not lost under a commit's read, change and rename.
TEST_F(ConfigTransactionTest, ACommitAndTheKeyValueWriterAtOnceLoseNoChange)
{
    const std::string conf = dir_.write("p2p_supplicant.conf", "device_name=Room 5\n");
    const std::string ini = dir_.write("mpp.ini", "[wifi_ap]\n");
    constexpr int kChanges = 300;
    int failed[2] = {0, 0};
    // Each commit of two files, as a save of the access point's name: its
    // journal keeps it long between reading the file and replacing it.
    std::thread commits([&] {
        for (int i = 0; i < kChanges; ++i) {
            const std::string key = "commit_" + std::to_string(i), value = std::to_string(i);
            ConfigTransaction save(journal_);
            save.put_line(conf, key.c_str(), value.c_str());
            save.put_ini(ini, "wifi_ap", key.c_str(), value.c_str());
            failed[0] += save.commit() != 0;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kChanges; ++i)
            failed[1] += AddOrAltConfig(conf.c_str(), ("writer_" + std::to_string(i)).c_str(),
                                        std::to_string(i).c_str()) != 0;
    });
    commits.join();
    writer.join();
    EXPECT_EQ(failed[0], 0);
    EXPECT_EQ(failed[1], 0);

    int lost = 0;
    for (const char* name : {"commit_", "writer_"}) {
        for (int i = 0; i < kChanges; ++i) {
            char value[16] = "";
            const std::string key = name + std::to_string(i);
            lost += ReadConfig(conf.c_str(), key.c_str(), value, sizeof value) != 1 || value != std::to_string(i);
        }
    }
    EXPECT_EQ(lost, 0);
}

} // namespace
