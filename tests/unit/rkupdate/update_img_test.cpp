// Firmware images: the container heads and MD5 checked before anything is
// written, partitions written from an upload or found on a USB disk at
// start with the disk's boot pictures, the GUID partition table and its
// backup header read back by sfdisk, and the MD5 check of our own.
#include "rkupdate/update_img.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/firmware_image.h"
#include "common/log_capture.h"
#include "common/program.h"
#include "common/search_path.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "main.h"

namespace {

using namespace fw_image;

TEST(UpdateImage, AGoodImageIsReadWhole)
{
    TempDir dir;
    std::string path = dir.write("update.img", make_image(good_layout()));
    ImageInfo info;
    ASSERT_EQ(parse_update_image(path.c_str(), &info), 0);
    ASSERT_EQ(info.items.size(), 5u);
    EXPECT_EQ(info.items[0].name, "parameter");
    // The boot loader comes from the head's boot part.
    EXPECT_EQ(info.items[1].position, 102u);
    EXPECT_EQ(info.items[1].size, 16u);
    std::string image = dir.read("update.img");
    EXPECT_EQ(image.substr(info.items[2].position, info.items[2].size), std::string(3000, 'K'));
    EXPECT_EQ(info.machine_model, "RK3566");
}

// The image's own texts (an item's file name, the package's manufacturer)
// reach the log with their control bytes escaped: no line of it is split.
TEST(UpdateImage, TheImagesTextsAreLoggedEscaped)
{
    ImageLayout layout = good_layout();
    layout.items[2].file = "boot\nforged line\x1b[2J";
    std::string body = make_image(layout);
    body.resize(body.size() - 32);
    memcpy(body.data() + 102 + 16 + 72, "maker\r\n", 7); // the package follows the 16-byte boot part
    TempDir dir;
    std::string path = dir.write("update.img", body + md5_text(body));
    LogCapture log(Logger::INFO);
    ImageInfo info;
    ASSERT_EQ(parse_update_image(path.c_str(), &info), 0);
    EXPECT_TRUE(log.contains("file boot\\x0aforged line\\x1b[2J size 3000")) << log.str();
    EXPECT_TRUE(log.contains("manufacturer maker\\x0d\\x0a machine_info")) << log.str();
    EXPECT_FALSE(log.contains("\nforged line")) << log.str();
}

TEST(UpdateImage, RefusedImages)
{
    TempDir dir;
    struct Case {
        const char* why;
        ImageLayout layout;
        std::function<void(std::string&)> damage;
    };
    std::vector<Case> cases;
    ImageLayout upper = good_layout();
    upper.upper_md5 = true;
    cases.push_back({"upper-case MD5", upper, nullptr});
    ImageLayout signed_tail = good_layout();
    signed_tail.tail_padding = 200 - 32;
    cases.push_back({"signed image (200-byte tail)", signed_tail, nullptr});
    cases.push_back({"a byte changed", good_layout(), [](std::string& s) { s[5000] ^= 1; }});
    cases.push_back({"head magic", good_layout(), [](std::string& s) { s[0] = 'X'; }});
    cases.push_back({"package magic", good_layout(), [](std::string& s) { s[102 + 16] = 'X'; }});
    ImageLayout many = good_layout();
    many.count_override = 33;
    cases.push_back({"33 items", many, nullptr});
    ImageLayout beyond = good_layout();
    beyond.count_override = 6; // the sixth entry is empty: no name
    cases.push_back({"item without a name", beyond, nullptr});
    for (const char* name : {"../boot", "a/b", "..", "."}) {
        ImageLayout bad = good_layout();
        bad.items[2].name = name;
        cases.push_back({name, bad, nullptr});
    }
    ImageLayout unterminated = good_layout();
    unterminated.items[2].name = std::string(32, 'n');
    cases.push_back({"32-byte name", unterminated, nullptr});
    cases.push_back({"item past the end", good_layout(), [](std::string& s) {
                         put32(s, 102 + 16 + 140 + 2 * 112 + 108, 0x7FFFFFFF);
                     }});
    cases.push_back({"cut short", good_layout(), [](std::string& s) { s.resize(3000); }});

    for (Case& c : cases) {
        std::string image = make_image(c.layout);
        if (c.damage) {
            c.damage(image);
            if (image.size() > 32) { // keep the MD5 right so only the damage refuses it
                std::string body = image.substr(0, image.size() - 32);
                if (std::string(c.why) != "a byte changed") image = body + md5_text(body);
            }
        }
        std::string path = dir.write("bad.img", image);
        ImageInfo info;
        EXPECT_EQ(parse_update_image(path.c_str(), &info), -1) << c.why;
    }
}

TEST(UpdateImage, PartitionTableReadBackBySfdisk)
{
    ASSERT_TRUE(installed("sfdisk"));
    std::vector<GptPartition> parts;
    ASSERT_EQ(getParamFromString(kParameter, &parts), 0);
    ASSERT_EQ(parts.size(), 4u);
    const uint64_t sectors = 0x40000; // 128 MiB
    std::vector<uint8_t> table;
    ASSERT_EQ(create_gpt_buffer(parts, sectors, &table), 0);
    ASSERT_EQ(table.size(), 17408u);

    TempDir dir;
    std::string disk = dir.path("disk");
    {
        std::string bytes(reinterpret_cast<const char*>(table.data()), table.size());
        dir.write("disk", bytes);
        ASSERT_EQ(truncate(disk.c_str(), static_cast<off_t>(sectors * 512)), 0);
    }
    ProgramRun dump = run_program({"sfdisk", "--dump", disk});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Start and size in sectors from the parameter; the growing one ends 34 sectors before the end.
    EXPECT_NE(dump.out.find("start=       16384, size=        8192, type="), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("name=\"uboot\""), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("start=       24576, size=       65536"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("uuid=614E0000-0000-4B53-8000-1D28000054A9, name=\"boot\", attrs=\"LegacyBIOSBootable\""),
              std::string::npos)
        << dump.out;
    uint64_t grow_size = sectors - 34 - 0x20000 + 1;
    EXPECT_NE(dump.out.find("start=      131072, size=      " + std::to_string(grow_size)), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("name=\"userdata\""), std::string::npos) << dump.out;

    // A GUID of the wrong length, or a line with too many partitions, is refused.
    EXPECT_EQ(getParamFromString("CMDLINE: mtdparts=x:0x1@0x1(a)\nuuid:a=" + std::string(64, 'f') + "\n", &parts), -1);
    std::string many = "CMDLINE: mtdparts=x:";
    for (int i = 0; i < 21; ++i) many += (i ? "," : "") + std::string("0x1@0x1(p") + std::to_string(i) + ")";
    EXPECT_EQ(getParamFromString(many + "\n", &parts), -1);
}

TEST(UpdateImage, PartitionsThatDoNotFitTheFlashAreRefused)
{
    // A 128 MiB flash: sectors 0-33 hold the MBR, the header and the
    // entries; the last 33 (0x3FFDF-0x3FFFF) the backup entries and header.
    const uint64_t sectors = 0x40000;
    struct Case {
        const char* why;
        const char* mtdparts;
        int expected;
    };
    const Case cases[] = {
        {"fits: fixed ones, then one growing to the last usable sector",
         "0x2000@0x4000(uboot),0x10000@0x6000(boot),-@0x20000(userdata:grow)", 0},
        {"fits: the first usable sector to the last usable sector", "0x3FFBD@0x22(all)", 0},
        {"fits: listed out of order", "0x100@0x1000(b),0x100@0x800(a)", 0},
        {"two overlapping", "0x2000@0x4000(uboot),0x2000@0x5FFF(boot)", -1},
        {"one inside another", "0x10000@0x4000(big),0x10@0x5000(small)", -1},
        {"a fixed one over the growing one", "-@0x20000(userdata),0x100@0x30000(late)", -1},
        {"over the header and entries", "0x100@0x0(loader)", -1},
        {"one sector over the entries", "0x100@0x21(loader)", -1},
        {"empty at sector 0 (last sector 2^64-1)", "0x0@0x0(x)", -1},
        {"empty elsewhere", "0x0@0x4000(x)", -1},
        {"into the backup entries", "0x3FFBE@0x22(all)", -1},
        {"past the end of the flash", "0x40000@0x20000(big)", -1},
        {"growing from past the end", "-@0x50000(userdata)", -1},
        {"the largest size from the largest offset", "0xFFFFFFFE@0xFFFFFFFF(x)", -1},
    };
    for (const Case& c : cases) {
        std::vector<GptPartition> parts;
        ASSERT_EQ(getParamFromString(std::string("CMDLINE: mtdparts=rk29xxnand:") + c.mtdparts + "\n", &parts), 0)
            << c.why;
        EXPECT_EQ(check_partition_layout(parts, sectors), c.expected) << c.why;
        std::vector<uint8_t> table;
        EXPECT_EQ(create_gpt_buffer(parts, sectors, &table), c.expected) << c.why;
    }
}

TEST(UpdateImage, BackupHeaderServesSfdiskWhenThePrimaryIsLost)
{
    ASSERT_TRUE(installed("sfdisk"));
    std::vector<GptPartition> parts;
    ASSERT_EQ(getParamFromString(kParameter, &parts), 0);
    const uint64_t sectors = 0x40000;
    std::vector<uint8_t> table;
    ASSERT_EQ(create_gpt_buffer(parts, sectors, &table), 0);
    uint8_t backup[92];
    ASSERT_EQ(prepare_gpt_backup(table.data() + 512, backup), 0);

    // The disk as a full write would leave it: the entries again just past
    // the last usable sector, the backup header in the last sector. Then the
    // primary header is lost.
    TempDir dir;
    std::string primary(reinterpret_cast<const char*>(table.data()), table.size());
    memset(primary.data() + 512, 0, 92);
    std::string path = dir.write("disk", primary);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(sectors * 512)), 0);
    FILE* file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, static_cast<long>((sectors - 33) * 512), SEEK_SET);
    fwrite(table.data() + 1024, 1, 128 * 128, file);
    fseek(file, static_cast<long>((sectors - 1) * 512), SEEK_SET);
    fwrite(backup, 1, sizeof(backup), file);
    ASSERT_EQ(fclose(file), 0);
    ProgramRun dump = run_program({"sfdisk", "--dump", path});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("start=       16384, size=        8192, type="), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("name=\"userdata\""), std::string::npos) << dump.out;
    EXPECT_NE(dump.err.find("backup"), std::string::npos) << dump.err;

    // Only a GPT header has a backup.
    EXPECT_EQ(prepare_gpt_backup(table.data(), backup), -1);
}

TEST(UpdateImage, GptHelpers)
{
    // The standard CRC-32 check value.
    EXPECT_EQ(crc32_le("123456789", 9), 0xCBF43926u);

    std::string name;
    uint8_t guid[16];
    ASSERT_EQ(getUuidFromString("uuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9", &name, guid), 0);
    EXPECT_EQ(name, "rootfs");
    const uint8_t stored[16] = {0x00, 0x00, 0x4e, 0x61, 0x00, 0x00, 0x53, 0x4b,
                                0x80, 0x00, 0x1d, 0x28, 0x00, 0x00, 0x54, 0xa9};
    EXPECT_EQ(memcmp(guid, stored, 16), 0);
    EXPECT_EQ(getUuidFromString("uuid:rootfs 614e0000-0000-4b53-8000-1d28000054a9", &name, guid), -1);
    EXPECT_EQ(getUuidFromString("uuid:rootfs=614e0000-0000-4b53-8000-1d28000054", &name, guid), -1);
    EXPECT_EQ(getUuidFromString("uuid:rootfs=614e0000-0000-4b53-8000-1d28000054zz", &name, guid), -1);

    // Random GUIDs carry version 4 (high digit of the third field, stored
    // little-endian) and the standard variant.
    uint8_t a[16], b[16];
    ASSERT_EQ(gen_rand_uuid(a), 0);
    ASSERT_EQ(gen_rand_uuid(b), 0);
    EXPECT_EQ(a[7] >> 4, 4);
    EXPECT_EQ(a[8] & 0xC0, 0x80);
    EXPECT_NE(memcmp(a, b, 16), 0);

    // The flash's size in sectors from its device; none without one.
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    EXPECT_EQ(getFlashSize(), 0u);
    root.write("dev/mmcblk0", "");
    ASSERT_EQ(truncate(root.path("dev/mmcblk0").c_str(), 7818182656 + 1000), 0);
    EXPECT_EQ(getFlashSize(), 15269888u); // 7634944 whole KiB
}

// A box root with an eMMC of 128 MiB and its partition devices as files,
// one for each item of the good image.
class UpdateRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string make_root = source_dir() + "/scripts/make-root " + root_.path();
        ASSERT_EQ(system(make_root.c_str()), 0);
        ASSERT_TRUE(make_partitions(root_.path("dev/block/by-name"), good_layout()));
        root_.write("dev/mmcblk0", "");
        ASSERT_EQ(truncate(root_.path("dev/mmcblk0").c_str(), 0x40000 * 512), 0);
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
    }
    void TearDown() override { spMirrorCtrlPtr.reset(); }
    std::vector<std::string> commands() const
    {
        std::vector<std::string> lines;
        std::string text = TempDir::read_file(root_.path("commands.log"));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    // One of the project's own pictures, as a disk would bring it.
    static std::string project_picture(const std::string& name)
    {
        return TempDir::read_file(source_dir() + "/rootfs/picture/" + name);
    }

    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    ScopedEnv path_{"PATH", search_path_after(root_.path("bin"))};
};

using WebUpdate = UpdateRoot;

TEST_F(WebUpdate, UploadedImageWritesPartitionsButNotParamsOrPictures)
{
    std::string image = root_.write("tmp/upload", make_image(good_layout()));
    CUpdateImg update;
    ASSERT_EQ(update.update_img_web(image), 0);
    EXPECT_EQ(update.progress.load(), 100);
    EXPECT_EQ(update.updating.load(), 1u);
    const std::string dev = "dev/block/by-name/";
    EXPECT_EQ(root_.read(dev + "boot"), std::string(3000, 'K'));
    EXPECT_EQ(root_.read(dev + "bootloader"), "BOOTLOADER-BYTES");
    EXPECT_TRUE(untouched_partition(root_.path(dev + "params")));
    EXPECT_TRUE(untouched_partition(root_.path(dev + "picture")));
    // The parameter item became the partition table at the start of its device.
    std::string table = root_.read(dev + "parameter");
    ASSERT_EQ(table.size(), static_cast<size_t>(kPartitionBytes));
    EXPECT_EQ(table.substr(512, 8), "EFI PART");
    EXPECT_EQ(table.find_first_not_of('\0', 17408), std::string::npos) << "the table is 17408 bytes";
    std::vector<std::string> lines = commands();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "killall syslogd");
    EXPECT_EQ(lines.back(), "mount -o remount,ro /");
}

TEST_F(WebUpdate, RefusedImageLeavesTheBoxUsable)
{
    ImageLayout layout = good_layout();
    layout.upper_md5 = true;
    std::string image = root_.write("tmp/upload", make_image(layout));
    CUpdateImg update;
    EXPECT_EQ(update.update_img_web(image), -1);
    // Not left locked: settings, reboot and a second try stay possible.
    EXPECT_EQ(update.updating.load(), 0u);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(untouched_partition(root_.path("dev/block/by-name/boot")));
    std::string good = root_.write("tmp/upload2", make_image(good_layout()));
    EXPECT_EQ(update.img_file_parse(good.c_str(), 1), 0);
}

TEST_F(WebUpdate, AnImageWhosePartitionsOverlapIsRefusedBeforeAnythingIsWritten)
{
    ImageLayout layout = good_layout();
    // "boot" starts inside "uboot"; the item order puts boot's data before the table.
    layout.items[0].data = "CMDLINE: mtdparts=rk29xxnand:0x2000@0x4000(uboot),0x10000@0x5000(boot)\n";
    std::swap(layout.items[0], layout.items[2]);
    std::string image = root_.write("tmp/upload", make_image(layout));
    CUpdateImg update;
    EXPECT_EQ(update.update_img_web(image), -1);
    EXPECT_EQ(update.updating.load(), 0u);
    EXPECT_TRUE(commands().empty()); // nothing stopped for the update
    EXPECT_TRUE(untouched_partition(root_.path("dev/block/by-name/boot")));
    EXPECT_TRUE(untouched_partition(root_.path("dev/block/by-name/parameter")));
}

TEST_F(WebUpdate, Md5CheckOfOurOwnAgreesWithTheImageCheck)
{
    std::string data = make_image(good_layout());
    std::string image = root_.write("tmp/upload", data);
    CUpdateImg update;
    EXPECT_EQ(update.Md5Check(data.size() - 32), -1); // no image parsed yet
    ASSERT_EQ(update.img_file_parse(image.c_str(), 1), 0);
    EXPECT_EQ(update.Md5Check(data.size() - 32), 0);
    data[5000] ^= 1;
    root_.write("tmp/upload", data);
    EXPECT_EQ(update.Md5Check(data.size() - 32), -1);
}

// This process's peak memory (VmHWM) in bytes, and its reset.
size_t peak_memory()
{
    std::string status = TempDir::read_file("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}
bool reset_peak_memory()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    bool done = fd >= 0 && write(fd, "5", 1) == 1;
    if (fd >= 0) close(fd);
    return done;
}

// The line that refuses a parameter item of `size` bytes, whole up to the
// tag of its place in the code: the limit is 64 KiB, and no more.
std::string parameter_refused(uint32_t size)
{
    return "Invalid image: parameter item of " + std::to_string(size) + " bytes, limit 65536 - ";
}

// The parameter item is read whole into memory: one that states 256 MiB
// (its bytes those of a sparse file, its MD5 right) is refused before any
// of it is read, and the peak memory does not grow by its size.
TEST_F(WebUpdate, AParameterItemOfMoreThan64KiBIsRefusedBeforeItIsRead)
{
    if (!installed("md5sum")) GTEST_SKIP() << "md5sum is needed";
    constexpr uint32_t kStated = 256u << 20;
    std::string body = make_image(good_layout());
    body.resize(body.size() - 32);
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(body[at])) | uint32_t(uint8_t(body[at + 1])) << 8 |
               uint32_t(uint8_t(body[at + 2])) << 16 | uint32_t(uint8_t(body[at + 3])) << 24;
    };
    // The package (at the head's firmware offset) lists the parameter first;
    // the firmware part is made to reach the end of what it states.
    const uint32_t package = le32(33);
    const uint64_t end = uint64_t{package} + le32(package + 140 + 96) + kStated;
    put32(body, package + 140 + 108, kStated);
    put32(body, 37, static_cast<uint32_t>(end - package));
    const std::string image = root_.write("tmp/upload", body);
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(end)), 0);
    ProgramRun md5 = run_program({"md5sum", image});
    ASSERT_EQ(md5.status, 0) << md5.err;
    int fd = open(image.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, md5.out.data(), 32), 32);
    close(fd);

    ASSERT_TRUE(reset_peak_memory());
    const size_t before = peak_memory();
    LogCapture log(Logger::INFO);
    CUpdateImg update;
    EXPECT_EQ(update.update_img_web(image), -1);
    const size_t grown = peak_memory() - before;
    EXPECT_LT(grown, kStated / 8) << "the peak memory grew by " << (grown >> 20) << " MiB";
    EXPECT_TRUE(log.contains(parameter_refused(kStated))) << log.str();
    EXPECT_TRUE(commands().empty()); // nothing stopped for the update
}

// The parameter item is read whole up to 64 KiB: one of a byte more is
// refused before anything is stopped or written; one of exactly 65,536
// bytes, its partition lines at its very end, becomes the partition table.
TEST_F(WebUpdate, AParameterItemOf64KiBIsTakenWholeAndOneOfAByteMoreIsRefused)
{
    // The GUID the item's last line gives "boot", as the table stores it.
    const std::string boot_guid("\x00\x00\x4e\x61\x00\x00\x53\x4b\x80\x00\x1d\x28\x00\x00\x54\xa9", 16);
    for (const uint32_t size : {65537u, 65536u}) {
        SCOPED_TRACE(size);
        ImageLayout layout = good_layout();
        const std::string lines = kParameter;
        layout.items[0].data = "#" + std::string(size - lines.size() - 2, '-') + "\n" + lines;
        ASSERT_EQ(layout.items[0].data.size(), size);
        const std::string image = root_.write("tmp/upload", make_image(layout));
        LogCapture log(Logger::INFO);
        CUpdateImg update;
        if (size == 65536) {
            EXPECT_EQ(update.update_img_web(image), 0) << log.str();
            const std::string table = root_.read("dev/block/by-name/parameter");
            EXPECT_EQ(table.substr(512, 8), "EFI PART");
            EXPECT_NE(table.find(boot_guid), std::string::npos) << "the item's last line was not read";
        } else {
            EXPECT_EQ(update.update_img_web(image), -1);
            EXPECT_TRUE(log.contains(parameter_refused(size))) << log.str();
            EXPECT_TRUE(commands().empty()); // nothing stopped for the update
            EXPECT_TRUE(untouched_partition(root_.path("dev/block/by-name/parameter")));
        }
    }
}

using UsbUpdate = UpdateRoot;

// A partition without its device is not made (the bytes would land in a
// file in RAM) nor reported written; the items after it are still written,
// and the update then ends as failed, never done.
TEST_F(UsbUpdate, AMissingPartitionDeviceFailsTheUpdateOnceTheOtherItemsAreWritten)
{
    const std::string dev = "dev/block/by-name/";
    for (const char* missing : {"parameter", "bootloader"}) ASSERT_EQ(unlink(root_.path(dev + missing).c_str()), 0);
    std::string image = root_.write("tmp/upload", make_image(good_layout()));
    CUpdateImg update;
    ASSERT_EQ(update.img_file_parse(image.c_str(), 1), 0);
    LogCapture log(Logger::INFO);
    EXPECT_EQ(update.do_update(0, 0), -1);
    EXPECT_LT(update.progress.load(), 100);
    for (const char* missing : {"parameter", "bootloader"}) {
        EXPECT_FALSE(TempDir::file_exists(root_.path(dev + missing))) << missing;
        EXPECT_TRUE(log.contains("Can't open " + root_.path(dev + missing))) << log.str();
        EXPECT_FALSE(log.contains(std::string(missing) + " ok!!!")) << log.str();
        EXPECT_TRUE(log.contains(std::string(missing) + " failed!!!")) << log.str();
    }
    EXPECT_TRUE(log.contains("update failed, not written: parameter bootloader")) << log.str();
    EXPECT_FALSE(log.contains("end update")) << log.str();
    EXPECT_EQ(root_.read(dev + "boot"), std::string(3000, 'K'));
    EXPECT_EQ(root_.read(dev + "params"), "PARAMS");
    EXPECT_EQ(root_.read(dev + "picture"), "PICTURE");
    for (const char* written : {"boot", "params", "picture"}) EXPECT_TRUE(log.contains(std::string(written) + " ok!!!"));
    // What was stopped for the update is brought back: / writable again.
    EXPECT_EQ(commands().back(), "mount -o remount,rw /");
}

TEST_F(UsbUpdate, AnImageOnAnyDiskIsWrittenWholeAtOnce)
{
    root_.write("media/usb3/update/update_rk3566.img", make_image(good_layout()));
    CUpdateImg update;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(update.update_img());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)); // not the thirty passes
    EXPECT_EQ(update.progress.load(), 100);
    EXPECT_EQ(update.updating.load(), 1u);
    // From a disk with no boot pictures every item is written, params and
    // the picture partition too.
    const std::string dev = "dev/block/by-name/";
    EXPECT_EQ(root_.read(dev + "boot"), std::string(3000, 'K'));
    EXPECT_EQ(root_.read(dev + "params"), "PARAMS");
    EXPECT_EQ(root_.read(dev + "picture"), "PICTURE");
    EXPECT_EQ(root_.read(dev + "parameter").substr(512, 8), "EFI PART");
}

TEST_F(UsbUpdate, BootPicturesAreInstalledAndKeptFromThePicturePartition)
{
    // The disk's "logo" is the project's home picture; a broken "home" is left alone.
    const std::string home = project_picture("home.jpg");
    const std::string old_home = root_.read("picture/home.jpg");
    ASSERT_NE(home, root_.read("picture/logo.jpg"));
    root_.write("media/usb0/update/logo.jpg", home);
    root_.write("media/usb0/update/home.jpg", "not a picture");
    root_.write("media/usb0/update/update_rk3566.img", make_image(good_layout()));
    CUpdateImg update;
    EXPECT_TRUE(update.update_img());
    EXPECT_EQ(root_.read("picture/logo.jpg"), home);
    EXPECT_EQ(root_.read("picture/home.jpg"), old_home);
    EXPECT_TRUE(TempDir::file_exists(root_.path("picture/mark")));
    // The image is written, but not over the pictures just installed.
    const std::string dev = "dev/block/by-name/";
    EXPECT_EQ(root_.read(dev + "params"), "PARAMS");
    EXPECT_TRUE(untouched_partition(root_.path(dev + "picture")));
}

TEST_F(UsbUpdate, PicturesAloneEndThePollThreePassesLater)
{
    const std::string logo = project_picture("logo.jpg");
    root_.write("media/usb8/update/loading.jpg", logo);
    CUpdateImg update;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(update.update_img());
    auto took = std::chrono::steady_clock::now() - start;
    // One pass that copies (with a second for the new mark), three more a second apart.
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(root_.read("picture/loading.jpg"), logo);
    EXPECT_TRUE(untouched_partition(root_.path("dev/block/by-name/boot")));
    // The box stays in its update state until it is restarted.
    EXPECT_EQ(update.updating.load(), 1u);
}

// A disk's files that are no image: each is refused at once, /tmp holds
// nothing of it, and the log says why.
TEST_F(UsbUpdate, OnlyARegularImageOfItsStatedSizeIsCopied)
{
    const std::string disk_image = "media/usb0/update/update_rk3566.img";
    const std::string good = make_image(good_layout());
    struct Case {
        const char* why;
        std::function<void(const std::string& path)> make;
        const char* logged;
    };
    const Case cases[] = {
        {"a link to /dev/zero", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
         "not a regular file"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
        {"an image with 64 MiB after its MD5 text",
         [&](const std::string& path) {
             TempDir::write_file(path, good);
             ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(good.size() + (64u << 20))), 0);
         },
         "update.img size error"},
        {"an image cut before its MD5 text",
         [&](const std::string& path) { TempDir::write_file(path, good.substr(0, good.size() - 40)); },
         "update.img size error"},
    };
    for (const Case& c : cases) {
        root_.write("media/usb0/update/.keep", "");
        unlink(root_.path(disk_image).c_str());
        c.make(root_.path(disk_image));
        LogCapture log(Logger::INFO);
        CUpdateImg update;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(update.chk_update_img(), -1) << c.why;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.why;
        EXPECT_TRUE(log.contains(c.logged)) << c.why << "\n" << log.str();
        EXPECT_FALSE(log.contains("start copy ro ram")) << c.why;
        EXPECT_FALSE(TempDir::file_exists(root_.path("tmp/update_rk3566.img"))) << c.why;
        EXPECT_EQ(update.updating.load(), 0u) << c.why;
        EXPECT_TRUE(untouched_partition(root_.path("dev/block/by-name/boot"))) << c.why;
    }
}

TEST_F(UsbUpdate, APictureThatIsAFifoDoesNotHoldTheUpdateThread)
{
    // The FIFO has no writer: opening it to read would wait for good.
    root_.write("media/usb0/update/.keep", "");
    ASSERT_EQ(mkfifo(root_.path("media/usb0/update/logo.jpg").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", root_.path("media/usb0/update/home.jpg").c_str()), 0);
    const std::string old_logo = root_.read("picture/logo.jpg");
    LogCapture log(Logger::INFO);
    std::atomic<bool> finished{false};
    std::thread poll([&] {
        CUpdateImg update;
        EXPECT_EQ(update.chk_and_update_jpg(), -1);
        finished = true;
    });
    const bool done = wait_until([&] { return finished.load(); }, std::chrono::seconds(20));
    if (!done) {
        // Let the stuck open go, so the test ends and reports.
        int fd = open(root_.path("media/usb0/update/logo.jpg").c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    poll.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.contains("logo.jpg not a regular file")) << log.str();
    EXPECT_TRUE(log.contains("home.jpg not a regular file")) << log.str();
    EXPECT_EQ(root_.read("picture/logo.jpg"), old_logo);
}

// A disk's boot picture that is refused is judged once, not again on each
// pass of the poll while it stays the same file; put there anew, it is
// judged anew. (Each judgement of this picture logs its size.)
TEST_F(UsbUpdate, ARefusedBootPictureIsJudgedOnceWhileItStaysTheSame)
{
    // The project's logo, its frame header claiming 9000x9000.
    std::string logo = project_picture("logo.jpg");
    for (size_t i = 2; i + 9 < logo.size(); ++i)
        if (uint8_t(logo[i]) == 0xFF && (uint8_t(logo[i + 1]) == 0xC0 || uint8_t(logo[i + 1]) == 0xC2)) {
            const char side[2] = {char(9000 >> 8), char(9000 & 0xFF)};
            logo.replace(i + 5, 2, side, 2);
            logo.replace(i + 7, 2, side, 2);
            break;
        }
    const std::string path = root_.write("media/usb2/update/logo.jpg", logo);
    const std::string refusal = path + " refused: 9000x9000";
    LogCapture log(Logger::INFO);
    CUpdateImg update;
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(update.chk_and_update_jpg(), -1);
    size_t judged = 0;
    for (size_t at = 0; (at = log.str().find(refusal, at)) != std::string::npos; ++at) ++judged;
    EXPECT_EQ(judged, 1u) << log.str();

    const std::string good = project_picture("home.jpg");
    root_.write("media/usb2/update/logo.jpg", good);
    EXPECT_EQ(update.chk_and_update_jpg(), 0);
    EXPECT_EQ(root_.read("picture/logo.jpg"), good);
}

// A disk's image that is refused (four bytes of its boot item changed, so
// that its MD5 text no longer agrees) is copied and checked once, not again
// on each pass of the poll while it stays the same file; a good image put
// in its place, as a new file or written over the same one, is judged anew.
TEST_F(UsbUpdate, ARefusedImageIsJudgedOnceWhileItStaysTheSame)
{
    const std::string good = make_image(good_layout());
    std::string damaged = good;
    damaged.replace(damaged.find(std::string(3000, 'K')) + 1000, 4, "kkkk");
    const std::string disk_image = root_.path("media/usb1/update/update_rk3566.img");
    struct Case {
        const char* why;
        std::function<void()> put_good;
    };
    const Case cases[] = {
        {"a new file renamed over it",
         [&] {
             root_.write("media/usb1/update/new.img", good);
             ASSERT_EQ(rename(root_.path("media/usb1/update/new.img").c_str(), disk_image.c_str()), 0);
         }},
        {"the same file written over",
         [&] {
             struct stat refused;
             ASSERT_EQ(stat(disk_image.c_str(), &refused), 0);
             TempDir::write_file(disk_image, good);
             // Stamped a few ticks of the kernel's clock after the refused
             // bytes, as a rewrite on a disk comes later; written at once
             // here it could fall in the same tick, and then nothing at all
             // tells the two files apart.
             struct timespec times[2] = {refused.st_atim, refused.st_mtim};
             times[1].tv_nsec += 10'000'000;
             if (times[1].tv_nsec >= 1'000'000'000) {
                 times[1].tv_nsec -= 1'000'000'000;
                 ++times[1].tv_sec;
             }
             ASSERT_EQ(utimensat(AT_FDCWD, disk_image.c_str(), times, 0), 0);
             struct stat rewritten;
             ASSERT_EQ(stat(disk_image.c_str(), &rewritten), 0);
             ASSERT_EQ(rewritten.st_ino, refused.st_ino);
             ASSERT_EQ(rewritten.st_size, refused.st_size);
         }},
    };
    for (const Case& c : cases) {
        unlink(root_.path("tmp/update_rk3566.img").c_str()); // the last case's good copy
        TempDir::write_file(disk_image, damaged);
        LogCapture log(Logger::INFO);
        CUpdateImg update;
        for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(update.chk_update_img(), -1) << c.why;
        size_t copies = 0, refusals = 0;
        const std::string text = log.str();
        for (size_t at = 0; (at = text.find("start copy ro ram", at)) != std::string::npos; ++at) ++copies;
        for (size_t at = 0; (at = text.find(":MD5Check is error", at)) != std::string::npos; ++at) ++refusals;
        EXPECT_EQ(copies, 1u) << c.why << "\n" << text;
        EXPECT_EQ(refusals, 1u) << c.why << "\n" << text;
        EXPECT_FALSE(TempDir::file_exists(root_.path("tmp/update_rk3566.img"))) << c.why;

        c.put_good();
        if (HasFatalFailure()) return;
        EXPECT_EQ(update.chk_update_img(), 0) << c.why;
    }
}

} // namespace
