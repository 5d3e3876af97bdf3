// The partition table of a firmware image: its parameter text read into
// partitions, and the GUID partition table written for them.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "protocol/crc32.h"
#include "rkupdate/update_img.h"

namespace {

// Limits on what one parameter text may hold. More partitions or uuid lines than these make
// getParamFromString fail.
constexpr size_t kMaxPartitions = 20;
constexpr size_t kMaxUuids = 10;
constexpr size_t kSector = 512;
constexpr size_t kEntries = 128;
constexpr size_t kEntrySize = 128;
// The table at the flash's start is a protective MBR sector, the header sector and 128 entries of
// 128 bytes, 34 sectors in all. That is why 34 sectors are kept free at each end.
constexpr size_t kTableBytes = 2 * kSector + kEntries * kEntrySize; // 17408

// Little-endian writers, the byte order the GPT and MBR fields use: put64 of 1 gives 01 followed
// by seven zero bytes.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF lines work. A blank string gives
// an empty one.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// One "0x<size>@0x<offset>(<name>)" or "-@0x<offset>(<name>)" of mtdparts.
bool parse_part(const std::string& text, GptPartition* part)
{
    size_t at = text.find('@'), open = text.find('('), close = text.find(')');
    // The '(' must come after the '@' and the ')' after the '(', else the item is refused.
    if (at == std::string::npos || open == std::string::npos || open < at || close == std::string::npos || close < open)
        return false;
    std::string size = trim(text.substr(0, at));
    std::string offset = trim(text.substr(at + 1, open - at - 1));
    part->name = text.substr(open + 1, close - open - 1);
    // The 36-character limit counts any ":flags" too, although only the part before ':' is written
    // into the 36-character UTF-16 name field.
    if (part->name.empty() || part->name.size() > 36) return false;
    char* end = nullptr;
    // The offset is hex with or without 0x, counted in sectors and cut to 32 bits. For an empty
    // string strtoul leaves end at the terminator, hence the separate empty check.
    part->offset = static_cast<uint32_t>(strtoul(offset.c_str(), &end, 16));
    if (offset.empty() || *end) return false;
    if (size == "-") {
        // All ones is the value partition_span reads as "grows to the last usable sector".
        part->size = 0xFFFFFFFFu;
        return true;
    }
    part->size = static_cast<uint32_t>(strtoul(size.c_str(), &end, 16));
    return !size.empty() && !*end;
}

// The sectors a partition covers on a flash whose last usable sector is
// `last_usable`: a growing one (size all ones, or "grow" among its flags)
// ends there. False for an empty one.
bool partition_span(const GptPartition& part, uint64_t last_usable, uint64_t* first, uint64_t* last)
{
    *first = part.offset;
    size_t colon = part.name.find(':');
    // The "grow" flag is looked for only after the ':', so a bare name that contains "grow" does
    // not count.
    bool grows = part.size == 0xFFFFFFFFu ||
                 (colon != std::string::npos && part.name.find("grow", colon) != std::string::npos);
    if (grows) {
        *last = last_usable;
        return true;
    }
    if (part.size == 0) return false;
    *last = *first + part.size - 1;
    return true;
}

uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    // Reads eight little-endian bytes, the reverse of put64.
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

} // namespace

int string_to_uuid(const std::string& text, uint8_t (&guid)[16])
{
    size_t digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        // Dashes are skipped wherever they appear, so only the count of hex digits is checked. A
        // 33rd digit or any other character fails.
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0 || digits >= 32) return -1;
        if (digits % 2 == 0) guid[digits / 2] = static_cast<uint8_t>(v << 4);
        else guid[digits / 2] |= static_cast<uint8_t>(v);
        ++digits;
    }
    if (digits != 32) return -1;
    // The first three groups are reversed into the mixed-endian GUID byte order:
    // "00112233-4455-6677-8899-aabbccddeeff" is stored as 33 22 11 00 55 44 77 66 88 99 aa bb cc
    // dd ee ff.
    std::swap(guid[0], guid[3]);
    std::swap(guid[1], guid[2]);
    std::swap(guid[4], guid[5]);
    std::swap(guid[6], guid[7]);
    return 0;
}

int getUuidFromString(const std::string& line, std::string* name, uint8_t (&guid)[16])
{
    size_t colon = line.find(':');
    // Takes what follows the first ':' (the caller passes text starting at it), so ":rootfs=..."
    // yields the name "rootfs". A missing '=' or an empty name gives -1.
    std::string entry = trim(colon == std::string::npos ? line : line.substr(colon + 1));
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return -1;
    *name = trim(entry.substr(0, eq));
    return name->empty() ? -1 : string_to_uuid(trim(entry.substr(eq + 1)), guid);
}

int gen_rand_uuid(uint8_t* guid)
{
    size_t got = 0;
    while (got < 16) {
        // getrandom can return fewer bytes than asked, so this loops. An error or a zero return
        // fails the whole call.
        ssize_t n = getrandom(guid + got, 16 - got, 0);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40); // version 4 (little-endian field)
    // The top two bits of byte 8 become 10, the RFC 4122 variant.
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80); // variant
    return 0;
}

uint32_t crc32_le(const void* data, size_t bytes) { return crc32_lsb(0xFFFFFFFFu, data, bytes); }

uint64_t getFlashSize()
{
    // Returns 0 when the device cannot be opened or its size is not positive.
    int fd = open(box_path("/dev/mmcblk0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    // Whole KiB, two sectors each.
    return end > 0 ? static_cast<uint64_t>(end) / 1024 * 2 : 0;
}

int getParamFromString(const std::string& text, std::vector<GptPartition>* parts)
{
    parts->clear();
    struct NamedUuid {
        std::string name;
        uint8_t guid[16];
    };
    std::vector<NamedUuid> uuids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Blank lines and '#' lines are skipped. Other lines count only if they hold "mtdparts" or
        // "uuid" with a ':' after the word, and "mtdparts" wins when a line holds both.
        if (line.empty() || line[0] == '#') continue;
        size_t mtdparts = line.find("mtdparts"), uuid = line.find("uuid");
        // The ':' is searched from the keyword on, so a ':' earlier on the line is passed over.
        // The partition list starts after the first ':' that follows the word.
        size_t colon = line.find(':', mtdparts != std::string::npos ? mtdparts : uuid != std::string::npos ? uuid : 0);
        if (mtdparts != std::string::npos && colon != std::string::npos) {
            std::istringstream list(trim(line.substr(colon + 1)));
            std::string item;
            while (std::getline(list, item, ',')) {
                GptPartition part;
                // One bad item or a 21st partition fails the whole text, and parts keeps what was
                // read so far.
                if (!parse_part(trim(item), &part)) return -1;
                if (parts->size() >= kMaxPartitions) return -1;
                parts->push_back(part);
            }
        } else if (uuid != std::string::npos && colon != std::string::npos) {
            NamedUuid named;
            if (uuids.size() >= kMaxUuids || getUuidFromString(line.substr(colon), &named.name, named.guid) != 0)
                return -1;
            uuids.push_back(named);
        }
    }
    // Uuids are applied after all lines are read, so a uuid line may come before or after
    // mtdparts. A uuid name matches a partition's name up to its ':', and every matching partition
    // takes that uuid. A later uuid line for the same name wins.
    for (const NamedUuid& named : uuids) {
        for (GptPartition& part : *parts) {
            if (part.name.substr(0, part.name.find(':')) == named.name) {
                memcpy(part.uuid, named.guid, sizeof(part.uuid));
                part.has_uuid = true;
            }
        }
    }
    // A text with no partitions is refused.
    return parts->empty() ? -1 : 0;
}

int check_partition_layout(const std::vector<GptPartition>& parts, uint64_t sectors)
{
    // The primary and backup tables need 34 sectors at each end, so a flash under 68 sectors is
    // refused. A flash of 1000 sectors gives usable sectors 34 to 966.
    if (sectors < 68) {
        LOG_ERROR << "parameter refused: a flash of " << sectors << " sectors";
        return -1;
    }
    const uint64_t first_usable = 34, last_usable = sectors - 34;
    struct Span {
        uint64_t first, last;
        const std::string* name;
    };
    std::vector<Span> spans;
    for (const GptPartition& part : parts) {
        Span span{0, 0, &part.name};
        if (!partition_span(part, last_usable, &span.first, &span.last)) {
            LOG_ERROR << "parameter refused: partition " << part.name << " is empty";
            return -1;
        }
        if (span.first < first_usable) {
            LOG_ERROR << "parameter refused: partition " << part.name << " starts at sector " << span.first
                      << ", over the partition table (first usable sector " << first_usable << ")";
            return -1;
        }
        // first > last happens only for a growing partition whose offset lies past last_usable.
        if (span.last > last_usable || span.first > span.last) {
            LOG_ERROR << "parameter refused: partition " << part.name << " ends at sector " << span.last
                      << ", past the last usable sector " << last_usable;
            return -1;
        }
        spans.push_back(span);
    }
    // After sorting by start, each partition must start past the previous one's end. A growing
    // partition, which ends at last_usable, can therefore only be the last.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first <= spans[i - 1].last) {
            LOG_ERROR << "parameter refused: partitions " << *spans[i - 1].name << " and " << *spans[i].name
                      << " overlap at sector " << spans[i].first;
            return -1;
        }
    }
    return 0;
}

int create_gpt_buffer(const std::vector<GptPartition>& parts, uint64_t sectors, std::vector<uint8_t>* out)
{
    // The layout is checked first, so the partition_span call below never meets an empty
    // partition.
    if (parts.size() > kEntries || check_partition_layout(parts, sectors) != 0) return -1;
    out->assign(kTableBytes, 0);
    uint8_t* mbr = out->data();
    // The protective MBR has one entry of type 0xEE. It starts at sector 1 and its size is the
    // largest a 32-bit field holds. The sector ends with the 0xAA55 signature.
    mbr[450] = 0xEE;
    put32(mbr + 454, 1);
    put32(mbr + 458, 0xFFFFFFFFu);
    put16(mbr + 510, 0xAA55);

    uint8_t* entries = out->data() + 2 * kSector;
    const uint64_t last_usable = sectors - 34;
    for (size_t i = 0; i < parts.size(); ++i) {
        const GptPartition& part = parts[i];
        uint8_t* e = entries + i * kEntrySize;
        // The first GUID of each entry is random. The second is the parameter's uuid when one was
        // named, and random otherwise.
        if (gen_rand_uuid(e) != 0) return -1;
        if (part.has_uuid) memcpy(e + 16, part.uuid, 16);
        else if (gen_rand_uuid(e + 16) != 0) return -1;
        uint64_t first = 0, last = 0;
        partition_span(part, last_usable, &first, &last);
        std::string name = part.name;
        size_t colon = name.find(':');
        if (colon != std::string::npos) {
            // A "bootable" flag after the ':' sets attribute bit 2 (legacy BIOS bootable). The
            // flags are then cut off so only the bare name is stored.
            if (name.find("bootable", colon) != std::string::npos) put64(e + 48, 4);
            name.resize(colon);
        }
        put64(e + 32, first);
        put64(e + 40, last);
        // The name is stored as UTF-16LE: each byte goes to the low half of a two-byte unit, the
        // high halves stay zero, and at most 36 units are written.
        for (size_t c = 0; c < name.size() && c < 36; ++c) e[56 + 2 * c] = static_cast<uint8_t>(name[c]);
    }

    uint8_t* h = out->data() + kSector;
    memcpy(h, "EFI PART", 8);
    // The header holds revision 1.0 and a 92-byte header size. Its own sector is 1, the backup
    // header is in the last sector, the usable range follows, then the disk GUID, with entries
    // starting at sector 2.
    put32(h + 8, 0x00010000);
    put32(h + 12, 92);
    put64(h + 24, 1);
    put64(h + 32, sectors - 1);
    put64(h + 40, 34);
    put64(h + 48, last_usable);
    if (gen_rand_uuid(h + 56) != 0) return -1;
    put64(h + 72, 2);
    put32(h + 80, kEntries);
    put32(h + 84, kEntrySize);
    // The entries' CRC is written before the header's CRC, because the header CRC covers it. The
    // header CRC field is still zero from assign, as the CRC needs while it is computed.
    put32(h + 88, crc32_le(entries, kEntries * kEntrySize));
    put32(h + 16, crc32_le(h, 92));
    return 0;
}

// Only the 92-byte header is made. The entry array is the same for both copies, so the entries CRC
// carries over unchanged.
int prepare_gpt_backup(const uint8_t* primary, uint8_t backup[92])
{
    if (!primary || !backup || memcmp(primary, "EFI PART", 8) != 0) return -1;
    memcpy(backup, primary, 92);
    memcpy(backup + 24, primary + 32, 8); // own sector: the primary's alternate
    memcpy(backup + 32, primary + 24, 8); // alternate: the primary's own
    // The backup entries sit just after the last usable sector. With 1000 sectors, the entries
    // fill sectors 967 to 998 and this header goes in sector 999.
    put64(backup + 72, get64(primary + 48) + 1);
    // The CRC field copied from the primary must be zero while the new CRC is computed.
    put32(backup + 16, 0);
    put32(backup + 16, crc32_le(backup, 92));
    return 0;
}
