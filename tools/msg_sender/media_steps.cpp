/*
 * Reads the video and audio files whole, turns them into send plans for sender_media, and runs
 * each plan on a thread of its own while the caller's pump keeps the control connection served.
 * One cancel flag reaches both plans and is set once the pump loop ends, before the threads are
 * joined. A failed flag set by either thread ends that loop early. The frame log descriptor is
 * opened before the threads start and closed only after they are joined, because the video
 * thread's callback writes to it.
 */
#include "media_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "sender_media.h"

namespace msg_sender {

namespace {

// Opened at the end so tellg gives the size, then read back from the start into a string of that
// size. False when the file cannot be opened, its size is unknown, or the read comes up short.
bool read_file(const std::string& path, std::string* out)
{
    // In one read: a clip of minutes byte by byte keeps the sender from its
    // heartbeats for seconds on a busy machine, and the box drops it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    out->resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(out->data(), size));
}

// Compares the path's suffix case by case: "clip.hevc" is H.265, while "clip.HEVC" or "clip.h264"
// falls through to H.264.
bool is_h265(const std::string& path)
{
    for (const char* ext : {".h265", ".hevc", ".265"}) {
        const std::string e(ext);
        if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

} // namespace

bool send_media(const MediaOptions& options, const MediaLink& link, bool video, bool audio,
                const std::function<bool()>& pump, std::string* error)
{
    // The video port arrives with the greeting's reply, and 0 means no reply yet. Audio goes to
    // the fixed kAudioPort and needs no such check.
    if (video && link.video_port <= 0) return *error = "no media port yet: greet the box first", false;
    sender_media::VideoPlan video_plan;
    int frame_log = -1;
    sender_media::AudioPlan audio_plan;
    std::atomic<bool> cancel{false};
    if (video) {
        std::string stream;
        if (options.video.empty() || !read_file(options.video, &stream))
            return *error = "cannot read the video file '" + options.video + "'", false;
        // The whole Annex-B stream is cut into access units before any sending starts, with the
        // codec chosen from the file's suffix.
        video_plan.frames = sender_media::split_access_units(
            stream, is_h265(options.video) ? sender_media::VideoCodec::kH265 : sender_media::VideoCodec::kH264);
        // An fps or rate of zero or below falls back to 30 frames or 44100 Hz, the same values
        // MediaOptions starts with.
        video_plan.fps = options.fps > 0 ? options.fps : 30;
        video_plan.loop = options.loop;
        video_plan.fec = link.video_fec;
        video_plan.cancel = &cancel;
        if (!options.frame_log.empty()) {
            frame_log = open(options.frame_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (frame_log < 0) return *error = "cannot write '" + options.frame_log + "'", false;
            // The callback captures the descriptor by value; it stays open until the close after
            // the join.
            video_plan.sent = [frame_log](size_t frame) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                char line[64];
                const int n = snprintf(line, sizeof line, "%zu %lld\n", frame,
                                       static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                if (write(frame_log, line, static_cast<size_t>(n)) != n) return; // a lost line: a gap in the log
            };
        }
    }
    if (audio) {
        if (options.audio.empty() || !read_file(options.audio, &audio_plan.pcm))
            return *error = "cannot read the audio file '" + options.audio + "'", false;
        audio_plan.rate = options.rate > 0 ? options.rate : 44100;
        audio_plan.fec = link.audio_fec;
        audio_plan.lead = options.audio_lead;
        audio_plan.cancel = &cancel;
    }

    // Counts the sender threads still going, so the pump loop below runs only while at least one
    // of them has work left.
    std::atomic<int> running{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    const std::string& media_from = options.from.empty() ? link.local_ip : options.from;
    if (video) {
        ++running;
        // Both lambdas capture this frame's plans, flags and address by reference, so every thread
        // is joined below before send_media returns.
        senders.emplace_back([&] {
            sender_media::DatagramSender to(link.host, link.video_port, media_from);
            if (!to.ok() || !sender_media::send_video(to, video_plan)) failed = true;
            --running;
        });
    }
    if (audio) {
        ++running;
        senders.emplace_back([&] {
            sender_media::DatagramSender to(link.host, kAudioPort, media_from);
            if (!to.ok() || !sender_media::send_audio(to, audio_plan)) failed = true;
            --running;
        });
    }
    bool open = true;
    // When neither video nor audio is asked for, running stays 0, the loop never runs, and the
    // call returns true with nothing sent.
    while (running > 0 && !failed) {
        if (!pump()) {
            open = false;
            break;
        }
    }
    // Set before the join so the senders, which see this flag through their plans, can stop once
    // the box has closed or the other sender has failed.
    cancel = true;
    for (std::thread& t : senders) t.join();
    if (frame_log >= 0) close(frame_log);
    // When a datagram failed and the box also closed, the failure is the error that gets reported.
    if (failed) return *error = "a datagram could not be sent", false;
    if (!open) return *error = "closed by the box", false;
    return true;
}

} // namespace msg_sender
