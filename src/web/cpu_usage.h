#pragma once
// Two CPU samplers beside the status page's per-core reading (cpuPercent):
// the whole machine from the aggregate "cpu" line of /proc/stat, and this
// process from times(). Each call measures since the call before it.

// Primes the process sampler: the clock and the process's user and system
// times now, and the processors /proc/cpuinfo lists. That count, or -1 when
// /proc/cpuinfo cannot be read (the times are taken either way).
int cpu_usage_init();
// The process's CPU time since the previous call as a percentage of the
// time passed: (user + system) / clock x 100. -1.0 when a counter went
// backwards or no clock tick passed; the new readings are kept either way.
double getCurCpuUsage();

// Primes the machine sampler with the user, nice, system and idle counts of
// the "cpu" line. 0, or -1 when /proc/stat cannot be read.
int cpu_usage_init1();
// The machine's busy share since the previous call: (user + nice + system)
// / (those + idle) x 100. -1.0 when a count went backwards, nothing passed,
// or /proc/stat cannot be read; new counts are kept either way.
double getCurCpuUsage1();
