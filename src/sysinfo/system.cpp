/*
 * Hands every figure straight to LinuxParser, which reads its file on each call. Only the CPU
 * figure keeps state, in the Processor that Cpu() returns.
 */
#include "sysinfo/system.h"

#include "sysinfo/linux_parser.h"

int System::MemoryTotal() { return LinuxParser::MemoryTotal(); }

int System::MemoryFree() { return LinuxParser::MemoryFree(); }

int System::MemoryAvailable() { return LinuxParser::MemoryAvailable(); }

float System::MemoryUtilization() { return LinuxParser::MemoryUtilization(); }

long System::UpTime() { return LinuxParser::UpTime(); }

long System::CpuTemp() { return LinuxParser::CpuTemp(); }

long System::GpuTemp() { return LinuxParser::GpuTemp(); }

std::string System::Kernel() { return LinuxParser::Kernel(); }

std::string System::OperatingSystem() { return LinuxParser::OperatingSystem(); }
