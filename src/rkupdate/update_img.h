#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rkupdate/stopped_daemons.h"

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
int getParamFromString(const std::string& text, std::vector<GptPartition>* parts);
// One "uuid" line's "<name>=<GUID>" after its ':' into the name and the 16
// bytes. 0, or -1 when it holds no '=' or no valid GUID.
int getUuidFromString(const std::string& line, std::string* name, uint8_t (&guid)[16]);
// A GUID text (32 hex digits of either case, dashes skipped) as the table
// stores it: its first three fields little-endian. 0, or -1.
int string_to_uuid(const std::string& text, uint8_t (&guid)[16]);
// A random version-4 GUID. 0, or -1 when no random bytes can be had.
int gen_rand_uuid(uint8_t* guid);
// The standard CRC-32 (reflected, initial all ones, final inversion).
uint32_t crc32_le(const void* data, size_t bytes);
// The flash's size in 512-byte sectors (/dev/mmcblk0); 0 when it cannot
// be read.
uint64_t getFlashSize();
// Whether the partitions fit a flash of `sectors` sectors: none empty, none
// over the partition table at either end (sectors 0-33 and the last 33),
// none past the last usable sector, no two overlapping. 0, or -1 with the
// reason logged.
int check_partition_layout(const std::vector<GptPartition>& parts, uint64_t sectors);
// The 17408-byte protective MBR, GPT header and 128 entries for a flash of
// `sectors` sectors, with random disk, type and partition GUIDs where the
// parameter names none. 0, or -1 when the layout does not fit the flash or
// the random GUIDs cannot be had.
int create_gpt_buffer(const std::vector<GptPartition>& parts, uint64_t sectors, std::vector<uint8_t>* out);
// The backup header for the end of the flash, from the primary header (the
// 92 bytes at offset 512 of that table): its own and alternate sectors
// swapped, entries at the last usable sector + 1, the header CRC made anew.
// 0, or -1 when `primary` is not a GPT header. The updater writes only the
// primary table.
int prepare_gpt_backup(const uint8_t* primary, uint8_t backup[92]);

// MD5 of the file's first `length` bytes as 32 lower-case hex digits, read
// through libcrypto; empty text when it cannot be read.
std::string checkdata(int fd, uint64_t length);
// 0 when `computed` and the image's MD5 text are the same digits (the text
// in lower case), -1 otherwise.
int compareMd5sum(const std::string& computed, const std::string& text);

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
    // Writes the items of the image parsed last, once the daemons that could
    // write to the flash are stopped. 0 when every item it takes was
    // written; -1 when one or more could not be (each named in the log):
    // the items after a failed one are still written, but the update is not
    // done, its progress stays short of 100, and what was stopped for it is
    // brought back.
    int do_update(int web, int skippictures);
    int chk_and_update_jpg();
    int chk_update_img();
    // The image last parsed checked again through CMD5Checksum: its first
    // `size` bytes against its MD5 text. 0 when they agree, -1 otherwise.
    int Md5Check(uint64_t size) const;

private:
    void show_upgrading_screen();
    // A refused image, or one whose items could not all be written, leaves
    // the box as it was before the check, for another try.
    void restore_after_refusal();
    int copy_img_to_ram(const char* path);

    StoppedDaemons stopped_;
    mutable std::mutex lock_;
    std::string picture_path_ = "/picture/update.jpg";
    ImageInfo info_;
    std::string image_path_;
    std::atomic<int32_t> done_{0};
    bool first_time_ = true;
    // Whether the disk's file at `path` (a boot picture or an image) was
    // refused before and is still the file refused there, with what it is
    // now in *identity. The poll judges a file once, not on each of its
    // passes, as long as it stays the file it was.
    bool refused_before(const std::string& path, std::string* identity) const;
    // The disks' boot pictures and images refused so far, by path, with the
    // identity of the file refused there (at most one for each name on each
    // disk).
    std::map<std::string, std::string> refused_files_;
};
