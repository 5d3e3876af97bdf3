#include "mirror_ctrl.h"

#include "log/Logging.h"

CMirrorCtrl::CMirrorCtrl() : pcm_buf(std::make_shared<std::vector<uint8_t>>())
{
    pcm_buf->reserve(19200);
    sem_init(&exit_sem, 0, 0);
    sem_init(&display_sem, 0, 0);
    sem_init(&pcm_sem, 0, 0);
    sem_init(&play_end_sem, 0, 0);
    for (sem_t& sem : ch_sem) sem_init(&sem, 0, 0);
}

// Runs only once every thread that waits on these semaphores is gone: the
// process ends with _exit() while its threads still run.
CMirrorCtrl::~CMirrorCtrl()
{
    sem_post(&pcm_sem);
    sem_post(&display_sem);
    sem_destroy(&pcm_sem);
    sem_destroy(&display_sem);
    sem_destroy(&play_end_sem);
    for (sem_t& sem : ch_sem) {
        sem_post(&sem);
        sem_destroy(&sem);
    }
    LOG_DEBUG << " dctor...";
    sem_post(&exit_sem);
    sem_destroy(&exit_sem);
}
