#pragma once

#include <string>
#include <vector>

// Figures of the running system, read from /proc, /sys and /etc at every
// call. Missing files give 0 or empty text.
namespace LinuxParser {

// Memory of /proc/meminfo, in kB.
int MemoryTotal();
int MemoryFree();
int MemoryAvailable();
// (total - free) / total; 0 when the total cannot be read.
float MemoryUtilization();
// Whole seconds since boot.
long UpTime();
// Thermal zones 0 and 1, in millidegrees Celsius as the kernel gives them.
long CpuTemp();
long GpuTemp();
// The kernel release (third word of /proc/version).
std::string Kernel();
// PRETTY_NAME of /etc/os-release, empty when absent.
std::string OperatingSystem();
// The login name of a user id, empty when unknown.
std::string UserByUID(int uid);
// Ids of the running processes, in directory order.
std::vector<int> Pids();

} // namespace LinuxParser
