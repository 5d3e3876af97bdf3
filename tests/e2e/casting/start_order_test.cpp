// Starts that come while the box is still busy with the last one wait, and
// are then served in the order their bytes came: each sender gets the next
// window in the order the senders asked, however long the box was held up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/temp_dir.h"
#include "e2e/casting/cast_peer.h"

using namespace e2e;

namespace {

// The box's end of one sender's connection to the sender port: bytes it
// received in all, and those it has not read yet (-1: no such connection).
struct BoxEnd {
    long long received = -1;
    long long unread = -1;
};

// As ss sees it in the box's network.
BoxEnd box_end(const BoxProcess& box, const std::string& sender_ip)
{
    BoxEnd end;
    ProgramRun run = run_program(box.in_network({"ss", "-tniH", "state", "established", "( sport = :10000 )"}), 30s);
    std::istringstream lines(run.out);
    bool ours = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            std::istringstream fields(line);
            std::string send_queue, local, peer;
            long long unread = -1;
            fields >> unread >> send_queue >> local >> peer;
            ours = peer.rfind(sender_ip + ":", 0) == 0;
            if (ours) end.unread = unread;
            continue;
        }
        const size_t at = line.find("bytes_received:");
        if (ours && at != std::string::npos) end.received = atoll(line.c_str() + at + 15);
    }
    if (end.unread >= 0 && end.received < 0) end.received = 0; // nothing received yet
    return end;
}

// Holds the writers' lock of the virtual screen. The box's next picture
// waits for it and keeps the display device meanwhile, so that every display
// change the box makes waits too, as behind a display slow to take a commit.
class ScreenHold {
public:
    explicit ScreenHold(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) release();
    }
    ~ScreenHold() { release(); }
    ScreenHold(const ScreenHold&) = delete;
    ScreenHold& operator=(const ScreenHold&) = delete;

    bool held() const { return fd_ >= 0; }
    void release()
    {
        if (fd_ < 0) return;
        close(fd_); // the lock goes with the descriptor
        fd_ = -1;
    }
    // Whether a writer waits for the lock (a blocked lock in /proc/locks on
    // the file's inode).
    bool waited_for() const
    {
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
    }

private:
    int fd_;
};

// A test sender on an address of its own whose steps the test writes as it
// goes, through a FIFO as its standard input. It sends no heartbeat until a
// step asks for them, so that the box gets from it only what the test sends.
class LineSender {
public:
    LineSender(const BoxProcess& box, const TempDir& dir, const std::string& name, const std::string& ip,
               const Clip& clip)
        : name_(name), ip_(ip)
    {
        const std::string fifo = dir.path(name + ".steps");
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        // Read and write: the open does not wait for the reader.
        fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        program_ = std::make_unique<Program>(sender_command(box, {"--bind", ip, "--name", name, "--cap", "3,1,7",
                                                                  "--heartbeat", "0", "--fps", std::to_string(kFps),
                                                                  "--video", clip.file}),
                                             fifo);
    }
    ~LineSender()
    {
        program_.reset();
        if (fd_ >= 0) close(fd_);
    }
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    const std::string& name() const { return name_; }
    const std::string& ip() const { return ip_; }
    bool running() const { return program_ && program_->running(); }
    std::string out() const { return program_ ? program_->out() + program_->err() : std::string(); }
    // Killed: its connection closes, as when a laptop goes away.
    void leave() { program_.reset(); }
    // Lines of steps, each ended by a newline.
    bool steps(const std::string& lines) const
    {
        return fd_ >= 0 && write(fd_, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    }
    // The box answered its greeting and capability.
    bool answered() const
    {
        const std::string text = out();
        return text.find("recv 0000000c99") != std::string::npos && text.find("recv 0000001098") != std::string::npos;
    }

private:
    std::string name_, ip_;
    int fd_ = -1;
    std::unique_ptr<Program> program_;
};

// A start frame of one heartbeat and the video start: six bytes, which the
// box's end of the connection holds unread while the box is held up.
const std::string kStartFrame = "raw:00000002 6613";
constexpr long long kStartFrameBytes = 6;
constexpr long long kHeartbeatBytes = 5;

class StartOrder : public ::testing::Test {
protected:
    static constexpr int kAskersAtMost = 4;

    // A clip each for the first sender and the askers, made at once for
    // every case. The first sender's is H.265: alone on the screen, it is
    // told the largest encoder size once its start is done.
    static void SetUpTestSuite()
    {
        if (!have_ffmpeg()) return;
        clip_dir_ = new TempDir;
        const uint32_t colours[kAskersAtMost + 1][2] = {
            {0xe02020, 0x2020e0}, {0x20e020, 0xe0e020}, {0x2020e0, 0xe020e0}, {0xe0e020, 0x20e0e0}, {0xe020e0, 0x20e020}};
        std::vector<std::thread> makers;
        for (int i = 0; i <= kAskersAtMost; ++i)
            makers.emplace_back([i, &colours] {
                const char* codec = i == 0 ? "hevc" : "h264";
                if (!make_clip(clip_dir_->path("clip" + std::to_string(i) + "." + codec), codec, colours[i][0],
                               colours[i][1], clips_[i]))
                    clips_[i] = Clip{};
            });
        for (std::thread& t : makers) t.join();
    }
    static void TearDownTestSuite()
    {
        delete clip_dir_;
        clip_dir_ = nullptr;
    }

    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        if (!installed("ss")) GTEST_SKIP() << "ss is not installed";
        root_ = std::make_unique<TestRoot>();
        box_ = std::make_unique<BoxProcess>(*root_);
    }

    // The first sender casts its clip; `askers` more are connected and
    // answered, each with a clip of its own, silent until the test asks.
    void CastFirstAndConnect(int askers)
    {
        ASSERT_LE(askers, kAskersAtMost);
        for (int i = 0; i <= askers; ++i) ASSERT_FALSE(clips_[i].file.empty()) << "clip " << i << " not made";
        ASSERT_TRUE(wait_listening(*box_)) << box_->output();
        const auto asked = std::chrono::steady_clock::now();
        first_ = std::make_unique<Sender>(*box_, "first", clips_[0]);
        ASSERT_TRUE(wait_until([&] { return !first_->last_reset().empty(); }, 60s)) << first_->out() << box_->output();
        // The box keeps the next start waiting as long as the last one took,
        // here at most from the connection to the size told: past twice that
        // after it, a start runs as it comes.
        const auto told = std::chrono::steady_clock::now();
        std::string seen;
        ASSERT_TRUE(windows_show(*root_, {&clips_[0]}, &seen)) << seen << "\n" << first_->out() << box_->output();
        std::this_thread::sleep_until(told + 2 * (told - asked));

        for (int i = 1; i <= askers; ++i)
            askers_.push_back(std::make_unique<LineSender>(*box_, dir_, "asker-" + std::to_string(i),
                                                           "127.0.0." + std::to_string(i + 1), clips_[i]));
        for (const auto& s : askers_)
            ASSERT_TRUE(wait_until([&] { return s->answered() || !s->running(); }, 60s) && s->running())
                << s->name() << ": " << s->out() << box_->output();
        // A heartbeat each, answered: none is silent for long while the box
        // is held up, and nothing of theirs is left on its way.
        for (const auto& s : askers_) ASSERT_TRUE(s->steps("heartbeat\n"));
        for (const auto& s : askers_)
            ASSERT_TRUE(wait_until([&] { return s->out().find("recv 0000000166") != std::string::npos; }, 60s))
                << s->name() << ": " << s->out();
    }

    // Holds the box at its display (the first sender's next picture waits
    // for the screen), then has every asker start, in turn, each once the
    // one before has reached the box; after its start an asker sends
    // heartbeats and its clip. The first asker's start holds the box's loop,
    // and the later ones wait unread, together. `held` runs before the
    // display is let go.
    void AskWhileHeld(const std::function<void()>& held = {})
    {
        ScreenHold hold(root_->path("/tmp/vdrm/screen"));
        ASSERT_TRUE(hold.held());
        ASSERT_TRUE(wait_until([&] { return hold.waited_for(); }, 60s)) << box_->output();
        for (const auto& s : askers_) {
            const BoxEnd before = box_end(*box_, s->ip());
            ASSERT_GE(before.received, 0) << s->name() << " has no connection";
            ASSERT_TRUE(s->steps(kStartFrame + "\nbeat:2\nvideo\n"));
            BoxEnd now;
            ASSERT_TRUE(wait_until(
                [&] {
                    now = box_end(*box_, s->ip());
                    return now.received - before.received >= kStartFrameBytes;
                },
                60s))
                << s->name() << ": " << now.received - before.received << " bytes of its start came";
        }
        // Unread: the start, and the heartbeats sent after it.
        for (size_t i = 1; i < askers_.size(); ++i) {
            const long long unread = box_end(*box_, askers_[i]->ip()).unread;
            ASSERT_TRUE(unread >= kStartFrameBytes && (unread - kStartFrameBytes) % kHeartbeatBytes == 0)
                << askers_[i]->name() << "'s start was not waiting in the box: " << unread << " bytes unread";
        }
        if (held) held();
    }

    // Window i shows the clip of `order[i]` (0: the first sender, i: asker
    // i); the message names what each window shows.
    void ExpectWindows(const std::vector<int>& order)
    {
        std::vector<const Clip*> clips;
        std::string asked;
        for (int i : order) {
            clips.push_back(&clips_[i]);
            asked += name_of(i) + " ";
        }
        std::string seen;
        if (windows_show(*root_, clips, &seen)) return;
        std::string shown;
        VirtualScreen screen;
        if (read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen) == 0) {
            const int total = static_cast<int>(order.size());
            for (int w = 0; w < total; ++w) {
                shown += "window " + std::to_string(w) + ":";
                for (size_t c = 0; c <= askers_.size(); ++c)
                    if (window_shows(screen, total, w, clips_[c], nullptr)) shown += " " + name_of(static_cast<int>(c));
                shown += "; ";
            }
        }
        ADD_FAILURE() << "asked in the order " << asked << "; shown " << shown << "\n" << seen << "\n"
                      << box_->output();
    }

    std::string name_of(int i) const { return i == 0 ? "first" : askers_[i - 1]->name(); }

    TempDir dir_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<BoxProcess> box_;
    static inline TempDir* clip_dir_ = nullptr;
    static inline Clip clips_[kAskersAtMost + 1];
    std::unique_ptr<Sender> first_;
    std::vector<std::unique_ptr<LineSender>> askers_;
};

// Four senders start one after the other while the box is held up: the
// second, third and fourth wait for the box together, and get the next
// windows in the order they asked.
TEST_F(StartOrder, StartsHeldTogetherGetWindowsInTheOrderTheyCame)
{
    ASSERT_NO_FATAL_FAILURE(CastFirstAndConnect(4));
    ASSERT_NO_FATAL_FAILURE(AskWhileHeld());
    ExpectWindows({0, 1, 2, 3, 4});
    for (const auto& s : askers_) EXPECT_TRUE(s->running()) << s->name() << ": " << s->out();
}

// A suite of its own: each stays well inside the test runner's limit on a
// loaded machine.
class HeldSenderLeaving : public StartOrder {};

// A sender that leaves while its start waits gives up its place: the ones
// that asked after it still come, in order.
TEST_F(HeldSenderLeaving, GivesUpItsPlaceToTheOnesAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(CastFirstAndConnect(4));
    ASSERT_NO_FATAL_FAILURE(AskWhileHeld([&] { askers_[1]->leave(); }));
    ExpectWindows({0, 1, 3, 4});
    for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(askers_[i]->running()) << askers_[i]->name() << ": " << askers_[i]->out();
}

} // namespace
