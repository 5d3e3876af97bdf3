/*
 * Reads figures of the running system from files under /proc, /etc and /sys, each path passed
 * through box_path and parsed with string streams on every call, so nothing is cached. Memory and
 * uptime go through ParserHelper's readers, while the kernel, OS name, user name and process list
 * are parsed here line by line. A file that cannot be opened gives an empty stream, so each reader
 * falls through to 0, empty text or an empty list.
 */
#include "sysinfo/linux_parser.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "boxroot/box_root.h"
#include "sysinfo/parser_consts.h"
#include "sysinfo/parser_helper.h"

using namespace ParserConsts;

namespace {

std::string proc_file(const char* name) { return box_path(std::string(kProcDirectory) + name); }

// True only for a non-empty name made wholly of decimal digits: "1234" passes, while "", "self" or
// "12a" fail.
bool all_digits(const char* name)
{
    if (!*name) return false;
    for (const char* c = name; *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

} // namespace

namespace LinuxParser {

int MemoryTotal() { return ParserHelper::GetValueByKey<int>(filterMemTotalString, kMeminfoFilename); }

int MemoryFree() { return ParserHelper::GetValueByKey<int>(filterMemFreeString, kMeminfoFilename); }

int MemoryAvailable() { return ParserHelper::GetValueByKey<int>(filterMemAvailableString, kMeminfoFilename); }

float MemoryUtilization()
{
    float total = static_cast<float>(MemoryTotal());
    float free = static_cast<float>(MemoryFree());
    // For a total of 8000 kB with 2000 kB free, (8000 - 2000) / 8000 = 0.75. A total of 0 gives 0
    // instead of a division by zero.
    return total > 0 ? (total - free) / total : 0.0f;
}

long UpTime() { return ParserHelper::GetValue<long>(kUptimeFilename); }

long CpuTemp() { return ParserHelper::GetValue1<long>(kCpuTempFilename); }

long GpuTemp() { return ParserHelper::GetValue1<long>(kGpuTempFilename); }

std::string Kernel()
{
    std::ifstream stream(proc_file(kVersionFilename));
    std::string line, os, version, kernel;
    if (std::getline(stream, line)) {
        std::istringstream words(line);
        words >> os >> version >> kernel;
    }
    return kernel;
}

std::string OperatingSystem()
{
    std::ifstream stream(box_path(kOSPath));
    std::string line;
    while (std::getline(stream, line)) {
        // Spaces become underscores first, so a quoted value stays one word once '=' and '"' turn
        // into separators. PRETTY_NAME="Example OS 1" yields the words PRETTY_NAME and
        // Example_OS_1, and the underscores are turned back on return.
        std::replace(line.begin(), line.end(), ' ', '_');
        std::replace(line.begin(), line.end(), '=', ' ');
        std::replace(line.begin(), line.end(), '"', ' ');
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "PRETTY_NAME") {
            std::replace(value.begin(), value.end(), '_', ' ');
            return value;
        }
    }
    return "";
}

std::string UserByUID(int uid)
{
    std::ifstream stream(box_path(kPasswordPath));
    const std::string wanted = std::to_string(uid);
    std::string line;
    while (std::getline(stream, line)) {
        std::replace(line.begin(), line.end(), ':', ' ');
        std::istringstream words(line);
        std::string name, password, number;
        if (words >> name >> password >> number && number == wanted) return name;
    }
    return "";
}

std::vector<int> Pids()
{
    std::vector<int> pids;
    DIR* dir = opendir(box_path(kProcDirectory).c_str());
    if (!dir) return pids;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_type == DT_DIR && all_digits(entry->d_name)) pids.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    return pids;
}

} // namespace LinuxParser
