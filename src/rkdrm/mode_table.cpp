/*
 * Holds a fixed table of output timings and picks rows from it. choose_mode picks from a setting
 * text and what a connector reports, and mode_size picks from the name and refresh of a mode
 * already in use. The table is built once and shared, and lookups return pointers into it, except
 * auto with no preferred mode, which returns the connector's own first mode. Three separate lists
 * map names to row indexes, so moving a table row means changing each of them and kDefaultModeRow.
 */
#include "rkdrm/mode_table.h"

#include <strings.h>

#include <cstring>

#include "log/Logging.h"

namespace {

// Names each row from its visible size, for example "1920x1080" for hd 1920 and vd 1080, the form
// the name lookups below compare against.
drmModeModeInfo row(uint32_t clock, uint16_t hd, uint16_t hss, uint16_t hse, uint16_t ht, uint16_t vd, uint16_t vss,
                    uint16_t vse, uint16_t vt, uint32_t refresh, uint32_t flags)
{
    drmModeModeInfo m{};
    m.clock = clock;
    m.hdisplay = hd;
    m.hsync_start = hss;
    m.hsync_end = hse;
    m.htotal = ht;
    m.vdisplay = vd;
    m.vsync_start = vss;
    m.vsync_end = vse;
    m.vtotal = vt;
    m.vrefresh = refresh;
    m.flags = flags;
    m.type = DRM_MODE_TYPE_DRIVER;
    snprintf(m.name, sizeof(m.name), "%ux%u", hd, vd);
    return m;
}

// A text equals the start of a name, over the text's own length.
bool starts(const std::string& name, const std::string& text)
{
    // The length is tested first so compare never reads past name: starts("auto", "au") is true,
    // starts("auto", "autox") is false.
    return text.size() <= name.size() && name.compare(0, text.size(), text) == 0;
}

bool same(const char* name, const char* want) { return std::strcmp(name, want) == 0; }

// The row of a preferred mode, by its name (over the name's own length) and refresh.
int preferred_row(const drmModeModeInfo& mode)
{
    // Entries are tried in order and the first match wins, so a fixed refresh must come before a 0
    // entry for the same name. A 1920x1080 mode at 50 Hz meets row 9 first; at 60 or 30 Hz it
    // falls through to row 8.
    struct Entry {
        const char* name;
        uint32_t refresh; // 0: any
        int row;
    } const entries[] = {
        {"3840x2160", 60, 2}, {"3840x2160", 50, 3}, {"3840x2160", 30, 4}, {"1920x1080", 50, 9},
        {"1920x1080", 0, 8},  {"4096x2160", 60, 0}, {"4096x2160", 30, 1}, {"1280x720", 60, 13},
        {"1024x768", 60, 14}, {"1280x800", 60, 12}, {"2560x1600", 60, 5}, {"2560x1440", 60, 6},
        {"1920x1200", 60, 7}, {"1600x1200", 60, 10},
    };
    // Only the mode name's own length is compared, so an entry need only begin with it; the len >
    // 0 test keeps a nameless mode from matching.
    size_t len = strnlen(mode.name, sizeof(mode.name));
    for (const Entry& e : entries)
        if (len > 0 && std::strncmp(e.name, mode.name, len) == 0 && (e.refresh == 0 || e.refresh == mode.vrefresh))
            return e.row;
    return -1;
}

} // namespace

const drmModeModeInfo* mode_table()
{
    // Built on the first call and shared by every caller; the last row is left zeroed to fill out
    // kModeTableRows.
    static const drmModeModeInfo table[kModeTableRows] = {
        row(594000, 4096, 4184, 4272, 4400, 2160, 2168, 2178, 2250, 60, 0x200005),
        row(297000, 4096, 4184, 4272, 4400, 2160, 2168, 2178, 2250, 30, 0x200005),
        row(594000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, 60, 0x100005),
        row(594000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, 50, 0x100005),
        row(297000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, 30, 0x100005),
        row(268500, 2560, 2608, 2640, 2720, 1600, 1603, 1609, 1646, 60, 0x9),
        row(241500, 2560, 2608, 2640, 2720, 1440, 1443, 1448, 1481, 60, 0x9),
        row(154000, 1920, 1968, 2000, 2080, 1200, 1203, 1209, 1235, 60, 0x9),
        row(148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, 60, 0x5),
        row(148500, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, 50, 0x5),
        row(162000, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, 60, 0x5),
        row(108000, 1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, 60, 0x5),
        row(71000, 1280, 1328, 1360, 1440, 800, 803, 809, 823, 60, 0x9),
        row(74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, 60, 0x5),
        row(65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, 60, 0xa),
        drmModeModeInfo{},
    };
    return table;
}

const drmModeModeInfo* choose_mode(const std::string& text, const drmModeConnector* connector, int& row)
{
    const drmModeModeInfo* table = mode_table();
    // Any prefix of "auto", such as "a" or "aut", takes the connector-driven path.
    if (starts("auto", text)) {
        if (!connector || connector->connection != DRM_MODE_CONNECTED || connector->count_modes <= 0) {
            LOG_DEBUG << "====>connector not connect or edid can't read!!!!!";
            row = kDefaultModeRow;
            return &table[row];
        }
        // Only the first mode flagged preferred is used, and it is mapped to a table row, so the
        // timings set are the table's, not the monitor's.
        for (int i = 0; i < connector->count_modes; ++i) {
            const drmModeModeInfo& mode = connector->modes[i];
            if (!(mode.type & DRM_MODE_TYPE_PREFERRED)) continue;
            row = preferred_row(mode);
            if (row < 0) {
                LOG_DEBUG << " unsupport res:" << mode.name << " set to default 1080P60";
                row = kDefaultModeRow;
            }
            const drmModeModeInfo& chosen = table[row];
            LOG_DEBUG << " ModePreferred:" << chosen.hdisplay << "x" << chosen.vdisplay << "P" << chosen.vrefresh
                      << " name " << chosen.name;
            return &chosen;
        }
        // This pointer lies inside the connector record and is only valid while that record lives.
        row = -1; // nothing preferred: the monitor's first mode as it is
        return &connector->modes[0];
    }

    LOG_DEBUG << " set res:" << text;
    // Here the text must be a prefix of an entry name, first match winning: "1920" gives
    // 1920x1080P60 (row 8) because it precedes 1920x1200P60.
    struct Entry {
        const char* name;
        int row;
    } const entries[] = {
        {"3840x2160P60", 2}, {"1920x1080P60", 8}, {"4096x2160P60", 0}, {"4096x2160P30", 1}, {"3840x2160P30", 4},
        {"3840x2160P50", 3}, {"1920x1080P50", 9}, {"1280x720P60", 13}, {"1024x768P60", 14}, {"1280x800P60", 12},
        {"2560x1600P60", 5}, {"2560x1440P60", 6}, {"1920x1200P60", 7}, {"1600x1200P60", 10},
    };
    for (const Entry& e : entries) {
        if (starts(e.name, text)) {
            row = e.row;
            return &table[row];
        }
    }
    LOG_DEBUG << " unknow res:" << text << " set to default 1080P60";
    row = kDefaultModeRow;
    return &table[row];
}

ModeSize mode_size(const drmModeModeInfo& mode)
{
    // Unused {refresh, row} pairs are zeroed and skipped by the r[0] != 0 test.
    struct Entry {
        const char* name;
        int w, h;
        int rows[3][2]; // {refresh, row}
    } const with_rows[] = {
        {"3840x2160", 3840, 2160, {{60, 2}, {50, 3}, {30, 4}}}, {"4096x2160", 4096, 2160, {{60, 0}, {30, 1}}},
        {"1920x1080", 1920, 1080, {{60, 8}, {50, 9}}},          {"1280x720", 1280, 720, {{60, 13}}},
        {"1024x768", 1024, 768, {{60, 14}}},                    {"1280x1024", 1280, 1024, {{60, 11}}},
        {"1920x1200", 1920, 1200, {{60, 7}}},                   {"2560x1600", 2560, 1600, {{60, 5}}},
        {"2560x1440", 2560, 1440, {{60, 6}}},                   {"1600x1200", 1600, 1200, {{60, 10}}},
        {"1280x800", 1280, 800, {{60, 12}}},
    };
    for (const Entry& e : with_rows) {
        // Names must match whole; a listed name at an unlisted refresh, such as 1920x1080 at 30
        // Hz, gives its size with row -1.
        if (!same(mode.name, e.name)) continue;
        for (const auto& r : e.rows)
            if (r[0] != 0 && uint32_t(r[0]) == mode.vrefresh) return {e.w, e.h, r[1]};
        LOG_DEBUG << " unsupport vrefresh " << mode.vrefresh;
        return {e.w, e.h, -1};
    }
    struct Size {
        const char* name;
        int w, h;
    } const sizes[] = {
        {"1680x1050", 1680, 1050}, {"1400x1050", 1400, 1050}, {"1600x900", 1600, 900},   {"1440x900", 1440, 900},
        {"1280x960", 1280, 960},   {"1366x768", 1366, 768},   {"1360x768", 1360, 768},   {"1152x864", 1152, 864},
        {"1280x768", 1280, 768},   {"1920x1440", 1920, 1440}, {"1856x1392", 1856, 1392}, {"1792x1344", 1792, 1344},
        {"2048x1152", 2048, 1152}, {"832x624", 832, 624},     {"800x600", 800, 600},     {"848x480", 848, 480},
        {"720x480", 720, 480},     {"640x480", 640, 480},     {"720x400", 720, 400},
    };
    for (const Size& s : sizes)
        if (same(mode.name, s.name)) return {s.w, s.h, -1};
    // An unknown name is taken as 1920x1080 on the default row.
    return {1920, 1080, kDefaultModeRow};
}
