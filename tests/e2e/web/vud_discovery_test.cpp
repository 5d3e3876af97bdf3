// VUD discovery of the running box, in its own namespaces: a management
// application (Python on the box's network) asks the group for boxes and
// reads the answer with its own JSON reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "common/text_match.h"
#include "web_page.h"

using namespace e2e;

namespace {

// Joins 224.0.1.2:50000, asks for boxes of ODM "ACME" with the message named
// first on its command line, once a second (the box joins the group some
// time after its start), and prints the first answer to it, then its keys in
// their order, then when it first asked and when the answer came (seconds
// of the monotonic clock).
const char* kManager = R"(
import json, socket, struct, sys, time
group, port = "224.0.1.2", 50000
name = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(group), bytes(4)))
s.settimeout(1.0)
request = json.dumps({"MsgName": name, "Device_Type": "ZiruvEvuzedozedEveziZ",
                      "Odm_Name": "ACME", "Product_Id": "QIRVAN"}).encode()
asked = time.monotonic()
deadline = asked + 60
while time.monotonic() < deadline:
    s.sendto(request, (group, port))
    try:
        while True:
            message = json.loads(s.recvfrom(65536)[0])
            if str(message.get("MsgName")).lower() == name.lower() + "ack":
                answered = time.monotonic()
                print(json.dumps(message, sort_keys=True))
                print(",".join(message))
                print("%.3f %.3f" % (asked, answered))
                sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
)";

bool can_ask(std::string* why)
{
    if (!BoxProcess::available(why)) return false;
    *why = "needs python3";
    return installed("python3");
}

TEST(VudDiscovery, SearchIsAnsweredOnTheGroup)
{
    std::string why;
    if (!can_ask(&why)) GTEST_SKIP() << why;
    TestRoot root;
    root.set_setting("mpp", "odm_name", "ACME");
    // A default route, so the group is joined on the wired link.
    BoxProcess box(root, {{"eth0,ip=192.168.1.100/24,gw=192.168.1.1"}});
    ProgramRun manager = run_program(box.in_network({"python3", "-c", kManager, "searchdevice"}));
    ASSERT_EQ(manager.status, 0) << manager.err << box.output();
    EXPECT_NE(manager.out.find(R"("Device_Type": "ACME_9G")"), std::string::npos) << manager.out;
    EXPECT_NE(manager.out.find(R"("Odm_Name": "ACME")"), std::string::npos) << manager.out;
    EXPECT_NE(manager.out.find(R"("Product_Id": "QIRVAN")"), std::string::npos) << manager.out;
    // Wired and by DHCP (the factory settings): the link's own address.
    EXPECT_NE(manager.out.find(R"("Wired_IpAddr": "192.168.1.100")"), std::string::npos) << manager.out;
    EXPECT_NE(manager.out.find(R"("RunTime": )"), std::string::npos) << manager.out;
    EXPECT_NE(manager.out.find("\nMsgName,Wifi_SSID,Wired_IpAddr,Wired_MacAddr,Device_Type,Product_Id,RunTime,"
                               "Device_Ver,Odm_Name\n"),
              std::string::npos)
        << manager.out;
}

TEST(VudDiscovery, AStaticAddressIsAnsweredWhole)
{
    std::string why;
    if (!can_ask(&why)) GTEST_SKIP() << why;
    TestRoot root;
    root.set_setting("mpp", "odm_name", "ACME");
    // Wired with the factory static address, which carries its prefix.
    root.set_setting("wired", "wired_use_dhcp", "0");
    BoxProcess box(root, {{"eth0,ip=192.168.1.100/24,gw=192.168.1.1"}});
    ProgramRun manager = run_program(box.in_network({"python3", "-c", kManager, "searchdevice"}));
    ASSERT_EQ(manager.status, 0) << manager.err << box.output();
    EXPECT_NE(manager.out.find(R"("Wired_IpAddr": "192.168.1.100/24")"), std::string::npos) << manager.out;
}

// One answer as the management application read it.
struct Answer {
    std::string text; // the answer, or why there is none
    std::string address;
    long run_time = -1;
    double asked = 0, answered = 0; // monotonic seconds
};

Answer ask(const BoxProcess& box, const char* name)
{
    ProgramRun manager = run_program(box.in_network({"python3", "-c", kManager, name}));
    Answer answer;
    answer.text = manager.out + manager.err;
    if (manager.status != 0) return answer;
    std::vector<std::string> address = text_match::search(manager.out, R"re("Wired_IpAddr": "([^"]*)")re");
    std::vector<std::string> run_time = text_match::search(manager.out, R"re("RunTime": (-?[0-9]+))re");
    std::vector<std::string> times = text_match::search(manager.out, R"re(\n([0-9.]+) ([0-9.]+)\n)re");
    if (address.empty() || run_time.empty() || times.empty()) return answer;
    answer.address = address[1];
    answer.run_time = std::stol(run_time[1]);
    answer.asked = std::stod(times[1]);
    answer.answered = std::stod(times[2]);
    return answer;
}

// The management application lists the box at the address it answers with:
// each answer, to either message, carries the address of its moment, after
// eth0's address changed as DHCP would change it and after a static address
// was saved from the web page; and its running time, taken between the ask
// and the answer, moves on with the clock.
TEST(VudDiscovery, AnswersCarryTheAddressAndRunningTimeOfTheirMoment)
{
    std::string why;
    if (!can_ask(&why)) GTEST_SKIP() << why;
    if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "needs curl and nsenter";
    TestRoot root;
    root.set_setting("mpp", "odm_name", "ACME");
    BoxProcess box(root, {{"eth0,ip=10.9.0.5/24,gw=10.9.0.1"}});
    const char* kMessages[] = {"SearchDevice", "UpdateDeviceInfo"};

    // By DHCP (the factory settings): the link's address. The first ask
    // waits for the box's socket; the running time is taken from the
    // answers after it.
    std::map<std::string, Answer> before;
    for (const char* name : {"SearchDevice", "SearchDevice", "UpdateDeviceInfo"}) {
        before[name] = ask(box, name);
        ASSERT_EQ(before[name].address, "10.9.0.5") << name << ": " << before[name].text << box.output();
    }
    // The running time counts whole seconds: the asks below start three
    // seconds after these answers at least (the time itself is what is
    // waited for), so that it must have moved on.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    struct Change {
        const char* what;
        std::function<std::string()> make; // what went wrong, "" when done
        const char* address;
    } changes[] = {
        {"eth0's address changed by DHCP",
         [&] {
             // As dhcpcd does: the old address goes, the new one and the
             // route come.
             ProgramRun ip = run_program(box.in_network(
                 {"sh", "-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin; ip address del 10.9.0.5/24 dev eth0 && "
                              "ip address add 10.9.0.77/24 dev eth0 && ip route add default via 10.9.0.1"}));
             return ip.status == 0 ? std::string() : "ip: " + ip.err;
         },
         "10.9.0.77"},
        {"a static address saved from the web page",
         [&] {
             const std::string cookie = page_login(box, "admin", "admin");
             if (cookie.empty()) return std::string("login refused");
             // Every field of the section, as the page sends it.
             const std::string reply = page_curl(
                 box, {"-b", cookie,
                       page_url("/do?section=network_settings&action=save&wired_on=true&wired_use_dhcp=false"
                                "&wired_ipaddr=10.9.0.88%2F24&wired_ipmask=255.255.255.0"
                                "&wired_ipgateway=10.9.0.1&wired_pridns=10.9.0.1")});
             return text_match::search(reply, R"re("err_code":\s*0\b)re").empty() ? "save: " + reply : std::string();
         },
         "10.9.0.88/24"},
    };
    std::map<std::string, Answer> after;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::string failed = change.make();
        ASSERT_EQ(failed, "") << box.output();
        for (const char* name : kMessages) {
            after[name] = ask(box, name);
            EXPECT_EQ(after[name].address, change.address) << name << ": " << after[name].text;
        }
    }

    // RunTime is the uptime in whole seconds, taken between the ask and the
    // answer: two of them differ by the time between the asks, give or take
    // a second.
    for (const char* name : kMessages) {
        const Answer& first = before[name];
        const Answer& last = after[name];
        const double least = last.asked - first.answered, most = last.answered - first.asked;
        const long moved = last.run_time - first.run_time;
        char between[64];
        snprintf(between, sizeof(between), "%.2f to %.2f s", least, most);
        printf("%s: RunTime %ld then %ld over %s between the asks\n", name, first.run_time, last.run_time, between);
        EXPECT_GE(least, 3.0) << name << ": " << between;
        EXPECT_TRUE(moved >= least - 1 && moved <= most + 1)
            << name << ": RunTime " << first.run_time << " then " << last.run_time << " (+" << moved << " s) over "
            << between << " between the asks\n"
            << first.text << last.text;
    }
}

} // namespace
