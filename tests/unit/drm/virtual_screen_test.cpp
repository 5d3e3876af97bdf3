#include "drm/virtual_screen.h"

#include <drm_fourcc.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "drm/virtual_kms.h"

namespace {

constexpr size_t kHeaderBytes = 32; // magic, then six 32-bit words

std::vector<uint8_t> flat_picture(uint32_t w, uint32_t h, uint32_t xrgb)
{
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], &xrgb, 4);
    return pixels;
}

// The header's sequence and the file's length, as another process sees them.
struct FileState {
    bool readable = false;
    uint32_t sequence = 0;
    off_t size = 0;
};

FileState file_state(const std::string& path)
{
    FileState state;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state;
    struct stat st;
    uint8_t header[kHeaderBytes];
    if (fstat(fd, &st) == 0) state.size = st.st_size;
    state.readable = pread(fd, header, sizeof(header), 0) == ssize_t(sizeof(header)) &&
                     std::memcmp(header, "VSCREEN1", 8) == 0;
    if (state.readable) std::memcpy(&state.sequence, header + 8, 4);
    close(fd);
    return state;
}

class ScreenFile : public ::testing::Test {
protected:
    void SetUp() override { setenv("BOX_ROOT", root_.c_str(), 1); }
    void TearDown() override { unsetenv("BOX_ROOT"); }

    TempDir scratch_;
    std::string root_ = scratch_.path();
    std::string path_ = root_ + "/tmp/vdrm/screen";
};

} // namespace

// Readers may look at the file at any moment: while devices come and go and
// several writers take turns, it is never shorter than its header, and its
// sequence never goes back.
TEST_F(ScreenFile, KeptAcrossDeviceOpensWithTheSequenceOnlyRising)
{
    ASSERT_EQ(virtual_screen_path(), path_);
    // Watches the file as another process would, until the end of the test.
    struct Watcher {
        std::string path;
        std::atomic<bool> stop{false}, created{false};
        std::atomic<int> short_reads{0}, backwards{0};
        std::thread thread{[this] {
            uint32_t last = 0;
            while (!stop) {
                FileState s = file_state(path);
                if (!created) {
                    created = s.size > 0;
                    continue;
                }
                if (!s.readable || s.size < off_t(kHeaderBytes)) ++short_reads;
                if (s.readable && s.sequence < last) ++backwards;
                if (s.readable) last = s.sequence;
            }
        }};
        ~Watcher()
        {
            stop = true;
            thread.join();
        }
    } watcher{path_};

    std::vector<uint8_t> red = flat_picture(64, 32, 0xff0000);
    uint32_t before;
    {
        VirtualScreenFile first;
        ASSERT_EQ(first.open(path_), 0);
        ASSERT_EQ(first.publish(red.data(), 64, 32, 64 * 4), 0);
        VirtualScreen s;
        ASSERT_EQ(read_virtual_screen(path_, s), 0);
        EXPECT_EQ(s.width, 64u);
        EXPECT_EQ(s.sequence % 2, 0u);
        before = s.sequence;
    }

    for (int round = 0; round < 20; ++round) {
        // A device opens: the last picture is still there, unchanged.
        std::unique_ptr<KmsDevice> device = VirtualKms::open();
        ASSERT_TRUE(device);
        VirtualScreen s;
        ASSERT_EQ(read_virtual_screen(path_, s), 0) << round;
        EXPECT_EQ(s.sequence, before) << round;
        ASSERT_EQ(s.width, 64u) << round;
        EXPECT_EQ(s.rgb(10, 10), 0xff0000u) << round;

        // The device and a second writer both publish; each follows the other.
        VirtualKms::from_fd(device->fd())->compose_now(); // no mode: the output is off
        ASSERT_EQ(read_virtual_screen(path_, s), 0);
        EXPECT_EQ(s.width, 0u);
        EXPECT_GT(s.sequence, before);
        VirtualScreenFile other;
        ASSERT_EQ(other.open(path_), 0);
        ASSERT_EQ(other.publish(red.data(), 64, 32, 64 * 4), 0);
        VirtualScreen again;
        ASSERT_EQ(read_virtual_screen(path_, again), 0);
        EXPECT_GT(again.sequence, s.sequence);
        before = again.sequence;
    }
    EXPECT_TRUE(watcher.created);
    EXPECT_EQ(watcher.short_reads, 0);
    EXPECT_EQ(watcher.backwards, 0);
}

TEST_F(ScreenFile, SomethingElseUnderTheNameBecomesAnEmptyScreen)
{
    std::filesystem::create_directories(root_ + "/tmp/vdrm");
    std::ofstream(path_) << "not a screen";
    VirtualScreenFile file;
    ASSERT_EQ(file.open(path_), 0);
    VirtualScreen s;
    ASSERT_EQ(read_virtual_screen(path_, s), 0);
    EXPECT_EQ(s.width, 0u);
    EXPECT_EQ(s.height, 0u);
    EXPECT_GE(file_state(path_).size, off_t(kHeaderBytes));
}

// A bigger picture needs a longer file; when the file cannot grow (here a
// file size limit, as a full disk would do), the last picture stays whole
// and readable, and the next publish that fits goes on from its sequence.
TEST_F(ScreenFile, FailedGrowthKeepsTheLastWholePicture)
{
    std::vector<uint8_t> red = flat_picture(64, 32, 0xff0000), blue = flat_picture(128, 64, 0x0000ff);
    VirtualScreenFile file;
    ASSERT_EQ(file.open(path_), 0);
    ASSERT_EQ(file.publish(red.data(), 64, 32, 64 * 4), 0);
    VirtualScreen first;
    ASSERT_EQ(read_virtual_screen(path_, first), 0);
    off_t size = file_state(path_).size;

    // Another writer, in a process limited to the file's present size.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{rlim_t(size), rlim_t(size)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        VirtualScreenFile limited;
        if (limited.open(path_) != 0) _exit(3);
        _exit(limited.publish(blue.data(), 128, 64, 128 * 4) == -1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    VirtualScreen kept;
    ASSERT_EQ(read_virtual_screen(path_, kept), 0);
    EXPECT_EQ(kept.sequence, first.sequence);
    EXPECT_EQ(kept.width, 64u);
    EXPECT_EQ(kept.height, 32u);
    EXPECT_EQ(kept.pixels, first.pixels);

    ASSERT_EQ(file.publish(blue.data(), 128, 64, 128 * 4), 0);
    VirtualScreen grown;
    ASSERT_EQ(read_virtual_screen(path_, grown), 0);
    EXPECT_EQ(grown.sequence, first.sequence + 2);
    EXPECT_EQ(grown.width, 128u);
    EXPECT_EQ(grown.rgb(127, 63), 0x0000ffu);
}
