#pragma once

#include <string>

#include "sysinfo/processor.h"

// The one entry point for system figures; each call reads its file again.
class System {
public:
    Processor& Cpu() { return cpu_; }
    int MemoryTotal();
    int MemoryFree();
    int MemoryAvailable();
    float MemoryUtilization();
    long UpTime();
    long CpuTemp();
    long GpuTemp();
    std::string Kernel();
    std::string OperatingSystem();

private:
    Processor cpu_;
};
