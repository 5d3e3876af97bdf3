// VUD discovery's answers, and its thread's pace.
#include "web/vud.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/wait_until.h"


namespace {

tagDeviceInfo box(const char* odm)
{
    tagDeviceInfo info = {};
    info.RunTime = 1234;
    snprintf(info.Wired_IpAddr, sizeof(info.Wired_IpAddr), "192.168.1.100");
    snprintf(info.Wired_MacAddr, sizeof(info.Wired_MacAddr), "02:00:00:00:00:01");
    snprintf(info.Odm_Name, sizeof(info.Odm_Name), "%s", odm);
    snprintf(info.Wifi_SSID, sizeof(info.Wifi_SSID), "Room 4");
    snprintf(info.Device_Type, sizeof(info.Device_Type), "%s_9G", odm);
    snprintf(info.Device_Ver, sizeof(info.Device_Ver), "1.0.04");
    return info;
}

std::string request(const char* name, const char* odm, const char* type = "ZiruvEvuzedozedEveziZ",
                    const char* product = "QIRVAN")
{
    return std::string("{\"MsgName\":\"") + name + "\",\"Device_Type\":\"" + type + "\",\"Odm_Name\":\"" + odm +
           "\",\"Product_Id\":\"" + product + "\"}";
}

std::vector<std::string> keys_of(const std::string& text)
{
    std::vector<std::string> keys;
    cJSON* json = cJSON_Parse(text.c_str());
    for (cJSON* item = json ? json->child : nullptr; item; item = item->next) keys.push_back(item->string);
    cJSON_Delete(json);
    return keys;
}

// What the device-info read gives, and how often it was made.
tagDeviceInfo g_self = {};
int32_t g_self_status = 0;
int g_self_reads = 0;

int32_t read_self(tagDeviceInfo* info)
{
    ++g_self_reads;
    *info = g_self;
    return g_self_status;
}

class VudAnswer : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_self = box("ACME");
        g_self_status = 0;
        g_self_reads = 0;
    }
    static std::string answer(const std::string& text) { return vud_answer(text.c_str(), read_self); }
};

TEST_F(VudAnswer, AnswersOnlyRequestsMeantForThisBox)
{
    std::string ack = answer(request("searchdevice", "ACME"));
    cJSON* json = cJSON_Parse(ack.c_str());
    ASSERT_TRUE(json) << ack;
    EXPECT_STREQ(cJSON_GetObjectItem(json, "MsgName")->valuestring, "SearchDeviceAck");
    EXPECT_STREQ(cJSON_GetObjectItem(json, "Product_Id")->valuestring, "QIRVAN");
    EXPECT_STREQ(cJSON_GetObjectItem(json, "Device_Type")->valuestring, "ACME_9G");
    EXPECT_STREQ(cJSON_GetObjectItem(json, "Wifi_SSID")->valuestring, "Room 4");
    EXPECT_EQ(cJSON_GetObjectItem(json, "RunTime")->valueint, 1234);
    cJSON_Delete(json);
    EXPECT_EQ(keys_of(ack), (std::vector<std::string>{"MsgName", "Wifi_SSID", "Wired_IpAddr", "Wired_MacAddr",
                                                       "Device_Type", "Product_Id", "RunTime", "Device_Ver",
                                                       "Odm_Name"}));
    EXPECT_NE(answer(request("UpdateDeviceInfo", "ACME")).find("\"UpdateDeviceInfoAck\""), std::string::npos);

    // Not for this box, not a request, or not JSON: no answer. The device
    // information is read only where the ODM name decides (a host of the
    // LAN may send a thousand datagrams a second).
    struct Case {
        std::string text;
        int reads;
    } cases[] = {
        {request("SearchDevice", "OTHER"), 1},
        {request("SearchDevice", "acme"), 1},
        {request("Reboot", "ACME"), 1},
        {request("SearchDevice", "ACME", "ACME_9G"), 0},
        {request("SearchDevice", "ACME", "ZiruvEvuzedozedEveziZ", "qirvan"), 0},
        {request("SearchDeviceAck", "ACME"), 0},
        {request("DeviceOnline", "ACME"), 0},
        {request("UpdateDeviceInfoAck", "ACME"), 0},
        {"not json", 0},
        {"{\"MsgName\":5}", 0},
    };
    for (const Case& c : cases) {
        g_self_reads = 0;
        EXPECT_EQ(answer(c.text), "") << c.text;
        EXPECT_EQ(g_self_reads, c.reads) << c.text;
    }
    // Without an ODM name only requests with an empty one pass.
    g_self = box("");
    EXPECT_NE(answer(request("SearchDevice", "")), "");
}

// Each answer carries the device information read for it: the address and
// running time of its moment; a read that fails answers nothing.
TEST_F(VudAnswer, EachAnswerIsMadeFromAReadOfItsOwn)
{
    struct Case {
        const char* message;
        const char* address;
        int32_t run_time;
        int32_t status;
    } cases[] = {
        {"SearchDevice", "10.9.0.5", 100, 0},     {"UpdateDeviceInfo", "10.9.0.5", 100, 0},
        {"SearchDevice", "10.9.0.77", 107, 0},    {"UpdateDeviceInfo", "10.9.0.88/24", 112, 0},
        {"SearchDevice", "10.9.0.88/24", 113, -1}, {"UpdateDeviceInfo", "10.9.0.88/24", 114, 0},
    };
    int reads = 0;
    for (const Case& c : cases) {
        snprintf(g_self.Wired_IpAddr, sizeof(g_self.Wired_IpAddr), "%s", c.address);
        g_self.RunTime = c.run_time;
        g_self_status = c.status;
        const std::string ack = answer(request(c.message, "ACME"));
        EXPECT_EQ(g_self_reads, ++reads) << c.message << " at " << c.run_time;
        if (c.status != 0) {
            EXPECT_EQ(ack, "") << c.message << " at " << c.run_time;
            continue;
        }
        cJSON* json = cJSON_Parse(ack.c_str());
        ASSERT_TRUE(json) << c.message << " at " << c.run_time << ": " << ack;
        const cJSON* address = cJSON_GetObjectItem(json, "Wired_IpAddr");
        const cJSON* run_time = cJSON_GetObjectItem(json, "RunTime");
        EXPECT_STREQ(cJSON_IsString(address) ? address->valuestring : "<none>", c.address) << ack;
        EXPECT_EQ(cJSON_IsNumber(run_time) ? run_time->valueint : -1, c.run_time) << ack;
        cJSON_Delete(json);
    }
}

std::set<std::string> own_threads()
{
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// Times the thread gave up its CPU to wait (each sleep or blocking call).
long voluntary_switches(const std::string& thread)
{
    std::ifstream status("/proc/self/task/" + thread + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
    return -1;
}

std::atomic<int> g_reads{0};

int32_t failing_read(tagDeviceInfo*)
{
    ++g_reads;
    return -1;
}

void quiet_log(int, const char*, ...) {}

// Without its device information the thread tries again once a second and
// sleeps in between, not in short naps; stopping ends that wait.
TEST(Vud, RetriesOnceASecondWithoutWakingInBetween)
{
    const std::set<std::string> before = own_threads();
    VudParam param = {failing_read, quiet_log};
    ASSERT_EQ(VUDMainInitialize(&param), 0);
    std::string thread;
    for (const std::string& id : own_threads())
        if (!before.count(id)) thread = id;
    ASSERT_FALSE(thread.empty());

    // Three pauses between four tries.
    ASSERT_TRUE(wait_until([] { return g_reads.load() >= 4; }, std::chrono::seconds(60)));
    const long switches = voluntary_switches(thread);
    // About one wait per pause (plus a few for starting); naps of 100 ms
    // would give at least 30.
    EXPECT_GE(switches, 0);
    EXPECT_LT(switches, 15);

    EXPECT_EQ(VUDMainDeinit(), 0);
    const int reads = g_reads.load();
    // The thread has returned once it is joined; the kernel lists it a
    // moment longer, until it has finished leaving.
    EXPECT_TRUE(wait_until([&] { return own_threads().count(thread) == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(g_reads.load(), reads);
}

} // namespace
