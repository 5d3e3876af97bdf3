// The log under storms whose lines no server's share of the log covers: the
// connection layer's, those of the decoder, the display and the on-screen
// display that each video start and stop brings, and the picture decoder's.
// After a first burst a storm adds a couple of KB of log a second at most,
// and no more than 64 KB for each megabyte it sends; what a line's call site
// held back meanwhile is told in one line once the storm is over, on a box
// that writes nothing else as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/web/web_page.h"
#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr double kFirstBurst = 64 * 1024;
// A couple of KB: the 20 lines a second the sender port's own share gives
// all its peers together, and a line a second from each place further in.
constexpr double kPerSecond = 3 * 1024;
constexpr double kPerMegabyte = 64 * 1024;
const std::string kHeldBack = " lines from here held back - ";

// The log a storm caused: from its start until the box had been quiet a
// while after it, so that the counts held back are told in it too.
struct LogRun {
    std::string log;
    double seconds = 0; // the storm's own length
    long sent = 0;      // bytes it sent

    // The bytes of log the storm may add: a first burst, then a couple of
    // KB a second and 64 KB a megabyte sent, whichever is less.
    double allowed() const { return kFirstBurst + std::min(kPerSecond * seconds, kPerMegabyte * sent / (1 << 20)); }
    std::string figures() const
    {
        char text[256];
        snprintf(text, sizeof text,
                 "log %zu B in %.1f s for %ld B sent: %.0f B a second, %.0f B per MB; %.0f B allowed. Busiest sites:",
                 log.size(), seconds, sent, log.size() / std::max(seconds, 0.001),
                 sent > 0 ? log.size() / (sent / double(1 << 20)) : -1.0, allowed());
        return text + busiest_sites() + "\n" + log.substr(0, 4096);
    }

private:
    // The call sites that wrote the most, by the tag that ends each line.
    std::string busiest_sites() const
    {
        std::map<std::string, std::pair<long, long>> sites; // lines, bytes
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            // (Looked for within the line: a line without a tag is not.)
            const std::string_view line(log.data() + at, end - at);
            const size_t tag = line.rfind(" - ");
            const std::string site = tag == std::string::npos ? "?" : std::string(line.substr(tag + 3));
            sites[site].first += 1;
            sites[site].second += static_cast<long>(end + 1 - at);
        }
        std::vector<std::pair<long, std::string>> by_bytes;
        for (const auto& [site, counts] : sites)
            by_bytes.emplace_back(counts.second, " " + site + " " + std::to_string(counts.first) + " lines " +
                                                     std::to_string(counts.second) + " B;");
        std::sort(by_bytes.rbegin(), by_bytes.rend());
        std::string out;
        for (size_t i = 0; i < by_bytes.size() && i < 8; ++i) out += by_bytes[i].second;
        return out;
    }
};

class LogStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
    }
};

// Waits until the box's log has not grown for `still` (by default two
// seconds: a site tells its count a second after its last line held back),
// or `within`; whether it kept still that long.
bool wait_quiet(const BoxProcess& box, std::chrono::seconds still = 2s, std::chrono::seconds within = 60s)
{
    size_t size = box.output_size();
    auto still_since = std::chrono::steady_clock::now();
    return wait_until([&] {
        const size_t now_size = box.output_size();
        if (now_size != size) {
            size = now_size;
            still_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - still_since >= still;
    }, within);
}

// When a line of the log was written, in seconds of its day, from the time
// it starts with ("20261215 12:19:38.320567 UTC ..."); -1 without one.
double written_at(const std::string& line)
{
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (sscanf(line.c_str(), "%*8d %d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
    return hours * 3600 + minutes * 60 + seconds;
}

// The tag that ends a line: the file, line and function it was written at.
std::string place_of(const std::string& line)
{
    const size_t tag = line.rfind(" - ");
    return tag == std::string::npos ? "" : line.substr(tag + 3);
}

// The lines call sites in `file` wrote that hold `text`, and those they
// held back, told since.
long lines_of(const std::string& log, const std::string& file, const std::string& text)
{
    long lines = 0;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = log.substr(at, end - at);
        if (line.find(" - " + file + ":") == std::string::npos) continue;
        if (const size_t told = line.find(kHeldBack); told != std::string::npos)
            lines += std::stol(line.substr(line.rfind(' ', told - 1) + 1));
        else
            lines += line.find(text) != std::string::npos;
    }
    return lines;
}

// Runs net_storm with `args` to its end and takes the log it caused.
LogRun storm_log(const BoxProcess& box, std::vector<std::string> args)
{
    LogRun run;
    const size_t before = box.output().size();
    const auto start = std::chrono::steady_clock::now();
    Program storm(storm_command(box, std::move(args)));
    EXPECT_EQ(storm.wait(120s), 0) << storm.err();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.sent = report_number(storm_report(storm.out()), "sent");
    wait_quiet(box);
    run.log = box.output().substr(before);
    printf("%s", storm.out().c_str());
    return run;
}

void expect_bounded(const LogRun& run)
{
    printf("%s\n", run.figures().substr(0, run.figures().find('\n')).c_str());
    EXPECT_GT(run.sent, 0) << run.figures();
    EXPECT_LE(run.log.size(), run.allowed()) << run.figures();
}

// The lines that were written on the console, past the logger: a suite of
// their own, to keep each program well inside CTest's limit on a loaded
// machine.
using ConsoleStorms = LogStorms;

// Discovery requests from any host of the LAN, a thousand a second for about
// five seconds, each with all four of its fields longer than the box keeps:
// every field cut wrote a line of its own on the console, past any backstop
// (74.7 MB of log in 574 s, 131 KB a second).
TEST_F(ConsoleStorms, DiscoveryRequestsWithOverLongFieldsAddAFewKBOfLogASecond)
{
    TestRoot root;
    // A default route, so that the discovery joins its group on the wired link.
    BoxProcess box(root, {{"eth0,ip=192.168.1.100/24,gw=192.168.1.1"}});
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    // The fields hold 63, 31, 31 and 63 characters.
    const std::string request = R"({"MsgName":")" + std::string(80, 'M') + R"(","Device_Type":")" +
                                std::string(40, 'D') + R"(","Odm_Name":")" + std::string(40, 'O') +
                                R"(","Product_Id":")" + std::string(80, 'P') + R"("})";
    // The discovery opens its socket a while after start-up: one request at
    // a time until one is read.
    const size_t before = box.output_size();
    ASSERT_TRUE(wait_until([&] {
        run_program(storm_command(box, {"udp", "--port", "50000", to_hex(request)}), 10s);
        return box.output().find("parameter size", before) != std::string::npos;
    }, 60s)) << box.output();
    LogRun run = storm_log(box, {"udp", "--port", "50000", "--rounds", "5000", "--every", "1", to_hex(request)});
    run.sent *= static_cast<long>(request.size()); // (the storm counts datagrams)
    expect_bounded(run);
    // The box read them (a tenth at least, on a loaded machine): four fields
    // cut each, written or held back and told.
    EXPECT_GE(lines_of(run.log, "json_map.cpp", "parameter size"), 4 * 500) << run.figures();
}

// A box without its wired link (a board whose cable driver is missing, this
// PC without eth0): each second the supervisor asks for the link and the
// discovery for its address, and each failure wrote a line on the console,
// past the logger and its backstop (439 "mac ioctl error" in 7.5 min). Over
// twenty of its seconds, every line the box writes is a log line, each place
// in the code keeps to its first burst and then a line a second, and the
// log grows by a couple of KB a second at most.
TEST_F(ConsoleStorms, WithoutItsWiredLinkEveryLineIsALogLineAtItsPlacesPace)
{
    TestRoot root;
    NamespaceOptions options;
    options.links = {};
    BoxProcess box(root, options);
    ASSERT_TRUE(wait_startup_over(root, 60s)) << box.output();
    const size_t before = box.output_size();
    const auto start = std::chrono::steady_clock::now();
    // Twenty of the supervisor's rounds, each asking for the link in vain.
    auto link_asked = [&] { return count_of(box.output().substr(before), "No such device"); };
    const bool asked = wait_until([&] { return link_asked() >= 20; }, 120s);
    LogRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.log = box.output().substr(before);
    const std::string whole = box.output();
    EXPECT_TRUE(asked) << link_asked() << " link requests failed and were logged. " << run.figures();
    // Lines the logger did not write: without its time, level and tag.
    const std::regex log_line(
        R"(\d{8} \d\d:\d\d:\d\d\.\d{6} \S+ \d+ (TRACE|DEBUG|INFO |WARN |ERROR|FATAL) .* - \S+:\d+ .*)");
    long lines = 0, others = 0;
    std::string shown;
    for (size_t at = 0, end; (end = whole.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = whole.substr(at, end - at);
        ++lines;
        if (std::regex_match(line, log_line)) continue;
        if (++others <= 10) shown += "  " + line + "\n";
    }
    printf("%ld of the %ld lines the box wrote are no log lines; %s\n", others, lines,
           run.figures().substr(0, run.figures().find('\n')).c_str());
    EXPECT_EQ(others, 0) << others << " of the " << lines << " lines the box wrote are no log lines:\n" << shown;
    // A couple of KB a second, whatever start-up left to say.
    EXPECT_LE(run.log.size(), kFirstBurst + kPerSecond * run.seconds)
        << "allowed: " << kFirstBurst + kPerSecond * run.seconds << " B; " << run.figures();
}

// Connections that send one byte and close with a reset, eight at a time
// from eight addresses for five seconds: each one's read fails, a line each
// where nothing counted them (3.4 MB of log in 10 s). The storm sends next
// to nothing: what the sender port's own share gives its connections' lines
// (20 a second) keeps within 64 KB a megabyte only as long as its first
// burst lasts.
TEST_F(LogStorms, ConnectionsResetAfterOneByteAddAFewKBOfLogASecond)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const LogRun run = storm_log(box, {"send", "--port", "10000", "--conns", "8", "--bind", "127.0.3.1", "--addresses",
                                       "8", "--total", "10000000", "--for", "5", "--close", "--reset", "--hold", "0",
                                       "66"});
    expect_bounded(run);
    // The read failures held back are told, in a line naming where.
    EXPECT_NE(run.log.find(kHeldBack + "tcp_conn.cpp:"), std::string::npos) << run.figures();
}

// Each start and stop of a video wrote some 17 lines further in than the
// sender's share of the log reached. Senders from eight addresses, each
// greeting, then starting and stopping its video four times (as many as a
// sender may at once) and leaving half a second later: 7.4 KB sent added
// 114 KB of log in 10 s. Then, on the same box, one sender doing so as fast
// as it is let, coming back each time it has had its four: 90 to 135 KB of
// log each 10 s.
TEST_F(LogStorms, VideoStartsAndStopsAddAFewKBOfLogASecond)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const std::string greeting = to_hex(loopback::frame(sender::greeting_msg(false)));
    const std::string start_stop = to_hex(sender::one(0x13) + sender::one(0x14)) + "*4";
    for (const int addresses : {8, 1}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        const std::string n = std::to_string(addresses);
        const LogRun run = storm_log(box, {"send", "--port", "10000", "--conns", n, "--bind", "127.0.1.1",
                                           "--addresses", n, "--total", "1000000", "--for", "10", "--close",
                                           "--close-after", "500", "--hold", "0", greeting, start_stop});
        // Decoders that ran and stopped, a line of the decode thread each.
        EXPECT_GE(lines_of(run.log, "dec_thread.cpp", " quit..."), 4) << run.figures();
        expect_bounded(run);
    }
}

// A picture that is no JPEG, uploaded as the standby picture 600 times as
// fast as curl goes: each upload is decoded and refused with lines of the
// web callbacks and the picture decoder, which no share of the log covers.
TEST_F(LogStorms, ACorruptPictureUploadedAgainAndAgainAddsAFewKBOfLogASecond)
{
    if (geteuid() != 0 || !installed("curl")) GTEST_SKIP() << "needs root and curl";
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_until([&] { return page_served(box); }, 60s)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const std::string cookie = page_login(box, "admin", "admin");
    ASSERT_FALSE(cookie.empty()) << box.output();
    // 100 bytes of noise named .jpg.
    TempDir dir;
    std::string noise;
    for (uint32_t x = 12345, i = 0; i < 100; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const std::string picture = dir.write("bad.jpg", noise);

    LogRun run;
    const size_t before = box.output().size();
    const auto start = std::chrono::steady_clock::now();
    ProgramRun storm = run_program(box.in_network({"curl", "-s", "-o", "/dev/null", "-w",
                                                   "%{http_code} %{size_request} %{size_upload}\n", "-b", cookie,
                                                   "-F", "file=@" + picture,
                                                   page_url("/do?section=standby_screen&action=upload&n=[1-600]")}),
                                   300s);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long uploads = 0;
    std::istringstream replies(storm.out);
    for (std::string line; std::getline(replies, line);) {
        long code = 0, request = 0, upload = 0;
        if (sscanf(line.c_str(), "%ld %ld %ld", &code, &request, &upload) != 3) continue;
        uploads += code == 200;
        run.sent += request + upload;
    }
    wait_quiet(box);
    run.log = box.output().substr(before);
    printf("%ld uploads refused\n", uploads);
    // (A loaded machine may see a kept connection closed under a request.)
    EXPECT_GT(uploads, 500) << storm.out.substr(0, 1024) << run.figures();
    EXPECT_GE(count_of(run.log, "header file error"), 1u) << run.figures();
    expect_bounded(run);
    EXPECT_NE(root.read("/picture/home.jpg"), noise);
}

// A suite of its own: it waits out the box's start-up and a silence, and
// runs apart from the storms.
using QuietBoxLog = LogStorms;

// What a place held back is told a second or two after its last line held
// back, however quiet the box is then: no other line has to come first.
// With its supervising process there (whose absence it would tell every
// three seconds), and once its start-up check of the USB disks is over and
// its player has looked at each disk (half a minute in, a line each), the
// box is left until it has written nothing for eight seconds. Then
// connections that send a byte and reset, for three seconds, take the
// connection layer's read failures past their first burst. That place's
// count is told less than eight seconds after the last of its lines
// written: left to the next line from anywhere, it would wait at least the
// silence this same box has just kept.
TEST_F(QuietBoxLog, WhatAPlaceHeldBackIsToldWithoutWaitingForAnotherLine)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    Program supervisor(storm_command(box, {"serve", "--port", "65000", "--for", "120", "--hold", "600"}));
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const std::string last_disk = " open " + root.path("/media/usb7") + " failed";
    ASSERT_TRUE(wait_until([&] { return box.output().find(last_disk) != std::string::npos; }, 120s)) << box.output();
    constexpr std::chrono::seconds kSilence = 8s;
    ASSERT_TRUE(wait_quiet(box, kSilence, 120s)) << "the box kept writing:\n" << box.output();
    const size_t before = box.output_size();
    Program storm(storm_command(box, {"send", "--port", "10000", "--conns", "8", "--bind", "127.0.3.1",
                                      "--addresses", "8", "--total", "10000000", "--for", "3", "--close", "--reset",
                                      "--hold", "0", "66"}));
    ASSERT_EQ(storm.wait(120s), 0) << storm.err();
    std::vector<std::string> lines;
    auto told = lines.end();
    wait_until([&] {
        lines.clear();
        std::istringstream log(box.output().substr(before));
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        told = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(kHeldBack + "tcp_conn.cpp:") != std::string::npos;
        });
        return told != lines.end();
    }, 60s);
    const std::string log = box.output().substr(before);
    ASSERT_TRUE(told != lines.end()) << "the read failures held back were never told:\n" << log.substr(0, 4096);
    const auto written = std::find_if(std::make_reverse_iterator(told), lines.rend(), [&](const std::string& line) {
        return place_of(line) == place_of(*told);
    });
    ASSERT_TRUE(written != lines.rend()) << log.substr(0, 4096);
    double after = written_at(*told) - written_at(*written);
    if (after < 0) after += 24 * 3600; // over midnight
    printf("told %.2f s after the place's last line written\n", after);
    EXPECT_LT(after, static_cast<double>(kSilence.count())) << *written << "\n" << *told;
}

} // namespace
