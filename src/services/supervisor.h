#pragma once

#include <cstdint>
#include <functional>
#include <string>

class CMirrorCtrl;

// What the supervisor reads of the system and does to it: the real calls
// by default, replaced in tests.
struct SupervisorProbes {
    // Carrier of an interface: 1 link, 0 none, -1 unknown.
    std::function<int(const char* interface)> link_state;
    // The interface's IPv4 address / default gateway as text; false when none.
    std::function<bool(const char* interface, std::string& out)> address;
    std::function<bool(const char* interface, std::string& out)> gateway;
    // Channel of the network sta0 is joined to; a channel only when above 0.
    std::function<int()> upstream_channel;
    // wlan0's operational state: 1 up.
    std::function<int()> ap_interface_up;
    // The reset button's line: 0 with the level in *level.
    std::function<int(int* level)> read_button;
    // Monotonic time in whole seconds.
    std::function<int64_t()> now;
    std::function<int(const char* gateway)> forward_eth0;
    std::function<int(const char* gateway)> forward_sta0;
    std::function<int()> factory_reset;
    // Runs a command line (ExecCommand).
    std::function<int(const std::string& command)> run;

    static SupervisorProbes system();
};

// The box's once-a-second supervisor: keeps NAT pointed at the current
// uplink gateway, redraws the home display when an address, the wired link
// or the PIN changes, gives up on a Wi-Fi station that cannot connect,
// follows the upstream channel for the Miracast sink, watches the reset
// button, hides an idle cursor and checks that the access point's interface
// comes up.
class Supervisor {
public:
    Supervisor(CMirrorCtrl& ctx, SupervisorProbes probes);

    // Sets up the reset button's line and notes eth0's address and the PIN flag.
    void start();
    // One pass; the thread runs one a second.
    void pass();

private:
    void network_upkeep();
    void wired_pass();
    void station_pass();
    void follow_upstream_channel();
    void address_changed(const char* interface);
    void pin_changed();
    void reset_button();
    void hide_idle_cursor();
    void ap_interface_check();

    CMirrorCtrl& ctx_;
    SupervisorProbes probes_;
    std::string old_ip_;
    int uplink_mode_ = 0; // 1 wired, 2 station
    std::string last_gateway_;
    int old_link_ = 3;
    uint8_t old_pin_on_ = 0;
    bool station_timer_armed_ = false;
    int button_count_ = 0;
    int ap_checks_failed_ = 0;
};

// Regulatory class of a Wi-Fi channel for the P2P settings (81, 115, 118 or 125).
int reg_class_of_channel(int channel);

// The supervisor thread ("miscthread"): starts after the display's logo
// time and runs a pass a second until shutdown.
void misc_thread();
