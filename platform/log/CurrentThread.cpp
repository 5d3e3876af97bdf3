/*
 * Caches the calling thread's kernel id and keeps its name in thread-local storage for log lines,
 * also passing the name to the kernel.
 */
#include "log/CurrentThread.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {
thread_local int t_cached_tid = 0;
thread_local char t_name[32] = "unnamed";
} // namespace

int CurrentThread::tid()
{
    // The syscall happens once per thread; 0 marks it as not yet fetched.
    if (t_cached_tid == 0) t_cached_tid = static_cast<int>(::syscall(SYS_gettid));
    return t_cached_tid;
}

void CurrentThread::setName(const char* name)
{
    if (!name) return;
    // Names longer than 31 characters are cut and always terminated.
    strncpy(t_name, name, sizeof(t_name) - 1);
    t_name[sizeof(t_name) - 1] = '\0';
    ::prctl(PR_SET_NAME, t_name); // the kernel keeps the first 15 characters
}

const char* CurrentThread::name() { return t_name; }
