/*
 * Paths and match keys shared by the parsers. The file names are joined after kProcDirectory,
 * while the os-release, passwd and thermal entries are whole paths read as they stand.
 */
#pragma once

// Where the system figures are read, and the keys looked for.
namespace ParserConsts {

inline constexpr const char* kProcDirectory = "/proc/";
inline constexpr const char* kCmdlineFilename = "/cmdline";
inline constexpr const char* kCpuinfoFilename = "/cpuinfo";
inline constexpr const char* kStatusFilename = "/status";
inline constexpr const char* kStatFilename = "/stat";
inline constexpr const char* kUptimeFilename = "/uptime";
inline constexpr const char* kMeminfoFilename = "/meminfo";
inline constexpr const char* kVersionFilename = "/version";
inline constexpr const char* kOSPath = "/etc/os-release";
inline constexpr const char* kPasswordPath = "/etc/passwd";
inline constexpr const char* kCpuTempFilename = "/sys/class/thermal/thermal_zone0/temp";
inline constexpr const char* kGpuTempFilename = "/sys/class/thermal/thermal_zone1/temp";

inline constexpr const char* filterProcesses = "processes";
inline constexpr const char* filterRunningProcesses = "procs_running";
// Keys are compared against a line's whole first word, so the colon belongs to the key. filterCpu
// likewise matches only the aggregate "cpu" line, not "cpu0".
inline constexpr const char* filterMemTotalString = "MemTotal:";
inline constexpr const char* filterMemFreeString = "MemFree:";
inline constexpr const char* filterMemAvailableString = "MemAvailable:";
inline constexpr const char* filterCpu = "cpu";
inline constexpr const char* filterUID = "Uid:";
inline constexpr const char* filterProcMem = "VmData:";

} // namespace ParserConsts
