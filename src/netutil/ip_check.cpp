// Address validation and reachability checks that run a system tool.
#include "netutil/netutil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "process/process_helpers.h"
#include "config/config_file.h"
#include "log/Logging.h"

int isValidIPv4(const char* ip)
{
    if (!ip) return -1;
    in_addr address;
    // inet_pton takes exactly four decimal numbers 0-255 and nothing more.
    if (inet_pton(AF_INET, ip, &address) != 1) return -1;
    if (reinterpret_cast<const unsigned char*>(&address)[0] == 0) return -1;
    return 0;
}

int checkConnect(const char* host, int count)
{
    if (!host) return -1;
    std::string count_text = std::to_string(count);
    // The host is one argument after "--", never shell text or an option.
    const char* const argv[] = {"ping", "-c", count_text.c_str(), "-W", "1", "--", host, nullptr};
    int replies = 0;
    int status = run_program_lines(argv, [&](const char* line) {
        if (strstr(line, "time=")) replies++;
    });
    if (status == -1) return -1;
    return replies > 0 ? 0 : -1;
}

int checkWifiConnection()
{
    const char* const argv[] = {"/bin/sh", "-c", "wpa_cli stat | grep wpa_state", nullptr};
    std::string output;
    int status = run_program_lines(argv, [&](const char* line) {
        if (output.size() < 63) output.append(line, std::min(strlen(line), 63 - output.size()));
    });
    if (status == -1) return -1;
    LOG_INFO.format("====checkWifiConnection %s", log_text(output).c_str());
    return output.find("COMPLETED") != std::string::npos ? 0 : -1;
}
