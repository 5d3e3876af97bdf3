// The hotplug dispatcher on a table of event texts: the display, the
// dongle's pairing state, the player's socket and the input-capture channel
// show what each event did; events during an update or a factory reset do
// nothing. Then the watchers themselves, fed through the root's run/uevent.
#include "hotplug/uevent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log_capture.h"
#include "fake_dongle.h"
#include "hotplug/hotplug_threads.h"
#include "hotplug/uevent_source.h"
#include "services/service_hooks.h"
#include "unit/rkdrm/display_fixture.h"

using namespace std::chrono_literals;

namespace {

// Only card0's path makes the HDMI handler act: the first test's step with card1 changes neither
// the output size nor the remembered state.
const char* const kCardChange = "change@/devices/platform/display-subsystem/drm/card0";
// The add and remove texts share one device path and differ only in the action before the '@', so
// a test can pair them.
const char* const kDongleAdd = "add@/devices/platform/usb/usb1/1-1/1-1:1.0/0003:15A2:BD82.0001/hidraw/hidraw2";
const char* const kDongleRemove = "remove@/devices/platform/usb/usb1/1-1/1-1:1.0/0003:15A2:BD82.0001/hidraw/hidraw2";

// The dispatcher gets a writable copy, so a parse that alters its buffer cannot change the
// constants or table texts that later steps reuse.
void dispatch(UEVENT_TYPE type, const std::string& text)
{
    std::string copy = text; // parse_uevent takes the received buffer
    parse_uevent(type, copy.data());
}

// Builds on DisplayFixture for the root directory, the context, the display and the fake monitor.
// Its hooks record what the on-screen display is asked to draw, so tests can see what an event
// did.
class Uevents : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        // Reports the UI as ready. The pairing watcher test replaces this hook so that it can hold
        // the UI back for a while.
        service_hooks().ui_inited = [] { return true; };
        // Runs on whichever thread dispatches, including a watcher thread, so each text is
        // appended under the lock.
        display_hooks().osd_draw_info = [this](const char* text) {
            std::lock_guard<std::mutex> guard(infos_lock_);
            infos_.push_back(text);
        };
        // Counted without a lock; tests check it only after dispatching from their own thread.
        display_hooks().osd_draw_home = [this] { ++home_redraws_; };
    }
    void TearDown() override
    {
        // Resets every hook, so no lambda that captures this fixture or a test's locals outlives
        // them.
        service_hooks() = ServiceHooks{};
        DisplayFixture::TearDown();
    }

    // A display set up while the monitor is unplugged, as start-up left it.
    Display& display_without_monitor()
    {
        // The monitor must read as disconnected before make_display, so the first test finds the
        // output at 1920x1080 with nothing remembered.
        monitor("disconnected", "");
        Display& display = make_display();
        // Stores the display in the context the dispatcher is handed; HDMI events work on the
        // display found there.
        ctx_->display.store(display_);
        return display;
    }
    std::pair<int, int> output_size() const
    {
        int w = 0, h = 0;
        display_->get_output_res(w, h);
        return {w, h};
    }

    // The fake dongle's terminal as /dev/hidraw2 of the root.
    void plug_dongle(const FakeDongle& dongle)
    {
        // Runs once per table step, and create_symlink fails on an existing path, so the previous
        // step's link is removed first.
        plug_dongle_settings();
        std::filesystem::remove(root_ + "/dev/hidraw2");
        std::filesystem::create_symlink(dongle.device_path(), root_ + "/dev/hidraw2");
    }
    // The access point a dongle is given, and the root's dev folder.
    void plug_dongle_settings()
    {
        std::filesystem::create_directories(root_ + "/dev");
        std::filesystem::create_directories(root_ + "/params/conf/etc");
        // The ofstream is a temporary, so it closes at the end of the statement and the file is
        // complete before any dispatch reads it.
        std::ofstream(root_ + "/params/conf/etc/hostapd.conf") << "ssid=Box\nchannel=36\nwpa_passphrase=12345678\n";
    }

    std::vector<std::string> infos() const
    {
        // Returns a copy taken under the lock, so a watcher thread may keep drawing while the
        // caller compares.
        std::lock_guard<std::mutex> guard(infos_lock_);
        return infos_;
    }

    mutable std::mutex infos_lock_; // drawn from a watcher's thread too
    std::vector<std::string> infos_;
    int home_redraws_ = 0;
};

// Start-up gates all HDMI handling. After start-up, only a change to card0 heard as UEVENT_HDMI
// acts, and it acts only when the status differs from the remembered one.
TEST_F(Uevents, MonitorPluggedAfterStartUpTakesItsPreferredMode)
{
    display_without_monitor();
    ASSERT_EQ(output_size(), std::make_pair(1920, 1080));
    EXPECT_EQ(display_->mHdmiPreStatus.load(), 0);
    // The preferred mode is listed first and is not the largest one, so a 1280x720 result shows
    // the preferred mode was chosen.
    monitor("connected", "1280x720 60 preferred\n1920x1080 60\n");

    // Before start-up is done: nothing, not even the remembered state.
    dispatch(UEVENT_HDMI, kCardChange);
    EXPECT_EQ(display_->mHdmiPreStatus.load(), 0);
    EXPECT_EQ(output_size(), std::make_pair(1920, 1080));

    // From here on, events are no longer ignored for start-up.
    ctx_->startup_done = 1;
    // When modes is null, only the status file is rewritten and the previous mode list stays. For
    // example, "still plugged in" offers 1024x768 as preferred, yet the size stays 1280x720
    // because the remembered state is already 1. A fresh mode is taken only after "pulled out"
    // resets the state to 0.
    struct Step {
        const char* what;
        UEVENT_TYPE type;
        std::string text;
        const char* status;
        const char* modes;
        std::pair<int, int> size;
        int remembered;
    } steps[] = {
        {"another card", UEVENT_HDMI, "change@/devices/platform/display-subsystem/drm/card1", "connected", nullptr,
         {1920, 1080}, 0},
        {"heard by another watcher", UEVENT_DONGLE, kCardChange, "connected", nullptr, {1920, 1080}, 0},
        {"plugged in: the preferred mode", UEVENT_HDMI, kCardChange, "connected", nullptr, {1280, 720}, 1},
        {"still plugged in: no new mode", UEVENT_HDMI, kCardChange, "connected", "1024x768 60 preferred\n",
         {1280, 720}, 1},
        {"pulled out", UEVENT_HDMI, kCardChange, "disconnected", "", {1280, 720}, 0},
        {"another monitor", UEVENT_HDMI, std::string(kCardChange) + "\0ACTION=change\0", "connected",
         "1024x768 60 preferred\n", {1024, 768}, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // A null mode list means only the status line changes.
        if (s.modes)
            monitor(s.status, s.modes);
        else
            std::ofstream(root_ + "/sys/class/drm/card0-HDMI-A-1/status") << s.status << "\n";
        // The sixth step's text carries the embedded "\0ACTION=change\0" part, and it still counts
        // as a card0 change.
        dispatch(s.type, s.text);
        EXPECT_EQ(output_size(), s.size);
        EXPECT_EQ(display_->mHdmiPreStatus.load(), s.remembered);
    }
    // The last mode reached the screen as well as the output.
    EXPECT_EQ(screen().width, 1024u);
}

TEST_F(Uevents, DonglePairedWhenPluggedInAndForgottenWhenPulledOut)
{
    // state_before and state_after are the pairing state around the dispatch, with -1 for unpaired
    // and 0 for paired. For example, the first row goes from -1 to 0, sends two messages and draws
    // "Pairing finished.". With media_num 1 the pairing is quiet, and a removal with no source
    // shown redraws home once. The last row shows that the action is read from the prefix, not
    // from "add" anywhere in the path.
    struct Step {
        const char* what;
        std::string text;
        int media_num;
        int state_before, state_after;
        size_t messages; // the dongle got
        std::vector<std::string> infos;
        int home_redraws;
    } steps[] = {
        {"plugged in: paired", kDongleAdd, 0, -1, 0, 2, {"Pairing finished."}, 0},
        {"a second one while the first is in", kDongleAdd, 0, 0, 0, 0, {}, 0},
        {"pulled out while a source is shown", kDongleRemove, 1, 0, -1, 0, {}, 0},
        {"plugged in while a source is shown: paired quietly", kDongleAdd, 1, -1, 0, 2, {}, 0},
        {"pulled out: the home text comes back", kDongleRemove, 0, 0, -1, 0, {}, 1},
        {"pulled out again: nothing", kDongleRemove, 0, -1, -1, 0, {}, 0},
        {"not a dongle's device", "add@/devices/usb1/1-1/0003:046D:C52B.0003/hidraw/hidraw2", 0, -1, -1, 0, {}, 0},
        {"a dongle's input device", "add@/devices/usb1/1-1/0003:15A2:BD82.0001/input/input7", 0, -1, -1, 0, {}, 0},
        {"a removal whose path holds \"add\"",
         "remove@/devices/platform/fdadd000.usb/usb1/1-1/0003:2207:BD99.0001/hidraw/hidraw2", 0, 0, -1, 0, {}, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // A fresh dongle per step makes received() count only that step's messages. These two
        // replies are the ones the pairing watcher test ends paired with.
        FakeDongle dongle({dongle_reply(0x11), dongle_reply(0x13)}, FakeDongle::kTerminal);
        ASSERT_TRUE(dongle.ok());
        plug_dongle(dongle);
        // Each row sets its own starting state, so rows do not depend on one another.
        ctx_->pairing_state = s.state_before;
        ctx_->media_num = s.media_num;
        {
            // Cleared under the same lock the hook appends under.
            std::lock_guard<std::mutex> guard(infos_lock_);
            infos_.clear();
        }
        home_redraws_ = 0;
        dispatch(UEVENT_DONGLE, s.text);
        EXPECT_EQ(ctx_->pairing_state.load(), s.state_after);
        EXPECT_EQ(dongle.received().size(), s.messages);
        EXPECT_EQ(infos(), s.infos);
        EXPECT_EQ(home_redraws_, s.home_redraws);
    }
}

// Two messages are exchanged as in a successful pairing, but with this second reply the state
// stays -1 and nothing is drawn.
TEST_F(Uevents, DongleThatRefusesOrIsGoneLeavesThePairingOpen)
{
    FakeDongle refusing({dongle_reply(0x11), dongle_reply(0x11)}, FakeDongle::kTerminal);
    ASSERT_TRUE(refusing.ok());
    plug_dongle(refusing);
    dispatch(UEVENT_DONGLE, kDongleAdd);
    EXPECT_EQ(ctx_->pairing_state.load(), -1);
    EXPECT_EQ(refusing.received().size(), 2u);
    EXPECT_TRUE(infos().empty());

    // The device node went before the event was read.
    std::filesystem::remove(root_ + "/dev/hidraw2");
    // A missing device node leaves the state at -1 rather than failing the dispatch.
    dispatch(UEVENT_DONGLE, kDongleAdd);
    EXPECT_EQ(ctx_->pairing_state.load(), -1);
    // A path without a device number.
    dispatch(UEVENT_DONGLE, "add@/devices/usb1/0003:15A2:BD82.0001/hidraw/hidrawX");
    EXPECT_EQ(ctx_->pairing_state.load(), -1);
}

// The external player as the box talks to it: a datagram socket at /tmp/client.sock.
class Player {
public:
    // fd_ is bound at the root's tmp/client.sock and collects what the box sends. box_ stays
    // unbound and is handed to the context as the box's sending socket.
    explicit Player(const std::string& root)
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = root + "/tmp/client.sock";
        memcpy(addr.sun_path, path.c_str(), path.size());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        box_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~Player()
    {
        close(fd_);
        close(box_);
    }
    int box_socket() const { return box_; }
    // The commands waiting, as "command,argument"; waits up to `ms` for the first.
    std::vector<std::string> received(int ms = 0) const
    {
        std::vector<std::string> got;
        struct pollfd pfd = {fd_, POLLIN, 0};
        // Only the first poll waits `ms`. Later polls use 0, so collection stops as soon as the
        // queue is empty.
        for (int wait = ms; poll(&pfd, 1, wait) == 1; wait = 0) {
            int32_t record[2] = {};
            // A command is exactly two int32 values; a datagram of any other size ends the
            // collection.
            if (recv(fd_, record, sizeof(record), 0) != sizeof(record)) break;
            got.push_back(std::to_string(record[0]) + "," + std::to_string(record[1]));
        }
        return got;
    }

private:
    int fd_ = -1;
    int box_ = -1;
};

TEST_F(Uevents, RemovedUsbDiskPartitionTellsThePlayerASecondLater)
{
    Player player(root_);
    ctx_->player_socks[0] = player.box_socket();
    ctx_->local_playing = 1;
    const std::string path = "@/devices/platform/fd000000.usb/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/";
    // Only a removed partition of sda, sdb or sdc under a USB host path is told. A fourth disk, a
    // whole disk, an add, or a path with no USB host gives nothing.
    struct Case {
        const char* what;
        std::string text;
        bool told;
    } cases[] = {
        {"partition 1 of the first disk", "remove" + path + "sda/sda1", true},
        {"the second disk", "remove" + path + "sdb/sdb2", true},
        {"the third disk", "remove" + path + "sdc/sdc1", true},
        {"a fourth disk", "remove" + path + "sdd/sdd1", false},
        {"a whole disk", "remove" + path + "sda", false},
        {"a disk added", "add" + path + "sda/sda1", false},
        {"not behind a USB host", "remove@/devices/platform/mmc/block/sda/sda1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // received() does not wait, so a command that is there already means dispatch itself held
        // back about a second before sending. The 990ms bound leaves room for clock granularity.
        auto started = std::chrono::steady_clock::now();
        dispatch(UEVENT_UDISK, c.text);
        EXPECT_EQ(player.received(), c.told ? std::vector<std::string>{"13,0"} : std::vector<std::string>{});
        if (c.told) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 990ms);
        }
    }
    // Without playback the player hears nothing.
    ctx_->local_playing = 0;
    // With local_playing cleared, the same removal that was told above sends nothing.
    dispatch(UEVENT_UDISK, "remove" + path + "sda/sda1");
    EXPECT_TRUE(player.received().empty());
}

TEST_F(Uevents, InputDevicesAreCountedAndTheirRemovalStopsCapture)
{
    int capture[2];
    // The write end stands in for the capture channel in the context; the test drains the read
    // end.
    ASSERT_EQ(async_channel_open(&capture[0], &capture[1]), 0);
    ctx_->ts_capture_efd = capture[1];
    auto stops = [&] {
        int count = 0;
        struct pollfd pfd = {capture[0], POLLIN, 0};
        AsyncIPCMsg msg;
        // Reads every queued message without waiting and checks that each is an immediate
        // input-stop.
        while (poll(&pfd, 1, 0) == 1 && async_channel_read(capture[0], &msg) == 1) {
            EXPECT_EQ(msg.id, static_cast<uint32_t>(IPC_MSG_INPUT_STOP));
            EXPECT_EQ(msg.delay, 0u);
            ++count;
        }
        return count;
    };
    const std::string mouse = "@/devices/platform/usb/usb1/1-1/1-1:1.0/0003:046D:C077.0004/input/input9/event3";
    const std::string dongle = "@/devices/platform/usb/usb1/1-2/1-2:1.1/0003:2207:BD93.0005/input/input10/event4";
    // Puts the last input hotplug five seconds back, since 5,000,000 is in microseconds.
    auto long_ago = [&] { ctx_->input_hotplug_time = Timestamp::now().microSecondsSinceEpoch() - 5'000'000; };
    // Traced: event3 and event35 adds count 1 then 2. The mouse0 node and the dongle's input
    // device change nothing. A removal right after an event lowers the count to 1 without a stop.
    // A quiet removal reaching 0 sends one stop, and one more removal keeps the count at 0 and
    // stops again.
    struct Step {
        const char* what;
        std::string text;
        bool quiet_before; // the last input event was long ago
        int count;
        int stops;
    } steps[] = {
        {"a mouse", "add" + mouse, true, 1, 0},
        {"a keyboard", "add" + mouse + "5", true, 2, 0},
        {"the mouse's other node", "add@/devices/platform/usb/usb1/1-1/input/input9/mouse0", true, 2, 0},
        {"the dongle's input device", "add" + dongle, true, 2, 0},
        {"the dongle's input device goes", "remove" + dongle, true, 2, 0},
        {"the mouse goes right after an event", "remove" + mouse, false, 1, 0},
        {"the keyboard goes", "remove" + mouse + "5", true, 0, 1},
        {"one more removal than devices", "remove" + mouse, true, 0, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.quiet_before)
            long_ago();
        else
            ctx_->input_hotplug_time = Timestamp::now().microSecondsSinceEpoch();
        dispatch(UEVENT_INPUT, s.text);
        EXPECT_EQ(ctx_->input_dev_num.load(), s.count);
        EXPECT_EQ(stops(), s.stops);
    }

    // Two removals one after the other: both lower the count, one stop.
    ctx_->input_dev_num = 2;
    long_ago();
    dispatch(UEVENT_INPUT, "remove" + mouse);
    dispatch(UEVENT_INPUT, "remove" + mouse + "5");
    EXPECT_EQ(ctx_->input_dev_num.load(), 0);
    EXPECT_EQ(stops(), 1);
    // Both ends of the channel belong to the test.
    close(capture[0]);
    close(capture[1]);
}

TEST_F(Uevents, NothingHappensDuringAnUpdateOrAFactoryReset)
{
    display_without_monitor();
    monitor("connected", "1280x720 60 preferred\n");
    ctx_->startup_done = 1;
    Player player(root_);
    ctx_->player_socks[0] = player.box_socket();
    ctx_->local_playing = 1;
    FakeDongle dongle({dongle_reply(0x11), dongle_reply(0x13)}, FakeDongle::kTerminal);
    ASSERT_TRUE(dongle.ok());
    plug_dongle(dongle);

    // Round 0 reports an update in progress. Round 1 clears it and sets factory_resetting instead,
    // so each condition alone must block every handler.
    bool updating = true;
    display_hooks().update_running = [&] { return updating; };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "update" : "factory reset");
        dispatch(UEVENT_HDMI, kCardChange);
        dispatch(UEVENT_DONGLE, kDongleAdd);
        dispatch(UEVENT_UDISK, "remove@/devices/usb2/2-1/host0/target0:0:0/0:0:0:0/block/sda/sda1");
        dispatch(UEVENT_INPUT, "add@/devices/usb1/1-1/0003:046D:C077.0004/input/input9/event3");
        // All four event kinds leave their defaults: output 1920x1080, nothing remembered,
        // unpaired, no messages to the dongle or the player, and no input devices.
        EXPECT_EQ(output_size(), std::make_pair(1920, 1080));
        EXPECT_EQ(display_->mHdmiPreStatus.load(), 0);
        EXPECT_EQ(ctx_->pairing_state.load(), -1);
        EXPECT_TRUE(dongle.received().empty());
        EXPECT_TRUE(player.received().empty());
        EXPECT_EQ(ctx_->input_dev_num.load(), 0);
        updating = false;
        ctx_->factory_resetting = 1;
    }
}

// A watcher thread fed through run/uevent: it hands the events to the
// dispatcher with its own type, and ends when its eventfd is written.
TEST_F(Uevents, WatcherHandsRootEventsToTheDispatcherUntilWoken)
{
    // The relay creates its socket under run, so the directory must exist first.
    std::filesystem::create_directories(root_ + "/run");
    Player player(root_);
    ctx_->player_socks[0] = player.box_socket();
    ctx_->local_playing = 1;
    // The watcher stores its eventfd in udisk_efd and dispatches everything it hears as
    // UEVENT_UDISK. The pairing test passes true as the last argument.
    std::thread watcher([&] { run_uevent_watcher(*ctx_, "udisk-thread", ctx_->udisk_efd, UEVENT_UDISK, false); });
    // A value above 2 means a real eventfd has been published; the socket file must also exist, or
    // the sends below would fail.
    ASSERT_TRUE(wait_until([&] { return ctx_->udisk_efd.load() > 2 && TempDir::file_exists(root_ + "/run/uevent"); }));

    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = root_ + "/run/uevent";
    memcpy(addr.sun_path, path.c_str(), path.size());
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    using namespace std::string_literals;
    // Both texts go to the one watcher, but only the disk removal yields a command, because the
    // card change is dispatched under the udisk type.
    for (const std::string& text : {"remove@/devices/usb2/2-1/host0/target0:0:0/0:0:0:0/block/sdb/sdb1\0ACTION=remove\0"s,
                                    std::string(kCardChange)}) {
        ASSERT_EQ(sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
                  static_cast<ssize_t>(text.size()));
    }
    close(sender);
    // The five-second wait covers the second's delay before the command is sent.
    EXPECT_EQ(player.received(5000), std::vector<std::string>{"13,0"});

    uint64_t one = 1;
    // An eventfd takes an 8-byte counter; writing it is what makes the watcher return.
    ASSERT_EQ(write(ctx_->udisk_efd.load(), &one, sizeof(one)), 8);
    watcher.join();
    // Takes the descriptor out of the context before closing it, so the context no longer holds a
    // closed descriptor.
    close(ctx_->udisk_efd.exchange(0));
    // Subscribing under the root started the relay, and the watcher's exit leaves it running.
    stop_root_uevent_relay();
}

TEST_F(Uevents, PairingWatcherFirstPairsADonglePluggedInBeforeStart)
{
    plug_dongle_settings();
    // hidraw0 is a keyboard, hidraw1 cannot be opened, hidraw2 the dongle.
    FakeDongle dongle({dongle_reply(0x11), dongle_reply(0x13)}, FakeDongle::kFakeDevice, root_ + "/dev/hidraw2");
    ASSERT_TRUE(dongle.ok());
    FakeDeviceInfo keyboard_info;
    keyboard_info.vendor = 0x046D;
    keyboard_info.product = 0xC52B;
    FakeInputDevice keyboard(root_ + "/dev/hidraw0", keyboard_info);
    ASSERT_TRUE(keyboard.ok());
    // The on-screen display comes up a little later.
    std::atomic<bool> osd{false};
    service_hooks().ui_inited = [&] { return osd.load(); };

    std::thread watcher([&] { run_uevent_watcher(*ctx_, "pairthread", ctx_->pairing_efd, UEVENT_DONGLE, true); });
    // When the eventfd appears, the dongle is still untouched and unpaired.
    ASSERT_TRUE(wait_until([&] { return ctx_->pairing_efd.load() > 2; }));
    EXPECT_EQ(ctx_->pairing_state.load(), -1);
    EXPECT_TRUE(dongle.received().empty());
    osd = true;
    ASSERT_TRUE(wait_until([&] { return ctx_->pairing_state.load() == 0; }));
    EXPECT_EQ(dongle.received().size(), 2u);
    // The info is drawn from the watcher's thread, so it is polled for rather than checked once.
    EXPECT_TRUE(wait_until([&] { return infos() == std::vector<std::string>{"Pairing finished."}; }));

    uint64_t one = 1;
    ASSERT_EQ(write(ctx_->pairing_efd.load(), &one, sizeof(one)), 8);
    watcher.join();
    close(ctx_->pairing_efd.exchange(0));
    // The keyboard was looked at and let go.
    EXPECT_EQ(keyboard.open_count(), 1);
    EXPECT_TRUE(keyboard.wait_opened(0, std::chrono::seconds(10)));
}

} // namespace
