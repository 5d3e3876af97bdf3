#pragma once

#include <atomic>

// The box's two status LEDs, driven through the kernel's LED class in sysfs,
// and the GPIO lines read and written through the sysfs GPIO interface.

enum LED_TYPE { LED_RED = 1, LED_BLUE = 2 };

enum LED_STATE {
    LED_OFF = 0,
    LED_ON = 1,
    LED_BLINK = 2, // lit for half a second of every LED thread cycle
};

// Holds the wanted state of each LED. Any thread sets a state with
// led_set_state; the LED thread alone writes the LEDs, applying both states
// every cycle, so writes never interleave.
class Led {
public:
    Led();
    ~Led();
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    // Opens both brightness files; blue then blinks and red is off. -1 when
    // either file cannot be opened (neither is kept open then).
    int init();
    // Stores the state of LED_RED or LED_BLUE (any other type is ignored);
    // it shows at the LED thread's next cycle.
    void led_set_state(LED_TYPE type, LED_STATE state);
    // Applies the stored state of that LED (a blink takes 500 ms).
    void led_check_state(LED_TYPE type);
    // Writes '1' for any state other than LED_OFF, else '0'. Type 1 is the
    // red LED, every other type the blue one. Returns the write's result.
    int led_ctrl(LED_TYPE type, LED_STATE state);
    // On, 500 ms, off.
    void led_blink(LED_TYPE type);

    // Inputs of other boards; this one has none.
    int ReadStateGPIO1_7();
    int ReadStateGPIO0_4();
    int ReadMachineState(char* buffer, int length);

private:
    int blue_fd_ = -1;
    int red_fd_ = -1;
    std::atomic<LED_STATE> blue_state_{LED_OFF};
    std::atomic<LED_STATE> red_state_{LED_OFF};
};

// GPIO lines by the kernel's number; each returns 0 on success, -1 on
// failure (written to the log).
int gpio_init(int pin);   // export the line
int gpio_deinit(int pin); // unexport it
// direction 0 input, 1 output; any other value is refused without a write.
int gpio_set_direction(int pin, int direction);
// The line's level (0 or 1) into *value.
int gpio_read(int pin, int* value);
// value 0 or 1; any other value is refused without a write.
int gpio_write(int pin, int value);
