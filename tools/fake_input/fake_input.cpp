// fake_input: a mouse, keyboard or touch screen plugged into the box that
// runs under a root folder. It makes the device dev/input/event<N> there,
// tells the box it was plugged in (the kernel's event, through run/uevent),
// and sends what standard input asks for, one command a line; at the end
// of input the device is pulled out again.
//
//   fake_input [-r ROOT] [-n N] mouse|keyboard|touch
//
// Commands (each ends with a report, as a device sends):
//   move DX DY            the mouse moves
//   press B / release B   a button: left, right, middle, or a key code
//   click B               pressed and released
//   double B              two clicks
//   touch SLOT X Y        a finger down or moved (0 to 4095 on both axes)
//   lift SLOT             that finger up
//   event TYPE CODE VALUE one event, without a report
//   wait-open             waits (up to 30 s) until the box has the device open
//   status                prints "open N grabbed yes|no"
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "boxroot/root_socket.h"
#include "input/fake_device.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: fake_input [-r ROOT] [-n N] mouse|keyboard|touch\n"
                    "Plugs the device into the box running under ROOT (default: $BOX_ROOT) as\n"
                    "dev/input/event<N> (default 4) and sends what standard input asks for.\n");
    return 2;
}

bool describe(const std::string& kind, FakeDeviceInfo& info)
{
    info.bus = BUS_USB;
    info.vendor = 0x1d6b;
    info.version = 0x0100;
    if (kind == "mouse") {
        info.name = "Fake USB Mouse";
        info.product = 0x0101;
        info.bits[EV_KEY] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
        info.bits[EV_REL] = {REL_X, REL_Y, REL_WHEEL};
        info.bits[EV_MSC] = {MSC_SCAN};
        return true;
    }
    if (kind == "keyboard") {
        info.name = "Fake USB Keyboard";
        info.product = 0x0102;
        for (int key = KEY_ESC; key <= KEY_KPDOT; ++key) info.bits[EV_KEY].insert(key);
        info.bits[EV_MSC] = {MSC_SCAN};
        info.bits[EV_LED] = {LED_NUML, LED_CAPSL, LED_SCROLLL};
        return true;
    }
    if (kind == "touch") {
        info.name = "Fake Touch Screen";
        info.product = 0x0103;
        info.bits[EV_KEY] = {BTN_TOUCH};
        info.bits[EV_MSC] = {MSC_TIMESTAMP};
        for (int axis : {ABS_X, ABS_Y, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) info.abs[axis] = {0, 0, 4095, 0, 0, 0};
        info.abs[ABS_MT_SLOT] = {0, 0, 9, 0, 0, 0};
        info.abs[ABS_MT_TRACKING_ID] = {0, 0, 65535, 0, 0, 0};
        info.props = {INPUT_PROP_DIRECT};
        return true;
    }
    return false;
}

int button_code(const std::string& word)
{
    if (word == "left") return BTN_LEFT;
    if (word == "right") return BTN_RIGHT;
    if (word == "middle") return BTN_MIDDLE;
    return atoi(word.c_str());
}

std::string uevent(const char* action, int n)
{
    return std::string(action) + "@/devices/virtual/input/input" + std::to_string(100 + n) + "/event" +
           std::to_string(n) + '\0' + "ACTION=" + action + '\0' + "SUBSYSTEM=input" + '\0';
}

// Runs one command; false for a malformed one.
bool run(FakeInputDevice& device, const std::string& line, std::vector<input_event>& pending)
{
    std::istringstream words(line);
    std::string command;
    if (!(words >> command)) return true;
    auto report = [&](std::vector<input_event> events) {
        events.push_back(input_record(EV_SYN, SYN_REPORT, 0));
        pending.insert(pending.end(), events.begin(), events.end());
        device.send_events(pending);
        pending.clear();
    };
    std::string a;
    int x = 0, y = 0, slot = 0;
    if (command == "move" && words >> x >> y) {
        report({input_record(EV_REL, REL_X, x), input_record(EV_REL, REL_Y, y)});
    } else if ((command == "press" || command == "release") && words >> a) {
        report({input_record(EV_KEY, button_code(a), command == "press" ? 1 : 0)});
    } else if ((command == "click" || command == "double") && words >> a) {
        for (int i = 0; i < (command == "double" ? 2 : 1); ++i)
            report({input_record(EV_KEY, button_code(a), 1), input_record(EV_SYN, SYN_REPORT, 0),
                    input_record(EV_KEY, button_code(a), 0)});
    } else if (command == "touch" && words >> slot >> x >> y) {
        report({input_record(EV_ABS, ABS_MT_SLOT, slot), input_record(EV_ABS, ABS_MT_TRACKING_ID, slot),
                input_record(EV_ABS, ABS_MT_POSITION_X, x), input_record(EV_ABS, ABS_MT_POSITION_Y, y),
                input_record(EV_KEY, BTN_TOUCH, 1)});
    } else if (command == "lift" && words >> slot) {
        report({input_record(EV_ABS, ABS_MT_SLOT, slot), input_record(EV_ABS, ABS_MT_TRACKING_ID, -1),
                input_record(EV_KEY, BTN_TOUCH, 0)});
    } else if (command == "event") {
        int type = 0, code = 0, value = 0;
        if (!(words >> type >> code >> value)) return false;
        pending.push_back(input_record(type, code, value));
    } else if (command == "wait-open") {
        if (!device.wait_opened(1, std::chrono::seconds(30))) fprintf(stderr, "fake_input: the box did not open it\n");
    } else if (command == "status") {
        printf("open %d grabbed %s\n", device.opened(), device.grabbed() ? "yes" : "no");
        fflush(stdout);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root = getenv("BOX_ROOT") ? getenv("BOX_ROOT") : "";
    int n = 4;
    int first = 1;
    while (first + 1 < argc && argv[first][0] == '-') {
        if (strcmp(argv[first], "-r") == 0)
            root = argv[first + 1];
        else if (strcmp(argv[first], "-n") == 0)
            n = atoi(argv[first + 1]);
        else
            return usage();
        first += 2;
    }
    FakeDeviceInfo info;
    if (first + 1 != argc || root.empty() || n < 0 || !describe(argv[first], info)) return usage();
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    FakeInputDevice device(root + "/dev/input/event" + std::to_string(n), info);
    if (!device.ok()) {
        fprintf(stderr, "fake_input: cannot make %s\n", device.path().c_str());
        return 1;
    }
    const std::string added = uevent("add", n);
    if (send_root_datagram(root, "/run/uevent", added.data(), added.size()) != 0) {
        fprintf(stderr, "fake_input: %s/run/uevent: %s (is the box running under this root?)\n", root.c_str(),
                strerror(errno));
        return 1;
    }
    std::vector<input_event> pending;
    for (std::string line; std::getline(std::cin, line);)
        if (!run(device, line, pending)) fprintf(stderr, "fake_input: not understood: %s\n", line.c_str());
    const std::string removed = uevent("remove", n);
    send_root_datagram(root, "/run/uevent", removed.data(), removed.size());
    return 0;
}
