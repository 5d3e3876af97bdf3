// The firmware updater: finds an image on a USB disk or takes an uploaded
// one, checks it whole before anything is written, stops what could write
// to the flash, and writes each partition and the partition table.
#include "rkupdate/update_img.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "config/file_copy.h"
#include "led/led.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/picture_decode.h"
#include "rkupdate/md5_checksum.h"

namespace {

constexpr size_t kFwHeadSize = 102;
constexpr size_t kPackageHeadSize = 3724;
constexpr size_t kItemSize = 112;
constexpr size_t kMaxItems = 32;
constexpr uint64_t kSignedTail = 160;
constexpr size_t kCopyChunk = 16384;
// A parameter item is a text of a few KB; it is read whole.
constexpr uint32_t kMaxParameterBytes = 64 * 1024;
constexpr const char* kRamImage = "/tmp/update_rk3566.img";
constexpr const char* kPictureMark = "/picture/mark";
constexpr const char* kPictureNames[] = {"logo", "home", "loading", "update"};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A fixed-width text field, up to its first NUL; nullopt-like empty flag when unterminated.
std::string field_text(const uint8_t* p, size_t width, bool* terminated = nullptr)
{
    size_t n = strnlen(reinterpret_cast<const char*>(p), width);
    if (terminated) *terminated = n < width;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A partition name that can only name one device of /dev/block/by-name.
bool valid_item_name(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

bool read_at(int fd, uint64_t offset, void* buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, static_cast<uint8_t*>(buf) + got, size - got, static_cast<off_t>(offset + got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Where the firmware part starts by its RKFW head (64-bit when the head
// carries the high part), and where it ends (all ones when that overflows).
uint64_t stated_offset(const uint8_t* head)
{
    uint64_t offset = le32(head + 33);
    if (head[55] == 'H' && head[56] == 'I') offset |= static_cast<uint64_t>(le32(head + 57)) << 32;
    return offset;
}

uint64_t stated_end(const uint8_t* head)
{
    const uint64_t offset = stated_offset(head), size = le32(head + 37);
    return offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
}

// Whether a file of file_size bytes is as long as its head states: the
// firmware part, then the 32-digit MD5 text (a tail of 160 bytes or more is
// a signed image, which is refused later with its own message).
bool size_as_stated(uint64_t file_size, uint64_t end) { return end <= file_size && file_size - end >= 32; }

// Copies a picture checked before: a file that has grown past what the
// decoder takes since then is not copied.
int copy_file(const std::string& from, const std::string& to)
{
    if (copy_regular_file(from.c_str(), to.c_str(), kMaxPictureFileBytes) == 0) return 0;
    LOG_ERROR << "copy of " << from << " to " << to << " failed: " << strerror(errno);
    return -1;
}

// What tells one file from another at a path, or a file from itself once
// changed: empty when it cannot be read.
std::string file_identity(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A partition's device, opened to be written. It is never made: without
// it the bytes would land in a plain file in RAM, and the item would pass
// for written. (On a PC the root's plain files stand for the partitions.)
int open_partition(const std::string& device)
{
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) LOG_ERROR << "Can't open " << device << " " << strerror(errno);
    return fd;
}

// Writes `size` bytes of the image from `position` to the device.
int block_write(const std::string& image, uint64_t position, uint64_t size, const std::string& device)
{
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        LOG_ERROR << "Can't open " << image << " " << strerror(errno);
        return -1;
    }
    int out = open_partition(device);
    if (out < 0) {
        close(in);
        return -1;
    }
    struct stat st;
    if (fstat(out, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(out, 0) != 0) LOG_ERROR << " lseek64 failed ";
    std::vector<uint8_t> buf(kCopyChunk);
    int rc = 0;
    for (uint64_t done = 0; done < size;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
        if (!read_at(in, position + done, buf.data(), want)) {
            LOG_ERROR << " Read failed:" << strerror(errno);
            rc = -1;
            break;
        }
        if (pwrite(out, buf.data(), want, static_cast<off_t>(done)) != static_cast<ssize_t>(want)) {
            LOG_ERROR << " write failed:" << strerror(errno);
            rc = -1;
            break;
        }
        done += want;
    }
    if (fsync(out) != 0 && rc == 0 && S_ISREG(st.st_mode)) rc = -1;
    close(in);
    close(out);
    return rc;
}

bool is_parameter_item(const UpdateItem& item) { return strncmp(item.name.c_str(), "parameter", 9) == 0; }

// The partitions of the image's parameter item (of at most
// kMaxParameterBytes, as the image check made sure), checked against the
// flash they are for. 0, or -1 with the reason logged.
int read_parameter(const std::string& image, uint64_t position, uint32_t size, std::vector<GptPartition>* parts,
                   uint64_t* sectors)
{
    uint64_t padded = (static_cast<uint64_t>(size) + 511) / 512 * 512;
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text(static_cast<size_t>(padded), '\0');
    struct stat st;
    uint64_t available = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > position
                             ? std::min<uint64_t>(padded, static_cast<uint64_t>(st.st_size) - position)
                             : 0;
    bool ok = available >= size && read_at(fd, position, text.data(), static_cast<size_t>(available));
    close(fd);
    if (!ok) return -1;
    text.resize(strnlen(text.c_str(), text.size()));
    if (getParamFromString(text, parts) != 0) {
        LOG_ERROR << "parameter error";
        return -1;
    }
    *sectors = getFlashSize();
    if (*sectors == 0) {
        LOG_ERROR << "getFlashSize error";
        return -1;
    }
    return check_partition_layout(*parts, *sectors);
}

int flash_parameter(const std::string& image, uint64_t position, uint32_t size, const std::string& device)
{
    std::vector<GptPartition> parts;
    uint64_t sectors = 0;
    if (read_parameter(image, position, size, &parts, &sectors) != 0) return -1;
    std::vector<uint8_t> table;
    if (create_gpt_buffer(parts, sectors, &table) != 0) return -1;
    int out = open_partition(device);
    if (out < 0) return -1;
    int rc = pwrite(out, table.data(), table.size(), 0) == static_cast<ssize_t>(table.size()) ? 0 : -1;
    if (rc != 0) LOG_ERROR << "write error ";
    fsync(out);
    close(out);
    return rc;
}

std::shared_ptr<Display> display_of_box()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->display.load() : nullptr;
}

void set_leds(LED_STATE red, LED_STATE blue)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (std::shared_ptr<Led> led = ctx ? ctx->led.load() : nullptr) {
        led->led_set_state(LED_RED, red);
        led->led_set_state(LED_BLUE, blue);
    }
}

bool quitting()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx && ctx->quit_flag.load() != 0;
}

// An image whose partition table would not fit the flash is refused
// before anything is written.
int check_partition_tables(const std::string& image, const ImageInfo& info)
{
    for (const UpdateItem& item : info.items) {
        std::vector<GptPartition> parts;
        uint64_t sectors = 0;
        if (is_parameter_item(item) && read_parameter(image, item.position, item.size, &parts, &sectors) != 0)
            return -1;
    }
    return 0;
}

} // namespace

std::string checkdata(int fd, uint64_t length)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
    std::vector<uint8_t> buf(kCopyChunk);
    for (uint64_t at = 0; at < length;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
        if (!read_at(fd, at, buf.data(), want) || EVP_DigestUpdate(ctx.get(), buf.data(), want) != 1) return "";
        at += want;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return "";
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(hex, sizeof(hex), "%02x", digest[i]);
        text += hex;
    }
    return text;
}

int compareMd5sum(const std::string& computed, const std::string& text)
{
    return computed.size() == 32 && computed == text ? 0 : -1;
}

int parse_update_image(const char* path, ImageInfo* info)
{
    *info = ImageInfo{};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG_ERROR << "stat fail";
        return -1;
    }
    info->file_size = static_cast<uint64_t>(st.st_size);
    uint8_t head[kFwHeadSize];
    if (!read_at(fd, 0, head, sizeof(head)) || memcmp(head, "RKFW", 4) != 0) {
        LOG_ERROR << " update.img head error...";
        return -1;
    }
    info->head_size = le16(head + 4);
    info->version = le32(head + 6);
    info->merge_version = le32(head + 10);
    info->chip = le32(head + 21);
    info->boot_offset = le32(head + 25);
    info->boot_size = le32(head + 29);
    info->fw_size = le32(head + 37);
    info->fw_offset = stated_offset(head);
    LOG_INFO << "usSize " << info->head_size << " dwVersion " << info->version << " btMajor " << (info->version >> 24)
             << " btMinor " << ((info->version >> 16) & 0xFF) << " usSmall " << (info->version & 0xFFFF)
             << " dwMergeVersion " << info->merge_version << " emSupportChip " << info->chip << " dwBootOffset "
             << info->boot_offset << " dwBootSize " << info->boot_size << " dwFWOffset " << info->fw_offset
             << " dwFWSize " << info->fw_size << " m_fileSize " << info->file_size;

    if (!size_as_stated(info->file_size, stated_end(head))) {
        LOG_ERROR << " update.img size error...";
        return -1;
    }
    if (info->file_size - stated_end(head) >= kSignedTail) {
        LOG_ERROR << "md5 : not support sign image";
        return -1;
    }
    char md5[33] = {};
    if (!read_at(fd, info->file_size - 32, md5, 32)) {
        LOG_ERROR << "fread failed";
        return -1;
    }
    info->md5.assign(md5, 32);

    if (info->fw_size < kPackageHeadSize) {
        LOG_ERROR << " read image hdr error...";
        return -1;
    }
    std::vector<uint8_t> pkg(kPackageHeadSize);
    if (!read_at(fd, info->fw_offset, pkg.data(), pkg.size())) {
        LOG_ERROR << " read image hdr error...";
        return -1;
    }
    if (memcmp(pkg.data(), "RKAF", 4) != 0) {
        LOG_ERROR << "Invalid image";
        return -1;
    }
    info->machine_model = field_text(pkg.data() + 8, 34);
    info->machine_info = field_text(pkg.data() + 42, 30);
    info->manufacturer = field_text(pkg.data() + 72, 56);
    info->package_version = le32(pkg.data() + 132);
    uint64_t count = le32(pkg.data() + 136);
    if (le16(pkg.data() + 128) == 0x6655) count += le16(pkg.data() + 130);
    if (count > kMaxItems) {
        LOG_ERROR << "Invalid image: " << count << " items";
        return -1;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* it = pkg.data() + 140 + i * kItemSize;
        UpdateItem item;
        bool terminated = false;
        item.name = field_text(it, 32, &terminated);
        item.file = field_text(it + 32, 60);
        item.position = le32(it + 96);
        item.flash_offset = le32(it + 100);
        item.padded_size = le32(it + 104);
        item.size = le32(it + 108);
        if (info->fw_offset != 0) {
            if (item.name == "bootloader") {
                item.position = info->boot_offset;
                item.size = info->boot_size;
            } else {
                item.position += info->fw_offset;
            }
        }
        if (!terminated || !valid_item_name(item.name) || item.position + item.size > info->file_size - 32) {
            LOG_ERROR << "Invalid image: item " << i;
            return -1;
        }
        if (is_parameter_item(item) && item.size > kMaxParameterBytes) {
            LOG_ERROR << "Invalid image: parameter item of " << item.size << " bytes, limit " << kMaxParameterBytes;
            return -1;
        }
        LOG_INFO << "name " << item.name << " file " << log_text(item.file) << " size " << item.size << " flash_offset "
                 << item.flash_offset << " usespace " << item.padded_size;
        info->items.push_back(item);
    }
    // The package's texts are the image's own: escaped, as any outside text.
    LOG_INFO << "version " << info->package_version << " manufacturer " << log_text(info->manufacturer)
             << " machine_info " << log_text(info->machine_info) << " machine_model " << log_text(info->machine_model)
             << " item_count " << count;

    if (compareMd5sum(checkdata(fd, info->file_size - 32), info->md5) != 0) {
        LOG_ERROR << ":MD5Check is error";
        return -1;
    }
    LOG_INFO << " Md5Check ok... ";
    return 0;
}

CUpdateImg::CUpdateImg() = default;

std::string CUpdateImg::update_picture_path() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return picture_path_;
}

void CUpdateImg::show_upgrading_screen()
{
    if (!first_time_) return;
    first_time_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::shared_ptr<Display> display = display_of_box()) {
        display->drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP);
        display->update_picture(PIC_UPGRADING);
    }
    set_leds(LED_ON, LED_ON);
    if (copy_file(box_path("/picture/update.jpg"), box_path("/tmp/update.jpg")) == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        picture_path_ = "/tmp/update.jpg";
    }
}

void CUpdateImg::restore_after_refusal()
{
    updating = 0;
    if (!first_time_) {
        first_time_ = true;
        if (std::shared_ptr<Display> display = display_of_box()) {
            // The home screen is not drawn over the upgrading picture, which
            // would otherwise stay up with nothing being written.
            display->update_picture(PIC_HOME);
            display->drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_UPDATE);
        }
        set_leds(LED_OFF, LED_BLINK);
    }
}

int CUpdateImg::copy_img_to_ram(const char* path)
{
    // Only a regular file is read, and only as much of it as its head
    // states and /tmp can hold: a disk's link to a device or a FIFO never
    // fills the memory or holds the update thread.
    struct stat st;
    int fd = open_regular_file(path, &st);
    if (fd < 0) {
        LOG_ERROR << "Can't open " << path << " " << (errno == EINVAL ? "not a regular file" : strerror(errno));
        return -1;
    }
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint8_t head[kFwHeadSize];
    if (!read_at(fd, 0, head, sizeof(head)) || memcmp(head, "RKFW", 4) != 0) {
        LOG_ERROR << " update.img head error...";
        return -1;
    }
    if (!size_as_stated(size, stated_end(head)) || size - stated_end(head) >= kSignedTail) {
        LOG_ERROR << " update.img size error... " << size << " bytes, its head states " << stated_end(head)
                  << " and an MD5 text";
        return -1;
    }
    struct statvfs fs;
    const std::string ram = box_path(kRamImage);
    const std::string ram_dir = ram.substr(0, ram.rfind('/'));
    uint64_t room = statvfs(ram_dir.c_str(), &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
    if (size > room) {
        LOG_ERROR << " update.img too large for " << kRamImage << ": " << size << " bytes, " << room << " free";
        return -1;
    }
    LOG_INFO << "start copy ro ram ";
    int rc = copy_fd_replacing(fd, size, ram.c_str());
    if (rc != 0) LOG_ERROR << "write failed " << strerror(errno);
    LOG_INFO << "end copy to ram ";
    return rc;
}

int CUpdateImg::img_file_parse(const char* path, int web)
{
    if (!path || access(path, F_OK) != 0) return -1;
    updating = 1;
    show_upgrading_screen();
    std::string image = path;
    if (!web) {
        if (copy_img_to_ram(path) != 0) {
            unlink(box_path(kRamImage).c_str());
            restore_after_refusal();
            return -1;
        }
        image = box_path(kRamImage);
    }
    ImageInfo info;
    if (parse_update_image(image.c_str(), &info) != 0 || check_partition_tables(image, info) != 0) {
        if (!web) unlink(box_path(kRamImage).c_str());
        restore_after_refusal();
        return -1;
    }
    info_ = info;
    image_path_ = image;
    return 0;
}

int CUpdateImg::do_update(int web, int skippictures)
{
    stopped_.stop();
    LOG_INFO << "start update... ";
    const size_t count = info_.items.size();
    std::string failed;
    for (size_t i = 0; i < count; ++i) {
        const UpdateItem& item = info_.items[i];
        if (strncasecmp(item.name.c_str(), "picture", 7) == 0 && (web || skippictures)) {
            LOG_INFO << " skip picture.img... ";
        } else if (web && strncmp(item.name.c_str(), "params", 6) == 0) {
            LOG_INFO << " web update,skip params.img... ";
        } else {
            std::string device = box_path("/dev/block/by-name/" + item.name);
            int rc = is_parameter_item(item)
                         ? flash_parameter(image_path_, item.position, item.size, device)
                         : block_write(image_path_, item.position, item.size, device);
            if (rc == 0) {
                LOG_INFO << item.name << " ok!!!";
            } else {
                LOG_ERROR << item.name << " failed!!!";
                failed += " " + item.name;
            }
        }
        progress = static_cast<int32_t>(i * 100 / count);
        if (web) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // A firmware with some of its partitions old and some new may not start:
    // such an update is never reported done, so nothing restarts into it.
    if (!failed.empty()) {
        LOG_ERROR << "update failed, not written:" << failed;
        stopped_.bring_back();
        return -1;
    }
    progress = 100;
    LOG_INFO << "end update... ";
    done_ = 1;
    return 0;
}

int CUpdateImg::Md5Check(uint64_t size) const
{
    if (compareMd5sum(CMD5Checksum::GetMD5(image_path_, size), info_.md5) != 0) {
        LOG_ERROR << ":MD5Check is error";
        return -1;
    }
    LOG_INFO << " Md5Check ok... ";
    return 0;
}

int CUpdateImg::update_img_web(const std::string& path)
{
    // The path field of the board's updater holds 63 characters.
    if (path.size() > 63 + box_root().size()) return -1;
    if (img_file_parse(path.c_str(), 1) != 0) return -1;
    if (do_update(1, 0) != 0) {
        restore_after_refusal();
        return -1;
    }
    if (std::shared_ptr<Display> display = display_of_box()) display->update_picture(PIC_UPGRADED);
    set_leds(LED_ON, LED_OFF);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}

int CUpdateImg::chk_and_update_jpg()
{
    bool copied = false;
    for (int disk = 0; disk <= 8; ++disk) {
        for (const char* name : kPictureNames) {
            char path[64];
            snprintf(path, sizeof(path), "/media/usb%d/update/%s.jpg", disk, name);
            std::string real = box_path(path);
            if (access(real.c_str(), F_OK) != 0) continue;
            std::string identity;
            if (refused_before(real, &identity)) continue;
            if (is_jpeg_supported(real.c_str()) != 0) {
                refused_files_[real] = identity;
                continue;
            }
            updating = 1;
            show_upgrading_screen();
            if (copy_file(real, box_path(std::string("/picture/") + name + ".jpg")) == 0) {
                LOG_INFO << "cp -f " << path << " /picture/ ok";
                copied = true;
                done_ = 1;
            }
        }
    }
    if (copied) {
        std::string mark = box_path(kPictureMark);
        if (access(mark.c_str(), F_OK) != 0) {
            int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        ExecCommand("sync");
    }
    return copied ? 0 : -1;
}

int CUpdateImg::chk_update_img()
{
    for (int disk = 0; disk < 8; ++disk) {
        char path[64];
        snprintf(path, sizeof(path), "/media/usb%d/update/update_rk3566.img", disk);
        std::string real = box_path(path);
        if (access(real.c_str(), F_OK) != 0) continue;
        std::string identity;
        if (refused_before(real, &identity)) continue;
        if (img_file_parse(real.c_str(), 0) == 0) return 0;
        refused_files_[real] = identity;
    }
    return -1;
}

bool CUpdateImg::refused_before(const std::string& path, std::string* identity) const
{
    // Taken before the file is read: a file changed while it is judged is
    // judged again.
    *identity = file_identity(path);
    auto refused = refused_files_.find(path);
    return !identity->empty() && refused != refused_files_.end() && refused->second == *identity;
}

bool CUpdateImg::update_img()
{
    bool look_for_pictures = true;
    int passes_after_pictures = -1;
    for (int pass = 0; pass < 30 && !quitting(); ++pass) {
        bool copied = false;
        if (look_for_pictures) copied = chk_and_update_jpg() == 0;
        if (chk_update_img() == 0) {
            bool skip = copied || access(box_path(kPictureMark).c_str(), F_OK) == 0;
            if (do_update(0, skip ? 1 : 0) != 0) {
                // Not "update complete": the box goes on as after a refused
                // image, and the copy in RAM is let go.
                unlink(box_path(kRamImage).c_str());
                restore_after_refusal();
                done_ = 0;
            }
            break;
        }
        if (copied) {
            look_for_pictures = false;
            passes_after_pictures = 3;
        }
        if (passes_after_pictures >= 0 && passes_after_pictures-- == 0) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (done_) {
        if (std::shared_ptr<Display> display = display_of_box()) display->update_picture(PIC_UPGRADED);
        set_leds(LED_ON, LED_OFF);
        return true;
    }
    return false;
}
