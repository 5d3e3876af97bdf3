#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// One partition image inside a firmware image.
struct UpdateItem {
    std::string name;      // partition name (its device is /dev/block/by-name/<name>)
    std::string file;      // file name inside the package, for the log
    uint64_t position = 0; // where its bytes start in the image file
    uint32_t size = 0;     // how many bytes
    uint32_t flash_offset = 0;
    uint32_t padded_size = 0;
};

// What the image check found: the container heads and the items.
struct ImageInfo {
    uint16_t head_size = 0;
    uint32_t version = 0;
    uint32_t merge_version = 0;
    uint32_t chip = 0;
    uint32_t boot_offset = 0, boot_size = 0;
    uint64_t fw_offset = 0;
    uint32_t fw_size = 0;
    uint64_t file_size = 0;
    std::string md5; // the 32-digit text at the image's end
    uint32_t package_version = 0;
    std::string manufacturer, machine_info, machine_model;
    std::vector<UpdateItem> items;
};

// Reads and checks a firmware image (update_rk3566.img): its RKFW and RKAF
// heads, every item inside the file and with a name that can only name a
// partition, and the MD5 text at its end against the file. 0 when the image
// may be written; -1 (nothing written) otherwise.
int parse_update_image(const char* path, ImageInfo* info);

// The partition-table parameter of an image: the partitions named by its
// "mtdparts" line (at most 20) with the GUIDs of its "uuid" lines (at most
// 10), and the table built from them.
struct GptPartition {
    std::string name;
    uint32_t offset = 0; // 512-byte sectors
    uint32_t size = 0;   // sectors; 0xFFFFFFFF: grows to the end
    bool has_uuid = false;
    uint8_t uuid[16] = {};
};
int parse_parameter_text(const std::string& text, std::vector<GptPartition>* parts);
// The 17408-byte protective MBR, GPT header and 128 entries for a flash of
// `sectors` sectors, with random disk, type and partition GUIDs where the
// parameter names none. 0, or -1 when the random GUIDs cannot be had.
int create_gpt_buffer(const std::vector<GptPartition>& parts, uint64_t sectors, std::vector<uint8_t>* out);

// The firmware updater: one object, kept in the main context, made by the
// update thread. The first member is the updating flag that the rest of the
// box reads.
class CUpdateImg {
public:
    CUpdateImg();

    // While set, settings writes, reboot, factory reset and sharing stop.
    std::atomic<uint32_t> updating{0};
    std::atomic<int32_t> progress{0};

    // The USB poll at start: pictures and an image on a USB disk; the image
    // is written when found. True when something was installed.
    bool update_img();
    // Checks and writes an uploaded image; 0 when written, -1 when refused.
    int update_img_web(const std::string& path);
    // The picture shown once the update is done.
    std::string update_picture_path() const;

    int img_file_parse(const char* path, int web);
    void do_update(int web, int skippictures);
    int chk_and_update_jpg();
    int chk_update_img();

private:
    void show_upgrading_screen();
    // A refused image leaves the box as it was before the check.
    void restore_after_refusal();
    int copy_img_to_ram(const char* path);

    mutable std::mutex lock_;
    std::string picture_path_ = "/picture/update.jpg";
    ImageInfo info_;
    std::string image_path_;
    std::atomic<int32_t> done_{0};
    bool first_time_ = true;
};
