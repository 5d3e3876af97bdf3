// A commit of several files cut short between its renames, finished at the
// next start from its journal; and nothing done on the word of a journal
// that is not one of the box's own commits.
#include "config/commit_journal.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "config/config_file.h"
#include "config/replacement_leftovers.h"

namespace {

using Names = std::vector<std::string>;

// Old texts sit in the targets after SetUp and new texts in the temporary files. Reading a target
// shows which side of its rename it is on.
const char kOldMpp[] = "[mpp]\nsound_volume=30\nssid=Room 5\n";
const char kNewMpp[] = "[mpp]\nsound_volume=45\nssid=Room 7\n";
const char kOldHostapd[] = "ssid=Room 5\nchannel=6\n";
const char kNewHostapd[] = "ssid=Room 7\nchannel=6\n";

class CommitJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        dir_.write("mpp.ini", kOldMpp);
        dir_.write("hostapd.conf", kOldHostapd);
    }
    // The temporary files of a commit, as the commit wrote them aside.
    void temps()
    {
        // Temporary names are the target's name, '~' and two numbers. The journals below name
        // these exact files.
        dir_.write("mpp.ini~4242.7", kNewMpp);
        dir_.write("hostapd.conf~4242.8", kNewHostapd);
    }
    // A journal naming those two renames.
    std::string both() const
    {
        // Journal format: one line per rename, with the temporary path, a tab and the target path,
        // then "end N", where N is the number of rename lines.
        return mpp_ + "~4242.7\t" + mpp_ + "\n" + hostapd_ + "~4242.8\t" + hostapd_ + "\nend 2\n";
    }
    // A refused journal is still removed, while both targets keep their old text.
    void expect_old_files_and_no_journal()
    {
        EXPECT_EQ(dir_.read("mpp.ini"), kOldMpp);
        EXPECT_EQ(dir_.read("hostapd.conf"), kOldHostapd);
        EXPECT_FALSE(TempDir::file_exists(journal_));
    }

    // `dir_` is declared before the path members because members are built in declaration order,
    // and those members call `dir_.path`.
    TempDir dir_;
    std::string mpp_ = dir_.path("mpp.ini");
    std::string hostapd_ = dir_.path("hostapd.conf");
    std::string journal_ = dir_.path("settings.commit");
    // The targets `finish_interrupted_commit` may replace. The journal itself is listed too.
    std::vector<std::string> allowed_{mpp_, hostapd_, journal_};
};

TEST_F(CommitJournal, ACommitCutShortAfterItsJournalIsFinished)
{
    temps();
    dir_.write("settings.commit", both());
    ASSERT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
    EXPECT_EQ(dir_.read("mpp.ini"), kNewMpp);
    EXPECT_EQ(dir_.read("hostapd.conf"), kNewHostapd);
    // Only the two targets remain, so every temporary file and the journal are gone.
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini"}));

    // Cut after its first rename: the file already in place stays, the
    // other one follows.
    dir_.write("hostapd.conf", kOldHostapd);
    // mpp.ini already holds its new text and its temporary file is gone. The journal still lists
    // both renames, and the missing temporary file does not stop the second one.
    dir_.write("hostapd.conf~4242.8", kNewHostapd);
    dir_.write("settings.commit", both());
    ASSERT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
    EXPECT_EQ(dir_.read("mpp.ini"), kNewMpp);
    EXPECT_EQ(dir_.read("hostapd.conf"), kNewHostapd);
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini"}));

    // No journal: nothing to do.
    EXPECT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
    // With no journal, the call returns 0 and the folder is unchanged.
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini"}));
}

TEST_F(CommitJournal, WhatACommitNotesIsWhatTheStartFinishes)
{
    FileReplacement mpp(mpp_.c_str()), hostapd(hostapd_.c_str());
    ASSERT_EQ(mpp.write_aside(-1, kNewMpp), 0);
    ASSERT_EQ(hostapd.write_aside(-1, kNewHostapd), 0);
    // Killed here: nothing removes the temporary files.
    mpp.keep_aside();
    hostapd.keep_aside();
    // `write_commit_journal` takes (temporary, target) pairs and writes the format that `both()`
    // builds by hand.
    ASSERT_EQ(write_commit_journal(journal_, {{mpp.temp_path(), mpp_}, {hostapd.temp_path(), hostapd_}}), 0);
    EXPECT_EQ(dir_.read("settings.commit"),
              mpp.temp_path() + "\t" + mpp_ + "\n" + hostapd.temp_path() + "\t" + hostapd_ + "\nend 2\n");

    // The journal the commit just wrote passes the same checks that refuse the cases below.
    ASSERT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
    EXPECT_EQ(dir_.read("mpp.ini"), kNewMpp);
    EXPECT_EQ(dir_.read("hostapd.conf"), kNewHostapd);
    EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini"}));
}

TEST_F(CommitJournal, RenamesTheBoxWouldNotMakeAreIgnored)
{
    TempDir elsewhere;
    // This file has a proper temporary name but sits in another folder.
    const std::string outside = elsewhere.write("mpp.ini~4242.7", kNewMpp);
    struct Case {
        const char* name;
        std::string journal;
        std::vector<std::string> allowed;
    } cases[] = {
        {"a target not listed", both(), {journal_}},
        {"a temporary file of another folder", outside + "\t" + mpp_ + "\nend 1\n", allowed_},
        {"another file's temporary file", hostapd_ + "~4242.8\t" + mpp_ + "\nend 1\n", allowed_},
        {"a file not of a temporary file's name", dir_.path("mpp.ini.new") + "\t" + mpp_ + "\nend 1\n", allowed_},
        {"a temporary file up and down the path", dir_.path("sub/../mpp.ini~4242.7") + "\t" + mpp_ + "\nend 1\n",
         allowed_},
        {"names without their folder", "mpp.ini~4242.7\tmpp.ini\nend 1\n", {"mpp.ini"}},
    };
    // Each case is refused whole: the log names the journal, the targets stay old, and the journal
    // goes. The temporary files, the decoy `mpp.ini.new` and the outside file are left alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temps();
        dir_.write("mpp.ini.new", kNewMpp);
        dir_.write("settings.commit", c.journal);
        // Capturing every line at DEBUG makes sure the "ignored in" message is caught.
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        EXPECT_EQ(finish_interrupted_commit(journal_, c.allowed), 0);
        EXPECT_TRUE(log.contains("ignored in " + journal_));
        expect_old_files_and_no_journal();
        EXPECT_EQ(dir_.read("mpp.ini~4242.7"), kNewMpp);
        EXPECT_EQ(TempDir::read_file(outside), kNewMpp);
    }

    // A link in the temporary file's place is no temporary file.
    std::filesystem::remove(dir_.path("mpp.ini~4242.7"));
    // The link has the right temporary name but points outside the folder. After refusal, the link
    // itself is still there.
    std::filesystem::create_symlink(outside, dir_.path("mpp.ini~4242.7"));
    dir_.write("settings.commit", mpp_ + "~4242.7\t" + mpp_ + "\nend 1\n");
    EXPECT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
    expect_old_files_and_no_journal();
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.path("mpp.ini~4242.7")));
}

TEST_F(CommitJournal, AJournalNotWrittenWholeStoresNothing)
{
    const std::string pair = mpp_ + "~4242.7\t" + mpp_ + "\n" + hostapd_ + "~4242.8\t" + hostapd_ + "\n";
    // Each journal here is refused: empty, no end line, a wrong count, an end line without line
    // feed, two end lines, a third field, a space instead of a tab, or an empty temporary path.
    const std::string journals[] = {
        "",
        pair,
        pair + "end 3\n",
        pair + "end 2",
        pair + "end 2\nend 2\n",
        mpp_ + "~4242.7\t" + mpp_ + "\t" + mpp_ + "\nend 1\n",
        mpp_ + "~4242.7 " + mpp_ + "\nend 1\n",
        "\t" + mpp_ + "\nend 1\n",
    };
    for (const std::string& journal : journals) {
        SCOPED_TRACE(journal);
        temps();
        dir_.write("settings.commit", journal);
        EXPECT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
        expect_old_files_and_no_journal();
        // What start-up does next: the temporary files go as leftovers.
        for (const std::string& file : allowed_) EXPECT_EQ(remove_replacement_leftovers(file), 0);
        EXPECT_EQ(dir_.names(), (Names{"hostapd.conf", "mpp.ini"}));
    }
}

TEST_F(CommitJournal, AJournalInUseByAnotherProcessIsLeftToIt)
{
    temps();
    dir_.write("settings.commit", both());
    // The lock is the journal path plus ".lock". flock locks belong to open file descriptions, so
    // this lock also blocks a second open made inside the same process.
    int lock = open((journal_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // The call returns 0 instead of waiting for the lock, and leaves both the files and the
    // journal as they were.
    EXPECT_EQ(finish_interrupted_commit(journal_, allowed_), 0);
    EXPECT_EQ(dir_.read("mpp.ini"), kOldMpp);
    EXPECT_EQ(dir_.read("settings.commit"), both());
    // Closing the descriptor releases the lock.
    close(lock);
}

} // namespace
