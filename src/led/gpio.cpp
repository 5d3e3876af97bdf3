// GPIO lines through the kernel's sysfs interface.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "led/led.h"
#include "log/Logging.h"

namespace {

// These files exist only after gpio_init has exported the pin. For example, pin 17 with "value"
// gives /sys/class/gpio/gpio17/value under the box root.
std::string gpio_file(int pin, const char* name)
{
    return box_path("/sys/class/gpio/gpio" + std::to_string(pin) + "/" + name);
}

// Writes the pin number to export or unexport.
int write_pin_to(const char* control, int pin)
{
    std::string path = box_path(control);
    // The number stays in the stdio buffer until fclose, so a write error may show only there.
    FILE* fp = fopen(path.c_str(), "we");
    if (!fp) {
        LOG_ERROR.format("Cannot open %s.", path.c_str());
        return -1;
    }
    fprintf(fp, "%d", pin);
    int failed = ferror(fp);
    if (fclose(fp) != 0) failed = 1;
    return failed ? -1 : 0;
}

// Writes `len` bytes into an existing file of the line.
int write_line_file(const std::string& path, const char* data, size_t len)
{
    // "rb+" neither creates nor truncates, so writing to a pin that is not exported fails at open.
    FILE* fp = fopen(path.c_str(), "rb+e");
    if (!fp) {
        LOG_ERROR.format("Cannot open %s.", path.c_str());
        return -1;
    }
    int failed = fwrite(data, 1, len, fp) != len;
    if (fclose(fp) != 0) failed = 1;
    return failed ? -1 : 0;
}

} // namespace

int gpio_init(int pin) { return write_pin_to("/sys/class/gpio/export", pin); }

int gpio_deinit(int pin) { return write_pin_to("/sys/class/gpio/unexport", pin); }

int gpio_set_direction(int pin, int direction)
{
    // Only 0 (in) and 1 (out) are taken; anything else is refused before the file is touched.
    if (direction != 0 && direction != 1) return -1;
    const char* text = direction == 0 ? "in" : "out";
    return write_line_file(gpio_file(pin, "direction"), text, strlen(text));
}

int gpio_read(int pin, int* value)
{
    std::string path = gpio_file(pin, "value");
    FILE* fp = fopen(path.c_str(), "rb+e");
    if (!fp) {
        LOG_ERROR.format("Cannot open %s, errno:%d.", path.c_str(), errno);
        return -1;
    }
    char text[10] = {};
    size_t got = fread(text, 1, 9, fp);
    fclose(fp);
    if (got == 0 || !value) return -1;
    *value = text[0] - '0';
    return 0;
}

int gpio_write(int pin, int value)
{
    if (value != 0 && value != 1) return -1;
    const char block[9] = {static_cast<char>('0' + value)};
    // All 9 bytes of the block are written: the digit followed by eight zero bytes.
    return write_line_file(gpio_file(pin, "value"), block, sizeof(block));
}
