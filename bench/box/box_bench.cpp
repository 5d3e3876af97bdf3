// The whole box as people use it: the real program (this build's
// mirrorbox) in its own namespaces on two CPUs, with 1, 4 and 9 test senders
// casting a 1080p30 H.264 clip made by ffmpeg, watched on the virtual screen.
// Beside it, on the same two CPUs, ffmpeg -threads 1 decoding the same clip
// as many times at once. Each figure is the median of interleaved runs:
// box, peer, box, peer ...
//
// What is measured:
//   frames shown: the clip carries its frame number (mod 36) as a grey box
//     in its top-left corner; every change of that box seen in a window is a
//     frame shown, against the frames the senders sent meanwhile;
//   CPU per decoded frame: the box's CPU time over the frames sent meanwhile
//     (the box decodes every frame it gets), against ffmpeg's per frame;
//   latency: from a frame's last datagram (the sender logs it) to the moment
//     its number shows in its window, against one refresh of the monitor plus
//     ffmpeg's decoding of one frame;
//   memory: the box's RSS after each of five rounds of nine senders joining,
//     casting and leaving;
//   idle: the box's CPU from 40 to 60 s after its start, nothing casting.
// Each cast run also tells (on stderr) how the box's CPU per frame splits
// among its kinds of threads: the decoder stand-in's "vdecoder", the
// display thread, the display stand-in's "vdisplay", the receiver ...
//
// Prints one JSON object a line (bench/run makes the table):
//   {"name": ..., "ours": ..., "peer": ..., "unit": ..., "target": ..., "load": ...}
//
//   box_bench [--cpus 2,3] [--peer-cpus 4,5] [--reps 3] [--seconds 20] [--only cast|memory|idle]
//             [--senders 1|4|9] (only that many, for a closer look)

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "drm/virtual_screen.h"
#include "home_picture.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
constexpr int kMarks = 36; // frame numbers the grey box tells apart
constexpr double kRefreshMs = 1000.0 / 60; // the virtual monitor's 1920x1080 at 60 Hz

struct Options {
    std::string cpus = "2,3";
    std::string peer_cpus = "4,5";
    int reps = 3;
    int seconds = 20;
    int warm_seconds = 6;
    std::string only;
    std::vector<int> senders = {1, 4, 9};
};

double monotonic_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double load_average()
{
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU seconds in a /proc stat file (a process and all its threads, or one
// thread), and the name it holds.
double stat_cpu_s(const std::string& path, std::string* name = nullptr)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return NAN;
    if (name) *name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = atof(field.c_str());
        if (i == 15) {
            stime = atof(field.c_str());
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double process_cpu_s(pid_t pid) { return stat_cpu_s("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each thread of a process alive now, by thread id, with the
// thread's name (numbers at its end dropped: decthread0..8 are one kind).
std::map<std::string, std::pair<std::string, double>> threads_cpu_s(pid_t pid)
{
    std::map<std::string, std::pair<std::string, double>> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
        std::string name;
        const double cpu = stat_cpu_s(task.path().string() + "/stat", &name);
        if (std::isnan(cpu)) continue;
        while (!name.empty() && isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
        threads[task.path().filename().string()] = {name, cpu};
    }
    return threads;
}

// Where the box's CPU went between two looks, per frame: milliseconds by
// kind of thread, the largest first (threads alive at both looks only).
std::string cpu_by_thread(const std::map<std::string, std::pair<std::string, double>>& before,
                          const std::map<std::string, std::pair<std::string, double>>& after, long frames)
{
    std::map<std::string, double> by_name;
    for (const auto& [tid, now] : after) {
        auto then = before.find(tid);
        if (then != before.end() && then->second.first == now.first)
            by_name[now.first] += now.second - then->second.second;
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, cpu] : by_name) order.push_back({cpu, name});
    std::sort(order.rbegin(), order.rend());
    const double ms_per_frame = 1000 / double(std::max(1L, frames));
    std::string text;
    double rest = 0;
    for (const auto& [cpu, name] : order) {
        if (text.size() > 160 || cpu * ms_per_frame < 0.01) {
            rest += cpu;
            continue;
        }
        char item[96];
        snprintf(item, sizeof(item), " %s %.2f", name.c_str(), cpu * ms_per_frame);
        text += item;
    }
    char item[64];
    snprintf(item, sizeof(item), " others %.2f", rest * ms_per_frame);
    return text + item;
}

double rss_mb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return NAN;
}

bool pin(pid_t pid, const std::string& cpus)
{
    return run_program({"taskset", "-a", "-p", "-c", cpus, std::to_string(pid)}).status == 0;
}

// The clip: testsrc2 at 1080p30 as a sender encodes a screen (x264,
// zerolatency, no B-frames, 8 Mbit/s), its frame number in a grey box of
// 240x136 at the top left: luma 16 + 6 * (n mod 36).
bool make_clip(const std::string& file, int frames)
{
    const std::string graph = "testsrc2=s=1920x1080:r=30,format=yuv420p[bg];"
                              "color=c=black:s=240x136:r=30,format=yuv420p,"
                              "geq=lum='16+6*mod(N,36)':cb=128:cr=128[m];"
                              "[bg][m]overlay=0:0:shortest=1,format=yuv420p";
    return run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex", graph, "-frames:v",
                        std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                        "-bf", "0", "-g", "60", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "4M", "-f", "h264",
                        file},
                       std::chrono::minutes(10))
               .status == 0;
}

struct Rect {
    uint32_t x, y, w, h;
};

// Window `ch` of `total` on the 1920x1080 grid (a 16:9 clip fills it).
Rect window_of(int total, int ch)
{
    const uint32_t n = static_cast<uint32_t>(ch);
    if (total == 1) return {0, 0, 1920, 1080};
    if (total <= 4) return {(n % 2) * 960, (n / 2) * 540, 960, 540};
    return {(n % 3) * 640, (n / 3) * 360, 640, 360};
}

// The frame numbers the windows show, read from the screen file.
class ScreenWatch {
public:
    ScreenWatch(const std::string& path, int total) : path_(path)
    {
        for (int ch = 0; ch < total; ++ch) {
            const Rect w = window_of(total, ch);
            // The middle of the grey box, scaled with the window.
            points_.push_back({w.x + 120 * w.w / 1920, w.y + 68 * w.h / 1080});
        }
    }
    // The marks of the windows in a picture newer than `*sequence` (-1 where
    // a window shows no grey box); false when there is none yet.
    bool marks(uint32_t* sequence, std::vector<int>* out)
    {
        VirtualScreen header;
        if (read_virtual_screen_points(path_, points_, rgb_, header) != 0 || header.sequence == *sequence ||
            header.width != 1920 || header.height != 1080)
            return false;
        *sequence = header.sequence;
        out->assign(points_.size(), -1);
        for (size_t ch = 0; ch < points_.size(); ++ch) {
            const int r = (rgb_[ch] >> 16) & 0xff, g = (rgb_[ch] >> 8) & 0xff, b = rgb_[ch] & 0xff;
            // Grey of luma 16 + 6m: about 7m in RGB.
            if (std::abs(r - g) > 12 || std::abs(g - b) > 12) continue;
            (*out)[ch] = std::clamp(int(std::lround((r + g + b) / 3.0 * 219.0 / 255.0 / 6.0)), 0, kMarks - 1);
        }
        return true;
    }

private:
    std::string path_;
    std::vector<ScreenPoint> points_;
    std::vector<uint32_t> rgb_;
};

struct Seen {
    double at; // monotonic seconds
    int mark;
};

// A test sender casting the clip, logging when each frame's last datagram left.
class Sender {
public:
    Sender(const BoxProcess& box, const std::string& clip, const std::string& log, const std::string& cpus, int i)
        : log_(log)
    {
        std::vector<std::string> args = {"taskset", "-c", cpus, MSG_SENDER, "--name", "bench-" + std::to_string(i),
                                         "--cap", "3,1,7", "--heartbeat", "2", "--fps", std::to_string(kFps),
                                         "--video", clip, "--loop", "--frame-log", log, "hello", "vstart", "video"};
        program_ = std::make_unique<Program>(box.in_network(args));
    }
    // Answered by the box and casting: its first frame has left.
    bool casting() const
    {
        return wait_until(
                   [&] {
                       struct stat st{};
                       return (stat(log_.c_str(), &st) == 0 && st.st_size > 0) || !program_->running();
                   },
                   std::chrono::seconds(60)) &&
               program_->running();
    }
    // Send times (monotonic seconds) by frame index.
    std::map<long, double> sent() const
    {
        std::map<long, double> times;
        std::ifstream in(log_);
        long frame;
        long long ns;
        while (in >> frame >> ns) times[frame] = double(ns) / 1e9;
        return times;
    }
    std::string out() const { return program_->out() + program_->err(); }

private:
    std::string log_;
    std::unique_ptr<Program> program_;
};

struct CastRun {
    double shown_share = NAN; // frames shown of frames sent
    double slowest_fps = NAN; // the window showing the fewest
    double cpu_ms_per_frame = NAN;
    double latency_ms = NAN; // median
    double load = NAN;
};

std::unique_ptr<BoxProcess> start_box(const TestRoot& root, const Options& o)
{
    auto box = std::make_unique<BoxProcess>(root);
    if (!wait_startup_over(root) || !wait_until([&] { return box->listening(10000); }, std::chrono::seconds(60))) {
        fprintf(stderr, "the box did not start:\n%s\n", box->output().c_str());
        return nullptr;
    }
    if (!pin(box->host_pid(), o.cpus)) fprintf(stderr, "cannot pin the box to CPUs %s\n", o.cpus.c_str());
    return box;
}

CastRun cast_run(const Options& o, const std::string& clip, int senders)
{
    CastRun result;
    const double load_before = load_average();
    TestRoot root;
    std::unique_ptr<BoxProcess> box = start_box(root, o);
    if (!box) return result;
    TempDir logs;
    std::vector<std::unique_ptr<Sender>> casting;
    for (int i = 0; i < senders; ++i) {
        casting.push_back(
            std::make_unique<Sender>(*box, clip, logs.path("/sent" + std::to_string(i)), o.peer_cpus, i));
        if (!casting.back()->casting()) {
            fprintf(stderr, "sender %d does not cast: %s\n", i, casting.back()->out().c_str());
            return result;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warm_seconds)); // every window under way

    ScreenWatch screen(root.path("/tmp/vdrm/screen"), senders);
    std::vector<std::vector<Seen>> seen(senders);
    const pid_t pid = box->host_pid();
    const auto threads0 = threads_cpu_s(pid);
    const double t0 = monotonic_s(), cpu0 = process_cpu_s(pid);
    uint32_t sequence = 0;
    std::vector<int> marks, last(senders, -1);
    while (monotonic_s() < t0 + o.seconds) {
        if (!screen.marks(&sequence, &marks)) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        const double now = monotonic_s();
        for (int ch = 0; ch < senders; ++ch) {
            if (marks[ch] < 0 || marks[ch] == last[ch]) continue;
            last[ch] = marks[ch];
            seen[ch].push_back({now, marks[ch]});
        }
    }
    const double t1 = monotonic_s(), cpu1 = process_cpu_s(pid);
    const auto threads1 = threads_cpu_s(pid);
    result.load = (load_before + load_average()) / 2;

    long sent_total = 0, shown_total = 0;
    double slowest = 1e9;
    std::vector<double> latencies;
    for (int ch = 0; ch < senders; ++ch) {
        const std::map<long, double> sent = casting[ch]->sent();
        long sent_here = 0;
        for (const auto& [frame, at] : sent) sent_here += at >= t0 && at < t1;
        sent_total += sent_here;
        // The first sight is where the watch began, not a change.
        const long shown = seen[ch].empty() ? 0 : long(seen[ch].size()) - 1;
        shown_total += shown;
        slowest = std::min(slowest, double(shown) / (t1 - t0));
        // Each change: the latest frame of that number sent before it was seen.
        for (size_t k = 1; k < seen[ch].size(); ++k) {
            const Seen& s = seen[ch][k];
            double sent_at = -1;
            for (const auto& [frame, at] : sent)
                if (frame % kMarks == s.mark && at <= s.at) sent_at = at;
            if (sent_at >= 0 && s.at - sent_at < 1.0) latencies.push_back((s.at - sent_at) * 1000);
        }
    }
    fprintf(stderr, "%d senders, %.1f s: sent %ld frames, shown %ld; box CPU %.2f s; per window:", senders, t1 - t0,
            sent_total, shown_total, cpu1 - cpu0);
    for (int ch = 0; ch < senders; ++ch) fprintf(stderr, " %zu", seen[ch].size());
    fprintf(stderr, "\n  box CPU per frame sent, ms, by thread:%s\n",
            cpu_by_thread(threads0, threads1, sent_total).c_str());
    if (getenv("BOX_BENCH_DEBUG"))
        for (int ch = 0; ch < senders; ++ch) {
            const std::map<long, double> sent = casting[ch]->sent();
            fprintf(stderr, "sender %d: %zu frames logged, first %.2f last %.2f (watch %.2f to %.2f)\n%s\n", ch,
                    sent.size(), sent.empty() ? 0 : sent.begin()->second, sent.empty() ? 0 : sent.rbegin()->second,
                    t0, t1, casting[ch]->out().c_str());
        }
    if (sent_total > 0) result.shown_share = 100.0 * double(shown_total) / double(sent_total);
    result.slowest_fps = slowest;
    if (sent_total > 0) result.cpu_ms_per_frame = (cpu1 - cpu0) * 1000 / double(sent_total);
    result.latency_ms = median(latencies);
    return result;
}

// ffmpeg -threads 1 decoding the clip `copies` times at once on the box's
// CPUs: CPU milliseconds per frame, and wall milliseconds per frame of one.
struct PeerRun {
    double cpu_ms_per_frame = NAN;
    double load = NAN;
};

PeerRun peer_run(const Options& o, const std::string& clip, int frames, int copies)
{
    PeerRun result;
    const double load_before = load_average();
    std::vector<pid_t> children;
    for (int i = 0; i < copies; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("taskset", "taskset", "-c", o.cpus.c_str(), "ffmpeg", "-nostdin", "-threads", "1", "-i",
                   clip.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) children.push_back(pid);
    }
    double cpu = 0;
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
        cpu += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    result.load = (load_before + load_average()) / 2;
    if (ok && copies > 0) result.cpu_ms_per_frame = cpu * 1000 / double(frames) / copies;
    return result;
}

void print_row(const std::string& name, double ours, double peer, const char* unit, const char* target, double load)
{
    auto number = [](double v) { return std::isnan(v) ? std::string("null") : std::to_string(v); };
    printf("{\"name\": \"%s\", \"ours\": %s, \"peer\": %s, \"unit\": \"%s\", \"target\": \"%s\", \"load\": %s}\n",
           name.c_str(), number(ours).c_str(), number(peer).c_str(), unit, target, number(load).c_str());
    fflush(stdout);
}

void bench_casting(const Options& o, const std::string& clip, int frames)
{
    for (int senders : o.senders) {
        std::vector<double> shown, slowest, cpu, latency, peer_cpu, load;
        for (int rep = 0; rep < o.reps; ++rep) {
            CastRun box = cast_run(o, clip, senders);
            PeerRun peer = peer_run(o, clip, frames, senders);
            shown.push_back(box.shown_share);
            slowest.push_back(box.slowest_fps);
            cpu.push_back(box.cpu_ms_per_frame);
            latency.push_back(box.latency_ms);
            peer_cpu.push_back(peer.cpu_ms_per_frame);
            load.push_back(box.load);
            load.push_back(peer.load);
        }
        const std::string n = std::to_string(senders) + (senders == 1 ? " sender" : " senders");
        const double decode_ms = median(peer_cpu);
        print_row("box, " + n + ": frames shown of sent", median(shown), 100, "%", ">= 95", median(load));
        print_row("box, " + n + ": slowest window", median(slowest), kFps, "fps", "= source", median(load));
        print_row("box, " + n + ": CPU per decoded frame vs ffmpeg -threads 1", median(cpu), decode_ms, "ms",
                  "<= 1.2x", median(load));
        print_row("box, " + n + ": latency, last datagram to screen vs refresh + decode", median(latency),
                  kRefreshMs + decode_ms, "ms", "< 1x", median(load));
    }
}

void bench_memory(const Options& o, const std::string& clip)
{
    const double load_before = load_average();
    TestRoot root;
    std::unique_ptr<BoxProcess> box = start_box(root, o);
    if (!box) return;
    TempDir logs;
    std::vector<double> after;
    const double idle = rss_mb(box->host_pid());
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<Sender>> casting;
        for (int i = 0; i < 9; ++i) {
            casting.push_back(std::make_unique<Sender>(*box, clip, logs.path("/r" + std::to_string(round) + "s" +
                                                                               std::to_string(i)),
                                                       o.peer_cpus, i));
            if (!casting.back()->casting()) {
                fprintf(stderr, "sender %d of round %d does not cast\n", i, round);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(8));
        casting.clear();
        VirtualScreen screen;
        wait_until(
            [&] {
                return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && home_picture_shown(screen);
            },
            std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::seconds(3)); // the last pictures let go
        after.push_back(rss_mb(box->host_pid()));
        fprintf(stderr, "RSS after round %d: %.1f MB (idle %.1f MB)\n", round + 1, after.back(), idle);
    }
    const double load = (load_before + load_average()) / 2;
    print_row("box: RSS after 5 rounds of 9 senders vs after the first", after.back(), after.front(), "MB",
              "<= +20 MB", load);
}

void bench_idle(const Options& o)
{
    std::vector<double> share, load;
    for (int rep = 0; rep < o.reps; ++rep) {
        const double load_before = load_average();
        TestRoot root;
        const double started = monotonic_s();
        std::unique_ptr<BoxProcess> box = start_box(root, o);
        if (!box) return;
        const pid_t pid = box->host_pid();
        while (monotonic_s() < started + 40) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double cpu0 = process_cpu_s(pid), t0 = monotonic_s();
        while (monotonic_s() < started + 60) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        share.push_back(100 * (process_cpu_s(pid) - cpu0) / (monotonic_s() - t0));
        load.push_back((load_before + load_average()) / 2);
    }
    print_row("box idle, 40-60 s after start: CPU", median(share), NAN, "% of a core", "< 0.5", median(load));
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--cpus")
            o->cpus = v;
        else if (a == "--peer-cpus")
            o->peer_cpus = v;
        else if (a == "--reps")
            o->reps = std::max(1, atoi(v));
        else if (a == "--seconds")
            o->seconds = std::max(5, atoi(v));
        else if (a == "--only")
            o->only = v;
        else if (a == "--senders" && (atoi(v) == 1 || atoi(v) == 4 || atoi(v) == 9))
            o->senders = {atoi(v)};
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: box_bench [--cpus 2,3] [--peer-cpus 4,5] [--reps 3] [--seconds 20] "
                        "[--only cast|memory|idle] [--senders 1|4|9]\n");
        return 2;
    }
    std::string why;
    if (!BoxProcess::available(&why)) {
        fprintf(stderr, "box_bench: %s\n", why.c_str());
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::string clip = dir.path("/clip.h264");
    // Twelve seconds, sent over and over: a whole number of frame numbers.
    const int frames = 10 * kMarks;
    if ((o.only.empty() || o.only == "cast" || o.only == "memory") && !make_clip(clip, frames)) {
        fprintf(stderr, "box_bench: ffmpeg could not make the clip\n");
        return 1;
    }
    if (o.only.empty() || o.only == "cast") bench_casting(o, clip, frames);
    if (o.only.empty() || o.only == "memory") bench_memory(o, clip);
    if (o.only.empty() || o.only == "idle") bench_idle(o);
    return 0;
}
