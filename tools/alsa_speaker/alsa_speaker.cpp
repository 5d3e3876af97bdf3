// The ALSA plugin "speaker": a playback device for tests that plays in real
// time, as a board's sound card does. Its hardware pointer runs at the
// sample rate from the moment the stream starts, so writes wait while its
// buffer is full, an application that falls behind gets an underrun, and
// the delay ALSA reports is what is still to be heard. What it plays goes,
// raw, to a file, and each start of the stream to "<file>.times" as a line
// "<first frame of the file it plays from> <CLOCK_MONOTONIC ns of the
// start> <rate>": frame f of the file is heard at that time plus
// (f - first) / rate, until the next line.
//
//   pcm_type.speaker { lib "/path/libasound_module_pcm_speaker.so" }
//   pcm.out { type speaker file "/path/out.raw" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct Speaker {
    snd_pcm_ioplug_t io{};
    int out = -1; // the raw file
    int times = -1; // its start lines
    int timer = -1; // ticks once a period while open, for poll
    uint64_t file_frames = 0; // frames written to the file
    uint64_t prepared_at = 0; // file frames when the stream was last prepared
    uint64_t queued = 0; // frames given since that prepare
    bool running = false;
    int64_t start_ns = 0;
};

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Speaker* speaker_of(snd_pcm_ioplug_t* io) { return static_cast<Speaker*>(io->private_data); }

size_t frame_bytes(const snd_pcm_ioplug_t* io) { return io->channels * 2; }

bool write_all(int fd, const void* data, size_t bytes)
{
    const char* at = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = write(fd, at, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        bytes -= size_t(n);
    }
    return true;
}

int speaker_start(snd_pcm_ioplug_t* io)
{
    Speaker* s = speaker_of(io);
    s->running = true;
    s->start_ns = monotonic_ns();
    char line[80];
    const int n = snprintf(line, sizeof line, "%llu %lld %u\n", static_cast<unsigned long long>(s->prepared_at),
                           static_cast<long long>(s->start_ns), io->rate);
    return write_all(s->times, line, size_t(n)) ? 0 : -EIO;
}

int speaker_stop(snd_pcm_ioplug_t* io)
{
    speaker_of(io)->running = false;
    return 0;
}

// Frames played since the prepare: those the time since the start covers,
// or an underrun once that is more than was given.
snd_pcm_sframes_t speaker_pointer(snd_pcm_ioplug_t* io)
{
    Speaker* s = speaker_of(io);
    if (!s->running) return 0;
    const uint64_t played = uint64_t(monotonic_ns() - s->start_ns) * io->rate / 1000000000;
    if (played > s->queued) return -EPIPE;
    return snd_pcm_sframes_t(played);
}

snd_pcm_sframes_t speaker_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                   snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    Speaker* s = speaker_of(io);
    const auto* data = static_cast<const uint8_t*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
    if (!write_all(s->out, data, size * frame_bytes(io))) return -EIO;
    s->file_frames += size;
    s->queued += size;
    return snd_pcm_sframes_t(size);
}

int speaker_prepare(snd_pcm_ioplug_t* io)
{
    Speaker* s = speaker_of(io);
    s->running = false;
    s->prepared_at = s->file_frames;
    s->queued = 0;
    const long period_ns = long(io->period_size * 1000000000ULL / io->rate);
    itimerspec tick{};
    tick.it_interval.tv_nsec = tick.it_value.tv_nsec = period_ns > 0 ? period_ns : 1000000;
    return timerfd_settime(s->timer, 0, &tick, nullptr) == 0 ? 0 : -errno;
}

// The timer's tick is a chance to write: ready once a period is free.
int speaker_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    uint64_t ticks = 0;
    if (nfds > 0 && (pfd[0].revents & POLLIN)) {
        if (read(speaker_of(io)->timer, &ticks, sizeof ticks) < 0) ticks = 0; // none yet
    }
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
    *revents = avail < 0 ? POLLERR : snd_pcm_uframes_t(avail) >= io->period_size ? POLLOUT : 0;
    return 0;
}

int speaker_close(snd_pcm_ioplug_t* io)
{
    Speaker* s = speaker_of(io);
    for (int fd : {s->out, s->times, s->timer})
        if (fd >= 0) close(fd);
    delete s;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = speaker_start;
    c.stop = speaker_stop;
    c.pointer = speaker_pointer;
    c.transfer = speaker_transfer;
    c.prepare = speaker_prepare;
    c.poll_revents = speaker_poll_revents;
    c.close = speaker_close;
    return c;
}();

int set_constraints(snd_pcm_ioplug_t* io)
{
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    const unsigned rates[] = {44100, 48000};
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 2, rates)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return err;
    return 0;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(speaker)
{
    (void)root;
    std::string file;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        const char* value = nullptr;
        if (strcmp(id, "file") == 0 && snd_config_get_string(entry, &value) == 0) {
            file = value;
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK || file.empty()) return -EINVAL;

    auto* s = new Speaker;
    s->io.private_data = s;
    s->out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    s->times = open((file + ".times").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->out < 0 || s->times < 0 || s->timer < 0) {
        const int err = -errno;
        speaker_close(&s->io);
        return err;
    }
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "speaker";
    s->io.callback = &kCallbacks;
    s->io.poll_fd = s->timer;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 0;
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        speaker_close(&s->io);
        return err;
    }
    if ((err = set_constraints(&s->io)) < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(speaker);

} // extern "C"
