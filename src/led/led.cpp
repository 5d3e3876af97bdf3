/*
 * Drives two LEDs by writing a single '0' or '1' into their sysfs brightness files, which init
 * opens and the destructor closes. Other threads record a wanted state for each LED in atomics
 * through led_set_state. A caller then applies it with led_check_state, which writes the level
 * directly or, for LED_BLINK, lights the LED, sleeps kBlinkOnUs and turns it off. The GPIO-reading
 * methods here return fixed values.
 */
#include "led/led.h"

#include <fcntl.h>
#include <unistd.h>

#include "boxroot/box_root.h"
#include "log/Logging.h"

namespace {

constexpr const char* kBluePath = "/sys/class/leds/blue_led/brightness";
constexpr const char* kRedPath = "/sys/class/leds/red_led/brightness";
// Half a second: led_blink holds the LED on this long, so each led_check_state on a blinking LED
// blocks its caller for that time.
constexpr useconds_t kBlinkOnUs = 500 * 1000;

} // namespace

Led::Led() { LOG_DEBUG << "Led ctor"; }

Led::~Led()
{
    if (blue_fd_ >= 0) close(blue_fd_);
    if (red_fd_ >= 0) close(red_fd_);
    LOG_DEBUG << "Led dctor";
}

int Led::init()
{
    // The sysfs path is mapped through box_path before opening; O_CLOEXEC keeps the descriptor out
    // of processes this one executes.
    blue_fd_ = open(box_path(kBluePath).c_str(), O_RDWR | O_CLOEXEC);
    if (blue_fd_ < 0) {
        LOG_ERROR << "open " << kBluePath << " failed";
        return -1;
    }
    red_fd_ = open(box_path(kRedPath).c_str(), O_RDWR | O_CLOEXEC);
    if (red_fd_ < 0) {
        LOG_ERROR << "open " << kRedPath << " failed";
        // Red failed after blue opened, so blue is closed and reset to -1; the destructor then
        // skips it and init fails holding nothing.
        close(blue_fd_);
        blue_fd_ = -1;
        return -1;
    }
    LOG_DEBUG << "blue_fd_ " << blue_fd_ << " red_fd_ " << red_fd_;
    blue_state_ = LED_BLINK;
    red_state_ = LED_OFF;
    return 0;
}

void Led::led_set_state(LED_TYPE type, LED_STATE state)
{
    if (type == LED_RED)
        red_state_ = state;
    else if (type == LED_BLUE)
        blue_state_ = state;
}

void Led::led_check_state(LED_TYPE type)
{
    // Any type other than LED_RED reads the blue state, matching led_ctrl's choice of descriptor.
    LED_STATE state = type == LED_RED ? red_state_.load() : blue_state_.load();
    if (state == LED_BLINK)
        led_blink(type);
    else
        led_ctrl(type, state);
}

int Led::led_ctrl(LED_TYPE type, LED_STATE state)
{
    int fd = type == LED_RED ? red_fd_ : blue_fd_;
    const char level = state != LED_OFF ? '1' : '0';
    // From the start: the LED class ignores the offset, and a plain file
    // standing in for it then holds the level last written.
    lseek(fd, 0, SEEK_SET);
    // Returns 1 when the byte was written and -1 on failure; a descriptor still at -1, because
    // init was not called or failed, makes write fail.
    return static_cast<int>(write(fd, &level, 1));
}

void Led::led_blink(LED_TYPE type)
{
    led_ctrl(type, LED_ON);
    usleep(kBlinkOnUs);
    led_ctrl(type, LED_OFF);
}

int Led::ReadStateGPIO1_7() { return 0; }

int Led::ReadStateGPIO0_4() { return 0; }

int Led::ReadMachineState(char*, int length) { return length == 0 ? 1 : 0; }
