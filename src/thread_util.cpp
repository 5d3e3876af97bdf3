#include "thread_util.h"

#include <pthread.h>

#include <cstring>

#include "log/Logging.h"

namespace {

void* run_body(void* arg)
{
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
}

} // namespace

int start_detached_thread(void (*body)())
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, run_body, reinterpret_cast<void*>(body));
    pthread_attr_destroy(&attr);
    if (err != 0) {
        LOG_ERROR << " thread create failed: " << strerror(err);
        return -1;
    }
    return 0;
}
