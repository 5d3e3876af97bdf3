// VUD discovery of the running box, in its own namespaces: a management
// application (Python on the box's network) asks the group for boxes and
// reads the answer with its own JSON reader.
#include <gtest/gtest.h>

#include <string>

#include "box_harness.h"
#include "common/program.h"

using namespace e2e;

namespace {

// Joins 224.0.1.2:50000, asks for boxes of ODM "ACME" once a second (the
// box joins the group some time after its start) and prints the first
// answer, then its keys in their order.
const char* kManager = R"(
import json, socket, struct, sys, time
group, port = "224.0.1.2", 50000
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(group), bytes(4)))
s.settimeout(1.0)
request = json.dumps({"MsgName": "searchdevice", "Device_Type": "ZiruvEvuzedozedEveziZ",
                      "Odm_Name": "ACME", "Product_Id": "QIRVAN"}).encode()
deadline = time.time() + 60
while time.time() < deadline:
    s.sendto(request, (group, port))
    try:
        while True:
            message = json.loads(s.recvfrom(65536)[0])
            if message.get("MsgName") == "SearchDeviceAck":
                print(json.dumps(message, sort_keys=True))
                print(",".join(message))
                sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
)";

TEST(VudDiscovery, SearchIsAnsweredOnTheGroup)
{
    std::string why;
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(installed("python3"));
    TestRoot root;
    root.set_setting("mpp", "odm_name", "ACME");
    // A default route, so the group is joined on the wired link.
    BoxProcess box(root, {{"eth0,ip=192.168.1.100/24,gw=192.168.1.1"}});
    ProgramRun manager = run_program(box.in_network({"python3", "-c", kManager}));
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
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(installed("python3"));
    TestRoot root;
    root.set_setting("mpp", "odm_name", "ACME");
    // Wired with the factory static address, which carries its prefix.
    root.set_setting("wired", "wired_use_dhcp", "0");
    BoxProcess box(root, {{"eth0,ip=192.168.1.100/24,gw=192.168.1.1"}});
    ProgramRun manager = run_program(box.in_network({"python3", "-c", kManager}));
    ASSERT_EQ(manager.status, 0) << manager.err << box.output();
    EXPECT_NE(manager.out.find(R"("Wired_IpAddr": "192.168.1.100/24")"), std::string::npos) << manager.out;
}

} // namespace
