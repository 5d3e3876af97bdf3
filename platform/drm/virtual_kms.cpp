/*
 * Emulates a KMS device in memory: one CRTC, one encoder, an HDMI-A connector described by files,
 * a writeback connector, and primary, overlay and cursor planes, with each object's settings held
 * as property maps in values_ under mutex_. Most setting changes build a copy of values_, stage
 * and validate it, and let apply() install it, mark what changed and either compose at once or
 * wake the refresh thread, which paces pictures to one a refresh period. A writeback copies the
 * picture into a framebuffer found through a process-wide table, so it may belong to another
 * opening. Page-flip events are queued and signalled through an eventfd.
 */
#include "drm/virtual_kms.h"

#include <drm_fourcc.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drm/virtual_connector.h"
#include "log/Logging.h"

namespace {

// Property ids of the device; 0 is left unused so get_property can refuse it, and kPropEnd sizes
// the definition table.
enum Prop : uint32_t {
    kPropType = 1,
    kPropFbId,
    kPropCrtcId,
    kPropCrtcX,
    kPropCrtcY,
    kPropCrtcW,
    kPropCrtcH,
    kPropSrcX,
    kPropSrcY,
    kPropSrcW,
    kPropSrcH,
    kPropZpos,
    kPropBlend,
    kPropHdmiFormat,
    kPropWbFbId,
    kPropWbFencePtr,
    kPropEnd
};

struct Enum {
    uint64_t value;
    const char* name;
};

// What get_property reports and value_allowed checks for one property.
struct PropDef {
    const char* name;
    uint32_t flags;
    uint64_t min, max; // range, or the object type of an object property
    std::vector<Enum> enums;
};

// Indexed directly by id; ids come either checked by get_property or from an object's own property
// map, and entry 0 is empty.
const PropDef& prop_def(uint32_t id)
{
    static const PropDef defs[kPropEnd] = {
        {},
        {"type", DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, 0, 0, {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}}},
        {"FB_ID", DRM_MODE_PROP_OBJECT, DRM_MODE_OBJECT_FB, 0, {}},
        {"CRTC_ID", DRM_MODE_PROP_OBJECT, DRM_MODE_OBJECT_CRTC, 0, {}},
        {"CRTC_X", DRM_MODE_PROP_SIGNED_RANGE, uint64_t(int64_t{INT_MIN}), INT_MAX, {}},
        {"CRTC_Y", DRM_MODE_PROP_SIGNED_RANGE, uint64_t(int64_t{INT_MIN}), INT_MAX, {}},
        {"CRTC_W", DRM_MODE_PROP_RANGE, 0, INT_MAX, {}},
        {"CRTC_H", DRM_MODE_PROP_RANGE, 0, INT_MAX, {}},
        {"SRC_X", DRM_MODE_PROP_RANGE, 0, UINT_MAX, {}},
        {"SRC_Y", DRM_MODE_PROP_RANGE, 0, UINT_MAX, {}},
        {"SRC_W", DRM_MODE_PROP_RANGE, 0, UINT_MAX, {}},
        {"SRC_H", DRM_MODE_PROP_RANGE, 0, UINT_MAX, {}},
        {"zpos", DRM_MODE_PROP_RANGE, 0, 7, {}},
        {"pixel blend mode", DRM_MODE_PROP_ENUM, 0, 0, {{0, "None"}, {1, "Pre-multiplied"}, {2, "Coverage"}}},
        {"hdmi_output_format", DRM_MODE_PROP_ENUM, 0, 0, {{0, "RGB"}, {1, "YCBCR444"}, {2, "YCBCR422"}, {3, "YCBCR420"}}},
        {"WRITEBACK_FB_ID", DRM_MODE_PROP_OBJECT, DRM_MODE_OBJECT_FB, 0, {}},
        {"WRITEBACK_OUT_FENCE_PTR", DRM_MODE_PROP_RANGE, 0, UINT64_MAX, {}},
    };
    return defs[id];
}

// Enums take only listed values; signed ranges compare as int64, so CRTC_X -10, stored as 2^64-10,
// passes INT_MIN..INT_MAX; unsigned ranges compare directly; object properties take any 32-bit id
// and leave its existence to validate().
bool value_allowed(const PropDef& def, uint64_t value)
{
    if (def.flags & DRM_MODE_PROP_ENUM)
        return std::any_of(def.enums.begin(), def.enums.end(), [&](const Enum& e) { return e.value == value; });
    if ((def.flags & DRM_MODE_PROP_EXTENDED_TYPE) == DRM_MODE_PROP_SIGNED_RANGE)
        return int64_t(value) >= int64_t(def.min) && int64_t(value) <= int64_t(def.max);
    if (def.flags & DRM_MODE_PROP_RANGE) return value >= def.min && value <= def.max;
    return value <= UINT32_MAX; // object id
}

bool is_plane(uint32_t id)
{
    return id == VirtualKms::kPrimaryPlaneId || id == VirtualKms::kOverlayPlaneId || id == VirtualKms::kCursorPlaneId;
}

// validate() checks a framebuffer's format against this list; the cursor plane takes ARGB8888
// only.
std::vector<uint32_t> plane_formats(uint32_t plane)
{
    if (plane == VirtualKms::kPrimaryPlaneId) return {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888};
    if (plane == VirtualKms::kOverlayPlaneId) return {DRM_FORMAT_NV12, DRM_FORMAT_XRGB8888};
    return {DRM_FORMAT_ARGB8888};
}

template <typename T>
T* copy_array(const T* src, size_t n)
{
    // An empty array gives nullptr, which free() accepts, so the free_* methods need no special
    // case.
    if (n == 0) return nullptr;
    // calloc, because the free_* methods release these arrays with free().
    T* out = static_cast<T*>(calloc(n, sizeof(T)));
    if (out) std::memcpy(out, src, n * sizeof(T));
    return out;
}

// An object's properties as the two parallel arrays of libdrm's records.
size_t copy_props(const std::map<uint32_t, uint64_t>& props, uint32_t*& ids, uint64_t*& values)
{
    // std::map iterates in id order, so ids and values come out sorted and aligned index by index.
    std::vector<uint32_t> id_list;
    std::vector<uint64_t> value_list;
    for (const auto& [prop, value] : props) {
        id_list.push_back(prop);
        value_list.push_back(value);
    }
    ids = copy_array(id_list.data(), id_list.size());
    values = copy_array(value_list.data(), value_list.size());
    return id_list.size();
}

// Signed 32-bit properties are stored sign-extended in 64 bits; this takes the low 32 bits back,
// so 2^64-10 gives -10.
int32_t as_signed(uint64_t v) { return static_cast<int32_t>(static_cast<int64_t>(v)); }

} // namespace

namespace {

// Framebuffer ids are the device's, not one opening's: a framebuffer made
// through one opening of the virtual device (the encoder's input frames) is
// a writeback target for another (the display's), as on the board. Taken
// after a device's own lock, never before.
std::mutex g_shared_fbs_lock;
// Copies of every opening's framebuffers by id; the pixel memory is shared through their
// shared_ptrs.
std::map<uint32_t, VkmsFramebuffer> g_shared_fbs;
// One counter for all openings, so two openings do not hand out the same framebuffer id.
uint32_t g_next_fb_id = 100;

uint32_t share_framebuffer(const VkmsFramebuffer& fb)
{
    std::lock_guard<std::mutex> guard(g_shared_fbs_lock);
    const uint32_t id = g_next_fb_id++;
    g_shared_fbs[id] = fb;
    return id;
}

void unshare_framebuffer(uint32_t id)
{
    std::lock_guard<std::mutex> guard(g_shared_fbs_lock);
    g_shared_fbs.erase(id);
}

bool shared_framebuffer(uint32_t id, VkmsFramebuffer& out)
{
    std::lock_guard<std::mutex> guard(g_shared_fbs_lock);
    auto it = g_shared_fbs.find(id);
    if (it == g_shared_fbs.end()) return false;
    // A copy is returned, so the caller can use it after the lock is released, even if its opening
    // removes it meanwhile.
    out = it->second;
    return true;
}

// A device keeps its planes' settings when an opening of it closes, as a
// real one does: the next opening finds the stacking order and blending set
// last, not the defaults of a device just powered on.
const uint32_t kKeptPlaneProps[] = {kPropZpos, kPropBlend};
std::mutex g_kept_lock;
std::map<uint32_t, std::map<uint32_t, uint64_t>> g_kept_plane_settings; // plane -> property -> value

void keep_plane_setting(uint32_t plane, uint32_t property, uint64_t value)
{
    std::lock_guard<std::mutex> guard(g_kept_lock);
    g_kept_plane_settings[plane][property] = value;
}

} // namespace

// Forgets the kept zpos and blend settings, so the next opening starts from the constructor's
// defaults.
void VirtualKms::power_cycle()
{
    std::lock_guard<std::mutex> guard(g_kept_lock);
    g_kept_plane_settings.clear();
}

std::unique_ptr<KmsDevice> VirtualKms::open()
{
    // A memfd gives each opening a unique descriptor for the registry to match, with no device
    // node behind it.
    int fd = memfd_create("virtual-display", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<KmsDevice>(new VirtualKms(fd));
}

// nullptr when no device is registered for fd or when it is not a virtual one.
VirtualKms* VirtualKms::from_fd(int fd) { return dynamic_cast<VirtualKms*>(kms_device(fd)); }

// Non-blocking, so handle_event's read answers EAGAIN instead of waiting when no flip is queued.
VirtualKms::VirtualKms(int fd) : fd_(fd), event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    auto plane = [this](uint32_t id, uint64_t type, uint64_t zpos) {
        auto& v = values_[id];
        // Every plane property up to blend starts at 0 and so exists in the map; stage() only
        // takes properties already there.
        for (uint32_t p = kPropType; p <= kPropBlend; ++p) v[p] = 0;
        v[kPropType] = type;
        v[kPropZpos] = zpos;
        v[kPropBlend] = 1;
    };
    // Default order: picture plane under the video plane, cursor on top.
    plane(kPrimaryPlaneId, DRM_PLANE_TYPE_PRIMARY, 0);
    plane(kOverlayPlaneId, DRM_PLANE_TYPE_OVERLAY, 3);
    plane(kCursorPlaneId, DRM_PLANE_TYPE_CURSOR, 6);
    {
        std::lock_guard<std::mutex> guard(g_kept_lock);
        // Settings kept from earlier openings replace the defaults.
        for (const auto& [id, settings] : g_kept_plane_settings)
            for (const auto& [property, value] : settings) values_[id][property] = value;
    }
    // Connectors and the CRTC get their own maps so stage() and get_object_properties find them;
    // the CRTC has no properties.
    values_[kHdmiConnectorId] = {{kPropCrtcId, 0}, {kPropHdmiFormat, 0}};
    values_[kWritebackConnectorId] = {{kPropCrtcId, 0}, {kPropWbFbId, 0}, {kPropWbFencePtr, 0}};
    values_[kCrtcId] = {};
    // The picture of an earlier device stays until this one shows something.
    if (screen_.open(virtual_screen_path()) != 0)
        LOG_ERROR.format("virtual display: cannot write %s: %s", virtual_screen_path().c_str(), strerror(errno));
    // Registered after its state is set up, since kms_buffer_written may call buffer_written from
    // another thread from now on.
    kms_register(this);
    // The refresh thread runs until the destructor sets stopping_.
    refresh_thread_ = std::thread([this] { refresh_loop(); });
}

VirtualKms::~VirtualKms()
{
    // Unregistered first, so no new buffer_written call reaches this device while it is torn down.
    kms_unregister(this);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        // Its framebuffers go with the opening that made them.
        for (const auto& [id, fb] : fbs_) unshare_framebuffer(id);
    }
    // Notified after mutex_ is released and then joined, so refresh_loop sees stopping_ and exits
    // before the members it uses are destroyed.
    refresh_cv_.notify_all();
    refresh_thread_.join();
    if (event_fd_ >= 0) close(event_fd_);
    close(fd_);
}

// Runs on its own thread holding mutex_ except while waiting. After a change it waits out the rest
// of the period since the last picture, so with a 16 ms period and the last picture 5 ms ago it
// composes about 11 ms later, and at once if the last picture is older than a period.
void VirtualKms::refresh_loop()
{
    pthread_setname_np(pthread_self(), "vdisplay");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        refresh_idle_ = true;
        // Waits until something changed and refreshing is paced (refresh_ms_ 0 means show_change
        // composes on the caller's thread).
        refresh_cv_.wait(lock, [this] { return stopping_ || (dirty_ && refresh_ms_ != 0); });
        refresh_idle_ = false;
        if (stopping_) break;
        // Changes come in bursts (a frame per window, a cursor following the
        // mouse): one picture per refresh of the monitor shows them all. The
        // first change after a still moment is shown at once.
        refresh_cv_.wait_until(lock, last_compose_ + refresh_period(), [this] { return stopping_; });
        if (stopping_) break;
        if (dirty_) compose_locked(); // not composed meanwhile by a writeback or compose_now
    }
}

// refresh_ms_ -1 follows the mode: 60 Hz gives 1000000/60 = 16666 us; with no valid mode or a
// refresh of 0 it takes 60 Hz.
std::chrono::microseconds VirtualKms::refresh_period() const
{
    if (refresh_ms_ >= 0) return std::chrono::milliseconds(refresh_ms_);
    const uint32_t hz = mode_valid_ && mode_.vrefresh > 0 ? mode_.vrefresh : 60;
    return std::chrono::microseconds(1000000 / hz);
}

// The area list is dropped because a full redraw covers it.
void VirtualKms::changed_all()
{
    dirty_ = true;
    all_changed_ = true;
    changed_areas_.clear();
}

void VirtualKms::changed(const VkmsRect& area)
{
    // Once everything is to be drawn, single areas add nothing.
    if (area.empty() || all_changed_) return;
    dirty_ = true;
    // An area inside a known one is dropped, and a known one inside the new area is replaced by
    // it; partly overlapping areas stay separate.
    for (VkmsRect& known : changed_areas_) {
        if (known.contains(area)) return;
        if (area.contains(known)) {
            known = area;
            return;
        }
    }
    // Many small changes (a cursor dragged across windows) are drawn as one.
    constexpr size_t kMostAreas = 16;
    if (changed_areas_.size() < kMostAreas) {
        changed_areas_.push_back(area);
        return;
    }
    // At the limit all areas and the new one merge into their bounding box: (0,0,10,10) and
    // (100,100,10,10) become (0,0,110,110).
    VkmsRect all = area;
    for (const VkmsRect& known : changed_areas_) all = all.unite(known);
    changed_areas_.assign(1, all);
}

// With refresh_ms_ 0 the picture is composed here under the caller's lock; otherwise the refresh
// thread is woken and paces it.
void VirtualKms::show_change()
{
    if (!dirty_) return;
    if (refresh_ms_ == 0)
        compose_locked();
    else
        refresh_cv_.notify_all();
}

// True only when the refresh thread waits with nothing left to draw, so every change so far has
// been composed.
bool VirtualKms::refresh_idle() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return refresh_idle_ && !dirty_;
}

// A framebuffer shows only on a plane attached to the CRTC; fb 0 shows nowhere.
bool VirtualKms::plane_shows(uint32_t fb_id)
{
    for (uint32_t id : {kPrimaryPlaneId, kOverlayPlaneId, kCursorPlaneId})
        if (fb_id != 0 && values_[id][kPropFbId] == fb_id && values_[id][kPropCrtcId] == kCrtcId) return true;
    return false;
}

namespace {

// The rectangle of the output where a plane shows the pixels (x, y, w, h) of
// its framebuffer; a scaled plane spreads a pixel to its neighbours.
VkmsRect shown_area(const VkmsPlaneView& p, int64_t x, int64_t y, int64_t w, int64_t h)
{
    const int64_t x0 = std::max<int64_t>(x, p.src_x), y0 = std::max<int64_t>(y, p.src_y);
    const int64_t x1 = std::min<int64_t>(x + w, int64_t{p.src_x} + p.src_w);
    const int64_t y1 = std::min<int64_t>(y + h, int64_t{p.src_y} + p.src_h);
    if (x0 >= x1 || y0 >= y1 || p.src_w == 0 || p.src_h == 0) return {};
    const bool scaled = p.src_w != p.w || p.src_h != p.h;
    // Bilinear filtering mixes each pixel with its neighbours, so a scaled plane widens the area
    // by one pixel on each side.
    const int64_t margin = scaled ? 1 : 0;
    // Source coordinates become output pixels with the start rounded down and the end up: source
    // 0..100 shown over 200 pixels maps columns 10..11 to 20..22.
    auto map = [](int64_t v, int64_t from, int64_t src, int64_t to, bool up) {
        const int64_t scaled_v = (v - from) * to;
        return up ? (scaled_v + src - 1) / src : scaled_v / src;
    };
    const int64_t sx0 = p.x + map(x0, p.src_x, p.src_w, p.w, false) - margin;
    const int64_t sy0 = p.y + map(y0, p.src_y, p.src_h, p.h, false) - margin;
    const int64_t sx1 = p.x + map(x1, p.src_x, p.src_w, p.w, true) + margin;
    const int64_t sy1 = p.y + map(y1, p.src_y, p.src_h, p.h, true) + margin;
    // Limited as in vkms_plane_rect, so no later sum overflows.
    constexpr int64_t kFar = 1 << 24;
    VkmsRect r;
    r.x = static_cast<int32_t>(std::clamp<int64_t>(sx0, -kFar, kFar));
    r.y = static_cast<int32_t>(std::clamp<int64_t>(sy0, -kFar, kFar));
    r.w = static_cast<int32_t>(std::clamp<int64_t>(sx1, -kFar, kFar)) - r.x;
    r.h = static_cast<int32_t>(std::clamp<int64_t>(sy1, -kFar, kFar)) - r.y;
    return r;
}

} // namespace

void VirtualKms::buffer_written(int dma_fd, const void* address, const KmsWrittenArea* area)
{
    struct stat st{};
    // A descriptor that cannot be stat'ed matches nothing and is ignored.
    if (dma_fd >= 0 && fstat(dma_fd, &st) != 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    const VkmsMemory* mapped = nullptr;
    // Without a descriptor the address must lie inside one of this opening's mappings: the last
    // one starting at or below it, checked against its size.
    if (dma_fd < 0) {
        auto a = reinterpret_cast<uintptr_t>(address);
        auto it = mappings_.upper_bound(a);
        if (it == mappings_.begin()) return;
        --it;
        if (a >= it->first + it->second.size) return;
        mapped = it->second.memory;
    }
    // A device already dirty has been woken before and composes anyway, so only a new change needs
    // a notify.
    const bool was_dirty = dirty_;
    for (const VkmsPlaneView& view : plane_views()) {
        const VkmsFramebuffer& fb = *view.fb;
        bool same = false;
        // By descriptor, memory matches on device and inode, so any duplicate of it counts; by
        // address, on the mapping's memory object. Empty memory slots never match.
        for (const auto& memory : fb.memory)
            same = same || (memory && (dma_fd >= 0 ? memory->file_dev == st.st_dev && memory->file_ino == st.st_ino
                                                   : memory.get() == mapped));
        if (!same) continue;
        // Pixels of the framebuffer when its picture starts where the drawing's does, rows as far apart.
        if (area && fb.offsets[0] == 0 && fb.pitches[0] == area->pitch)
            changed(shown_area(view, area->x, area->y, area->width, area->height));
        else
            changed(vkms_plane_rect(view));
    }
    // Shown at the next refresh, however it was set.
    if (dirty_ && !was_dirty) refresh_cv_.notify_all();
}

void VirtualKms::set_refresh_interval_ms(int ms)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Values below -1 become -1, following the mode; 0 moves composing into show_change.
        refresh_ms_ = std::max(-1, ms);
    }
    // Woken so a waiting refresh thread checks its condition again with the new interval.
    refresh_cv_.notify_all();
}

// Redraws the whole screen at once, whatever was marked.
void VirtualKms::compose_now()
{
    std::lock_guard<std::mutex> guard(mutex_);
    changed_all();
    compose_locked();
}

std::vector<VkmsPlaneView> VirtualKms::plane_views()
{
    std::vector<VkmsPlaneView> views;
    // Without a mode no plane is shown.
    if (!mode_valid_) return views;
    // Listed primary, overlay, cursor, so stable_sort keeps this order on equal zpos.
    std::vector<uint32_t> planes = {kPrimaryPlaneId, kOverlayPlaneId, kCursorPlaneId};
    // Lower zpos first; on equal zpos the later plane is on top.
    std::stable_sort(planes.begin(), planes.end(),
                     [&](uint32_t a, uint32_t b) { return values_[a][kPropZpos] < values_[b][kPropZpos]; });
    for (uint32_t id : planes) {
        auto& v = values_[id];
        auto fb = fbs_.find(static_cast<uint32_t>(v[kPropFbId]));
        if (v[kPropFbId] == 0 || v[kPropCrtcId] != kCrtcId || fb == fbs_.end()) continue;
        VkmsPlaneView view;
        view.fb = &fb->second;
        // SRC_* are 16.16 fixed point and the fraction is dropped: SRC_X 0x18000 (1.5) starts at
        // pixel 1.
        view.src_x = static_cast<uint32_t>(v[kPropSrcX] >> 16);
        view.src_y = static_cast<uint32_t>(v[kPropSrcY] >> 16);
        view.src_w = static_cast<uint32_t>(v[kPropSrcW] >> 16);
        view.src_h = static_cast<uint32_t>(v[kPropSrcH] >> 16);
        view.x = as_signed(v[kPropCrtcX]);
        view.y = as_signed(v[kPropCrtcY]);
        view.w = static_cast<uint32_t>(v[kPropCrtcW]);
        view.h = static_cast<uint32_t>(v[kPropCrtcH]);
        view.blend = v[kPropBlend];
        views.push_back(view);
    }
    return views;
}

void VirtualKms::compose_locked()
{
    const uint32_t width = mode_valid_ ? mode_.hdisplay : 0, height = mode_valid_ ? mode_.vdisplay : 0;
    const size_t stride = size_t{width} * 4;
    bool kept = false;
    // kept reports whether out still holds the previous picture, which decides between drawing
    // only the changed areas and a full redraw.
    uint8_t* out = screen_.begin_update(width, height, kept);
    if (!out) { // no file: the picture is kept here for writebacks
        // picture_ holds the previous picture only if its size still matches the mode; any other
        // size means a full redraw.
        kept = picture_.size() == stride * height;
        picture_.resize(stride * height);
        out = picture_.data();
    }
    // Moved out, so the list is empty while composing; it is cleared again below.
    std::vector<VkmsRect> areas = std::move(changed_areas_);
    if (all_changed_ || !kept) areas.assign(1, VkmsRect{0, 0, int32_t(width), int32_t(height)});
    composer_.compose(plane_views(), width, height, out, stride, areas);
    // end_update is called only for the screen file's buffer, not for picture_.
    if (out != picture_.data()) screen_.end_update();
    dirty_ = false;
    all_changed_ = false;
    changed_areas_.clear();
    // Read by refresh_loop to pace the next picture.
    last_compose_ = std::chrono::steady_clock::now();
}

// Sets errno for libdrm-style callers and returns -err, the interface's error form.
int VirtualKms::fail(int err)
{
    errno = err;
    return -err;
}

namespace {
// One planned failure: the first after calls pass, then the next times calls fail with err.
struct Injection {
    int after = -1;
    int times = 0;
    int err = 0;
};
std::mutex g_injection_lock;
Injection g_injections[static_cast<int>(VirtualKms::Call::Count)];
} // namespace

int VirtualKms::injected(Call call)
{
    std::lock_guard<std::mutex> guard(g_injection_lock);
    Injection& inj = g_injections[static_cast<int>(call)];
    // after below 0, the default, or no times left means no injection.
    if (inj.after < 0 || inj.times <= 0) return 0;
    if (inj.after > 0) {
        --inj.after;
        return 0;
    }
    --inj.times;
    // With after=2, times=1: calls 1 and 2 pass, call 3 fails, call 4 passes.
    return fail(inj.err);
}

void VirtualKms::inject_failure(Call call, int after, int err, int times)
{
    std::lock_guard<std::mutex> guard(g_injection_lock);
    g_injections[static_cast<int>(call)] = {after, times, err};
}

void VirtualKms::clear_failures()
{
    std::lock_guard<std::mutex> guard(g_injection_lock);
    for (Injection& inj : g_injections) inj = {};
}

// Setting the atomic cap also turns universal planes on; writeback connectors need the atomic cap
// first.
int VirtualKms::set_client_cap(uint64_t capability, uint64_t value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (capability) {
    case DRM_CLIENT_CAP_UNIVERSAL_PLANES: universal_planes_ = value != 0; return 0;
    case DRM_CLIENT_CAP_ATOMIC:
        atomic_ = value != 0;
        if (atomic_) universal_planes_ = true;
        return 0;
    case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
        if (!atomic_) return fail(EINVAL);
        writeback_cap_ = value != 0;
        return 0;
    default: return fail(EINVAL);
    }
}

// Fixed ids first, then this opening's framebuffers; 0 means no such object.
uint32_t VirtualKms::object_type(uint32_t object) const
{
    if (object == kCrtcId) return DRM_MODE_OBJECT_CRTC;
    if (object == kEncoderId) return DRM_MODE_OBJECT_ENCODER;
    if (object == kHdmiConnectorId || object == kWritebackConnectorId) return DRM_MODE_OBJECT_CONNECTOR;
    if (is_plane(object)) return DRM_MODE_OBJECT_PLANE;
    if (fbs_.count(object)) return DRM_MODE_OBJECT_FB;
    return 0;
}

// The HDMI connector is listed only while its folder exists, the writeback connector only after
// the client set its cap.
drmModeRes* VirtualKms::get_resources()
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto* res = static_cast<drmModeRes*>(calloc(1, sizeof(drmModeRes)));
    if (!res) return nullptr;
    std::vector<uint32_t> fbs;
    for (const auto& [id, fb] : fbs_) fbs.push_back(id);
    uint32_t crtcs[] = {kCrtcId}, encoders[] = {kEncoderId};
    std::vector<uint32_t> connectors;
    if (virtual_hdmi_present()) connectors.push_back(kHdmiConnectorId);
    if (writeback_cap_) connectors.push_back(kWritebackConnectorId);
    res->count_fbs = static_cast<int>(fbs.size());
    res->fbs = copy_array(fbs.data(), fbs.size());
    res->count_crtcs = 1;
    res->crtcs = copy_array(crtcs, 1);
    res->count_encoders = 1;
    res->encoders = copy_array(encoders, 1);
    res->count_connectors = static_cast<int>(connectors.size());
    res->connectors = copy_array(connectors.data(), connectors.size());
    res->min_width = res->min_height = 1;
    res->max_width = res->max_height = 4096;
    return res;
}

void VirtualKms::free_resources(drmModeRes* res)
{
    if (!res) return;
    free(res->fbs);
    free(res->crtcs);
    free(res->connectors);
    free(res->encoders);
    free(res);
}

drmModeEncoder* VirtualKms::get_encoder(uint32_t id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (id != kEncoderId) {
        errno = ENOENT;
        return nullptr;
    }
    auto* e = static_cast<drmModeEncoder*>(calloc(1, sizeof(drmModeEncoder)));
    if (!e) return nullptr;
    e->encoder_id = kEncoderId;
    e->encoder_type = DRM_MODE_ENCODER_TMDS;
    // The encoder reports the CRTC only while set_crtc has linked them.
    e->crtc_id = linked_ ? kCrtcId : 0;
    e->possible_crtcs = 1;
    return e;
}

void VirtualKms::free_encoder(drmModeEncoder* encoder) { free(encoder); }

drmModeCrtc* VirtualKms::get_crtc(uint32_t id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (id != kCrtcId) {
        errno = ENOENT;
        return nullptr;
    }
    auto* c = static_cast<drmModeCrtc*>(calloc(1, sizeof(drmModeCrtc)));
    if (!c) return nullptr;
    c->crtc_id = kCrtcId;
    c->mode_valid = mode_valid_;
    if (mode_valid_) {
        // The CRTC's buffer and position come from the primary plane.
        auto& primary = values_[kPrimaryPlaneId];
        c->buffer_id = static_cast<uint32_t>(primary[kPropFbId]);
        c->x = static_cast<uint32_t>(primary[kPropSrcX] >> 16);
        c->y = static_cast<uint32_t>(primary[kPropSrcY] >> 16);
        c->width = mode_.hdisplay;
        c->height = mode_.vdisplay;
        c->mode = mode_;
    }
    return c;
}

void VirtualKms::free_crtc(drmModeCrtc* crtc) { free(crtc); }

drmModeConnector* VirtualKms::get_connector(uint32_t id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // An injected failure returns nullptr with errno set by fail().
    if (injected(Call::GetConnector)) return nullptr;
    if (!(id == kHdmiConnectorId && virtual_hdmi_present()) && !(id == kWritebackConnectorId && writeback_cap_)) {
        errno = ENOENT;
        return nullptr;
    }
    auto* c = static_cast<drmModeConnector*>(calloc(1, sizeof(drmModeConnector)));
    if (!c) return nullptr;
    c->connector_id = id;
    c->connector_type_id = 1;
    uint32_t encoders[] = {kEncoderId};
    c->count_encoders = 1;
    c->encoders = copy_array(encoders, 1);
    if (id == kHdmiConnectorId) {
        c->connector_type = DRM_MODE_CONNECTOR_HDMIA;
        c->encoder_id = linked_ ? kEncoderId : 0;
        c->connection = virtual_hdmi_connection();
        // Modes and physical size are reported only while a monitor is connected; otherwise
        // count_modes stays 0.
        if (c->connection == DRM_MODE_CONNECTED) {
            std::vector<drmModeModeInfo> modes = virtual_hdmi_modes();
            c->count_modes = static_cast<int>(modes.size());
            c->modes = copy_array(modes.data(), modes.size());
            c->mmWidth = 527;
            c->mmHeight = 296;
        }
    } else {
        c->connector_type = DRM_MODE_CONNECTOR_WRITEBACK;
        c->connection = DRM_MODE_UNKNOWNCONNECTION;
    }
    c->count_props = static_cast<int>(copy_props(values_[id], c->props, c->prop_values));
    return c;
}

void VirtualKms::free_connector(drmModeConnector* connector)
{
    if (!connector) return;
    free(connector->modes);
    free(connector->props);
    free(connector->prop_values);
    free(connector->encoders);
    free(connector);
}

drmModePlaneRes* VirtualKms::get_plane_resources()
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto* res = static_cast<drmModePlaneRes*>(calloc(1, sizeof(drmModePlaneRes)));
    if (!res) return nullptr;
    std::vector<uint32_t> planes;
    // Without the universal-planes cap only the overlay plane is listed.
    if (universal_planes_) planes.push_back(kPrimaryPlaneId);
    planes.push_back(kOverlayPlaneId);
    if (universal_planes_) planes.push_back(kCursorPlaneId);
    res->count_planes = static_cast<uint32_t>(planes.size());
    res->planes = copy_array(planes.data(), planes.size());
    return res;
}

void VirtualKms::free_plane_resources(drmModePlaneRes* res)
{
    if (!res) return;
    free(res->planes);
    free(res);
}

drmModePlane* VirtualKms::get_plane(uint32_t id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!is_plane(id)) {
        errno = ENOENT;
        return nullptr;
    }
    auto* p = static_cast<drmModePlane*>(calloc(1, sizeof(drmModePlane)));
    if (!p) return nullptr;
    std::vector<uint32_t> formats = plane_formats(id);
    auto& v = values_[id];
    p->plane_id = id;
    p->count_formats = static_cast<uint32_t>(formats.size());
    p->formats = copy_array(formats.data(), formats.size());
    p->crtc_id = static_cast<uint32_t>(v[kPropCrtcId]);
    p->fb_id = static_cast<uint32_t>(v[kPropFbId]);
    p->crtc_x = static_cast<uint32_t>(as_signed(v[kPropCrtcX]));
    p->crtc_y = static_cast<uint32_t>(as_signed(v[kPropCrtcY]));
    p->x = static_cast<uint32_t>(v[kPropSrcX] >> 16);
    p->y = static_cast<uint32_t>(v[kPropSrcY] >> 16);
    p->possible_crtcs = 1;
    return p;
}

void VirtualKms::free_plane(drmModePlane* plane)
{
    if (!plane) return;
    free(plane->formats);
    free(plane);
}

drmModeObjectProperties* VirtualKms::get_object_properties(uint32_t object, uint32_t type)
{
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t actual = object_type(object);
    // The object must exist and have a property map; framebuffers have empty ones.
    if (actual == 0 || (type != DRM_MODE_OBJECT_ANY && type != actual) || !values_.count(object)) {
        errno = ENOENT;
        return nullptr;
    }
    auto* props = static_cast<drmModeObjectProperties*>(calloc(1, sizeof(drmModeObjectProperties)));
    if (!props) return nullptr;
    props->count_props = static_cast<uint32_t>(copy_props(values_[object], props->props, props->prop_values));
    return props;
}

void VirtualKms::free_object_properties(drmModeObjectProperties* props)
{
    if (!props) return;
    free(props->props);
    free(props->prop_values);
    free(props);
}

// Reads only the constant table, so it takes no lock.
drmModePropertyRes* VirtualKms::get_property(uint32_t id)
{
    if (id == 0 || id >= kPropEnd) {
        errno = ENOENT;
        return nullptr;
    }
    const PropDef& def = prop_def(id);
    auto* prop = static_cast<drmModePropertyRes*>(calloc(1, sizeof(drmModePropertyRes)));
    if (!prop) return nullptr;
    prop->prop_id = id;
    prop->flags = def.flags;
    std::snprintf(prop->name, sizeof(prop->name), "%s", def.name);
    std::vector<uint64_t> values;
    std::vector<drm_mode_property_enum> enums;
    if (def.flags & DRM_MODE_PROP_ENUM) {
        for (const Enum& e : def.enums) {
            drm_mode_property_enum item{};
            item.value = e.value;
            std::snprintf(item.name, sizeof(item.name), "%s", e.name);
            enums.push_back(item);
            values.push_back(e.value);
        }
    } else if ((def.flags & DRM_MODE_PROP_EXTENDED_TYPE) == DRM_MODE_PROP_OBJECT) {
        // An object property carries its object type as its single value; ranges carry min and
        // max.
        values.push_back(def.min);
    } else {
        values = {def.min, def.max};
    }
    prop->count_values = static_cast<int>(values.size());
    prop->values = copy_array(values.data(), values.size());
    prop->count_enums = static_cast<int>(enums.size());
    prop->enums = copy_array(enums.data(), enums.size());
    return prop;
}

void VirtualKms::free_property(drmModePropertyRes* prop)
{
    if (!prop) return;
    free(prop->values);
    free(prop->enums);
    free(prop->blob_ids);
    free(prop);
}

// A single property takes the same stage, validate and apply path as an atomic commit, on a copy,
// so a refused value leaves the device unchanged.
int VirtualKms::set_object_property(uint32_t object, uint32_t type, uint32_t property, uint64_t value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t actual = object_type(object);
    if (actual == 0 || (type != DRM_MODE_OBJECT_ANY && type != actual)) return fail(ENOENT);
    Values next = values_;
    if (int err = stage(next, object, property, value)) return fail(err);
    return apply(std::move(next), 0);
}

// Answers an errno value, not a negative: ENOENT for an unknown object or any framebuffer, EINVAL
// for a property the object lacks, an immutable one such as type, or a value out of range.
int VirtualKms::stage(Values& next, uint32_t object, uint32_t property, uint64_t value) const
{
    auto obj = next.find(object);
    if (obj == next.end() || object_type(object) == DRM_MODE_OBJECT_FB) return ENOENT;
    auto it = obj->second.find(property);
    if (it == obj->second.end()) return EINVAL;
    const PropDef& def = prop_def(property);
    if ((def.flags & DRM_MODE_PROP_IMMUTABLE) || !value_allowed(def, value)) return EINVAL;
    it->second = value;
    return 0;
}

// Checks a whole proposed state: each plane with a framebuffer must be on the CRTC, in a format
// the plane takes, and read inside the framebuffer.
int VirtualKms::validate(const Values& values) const
{
    for (uint32_t id : {kPrimaryPlaneId, kOverlayPlaneId, kCursorPlaneId}) {
        const auto& v = values.at(id);
        uint64_t fb_id = v.at(kPropFbId);
        if (fb_id == 0) continue;
        auto fb = fbs_.find(static_cast<uint32_t>(fb_id));
        if (fb == fbs_.end() || v.at(kPropCrtcId) != kCrtcId) return EINVAL;
        std::vector<uint32_t> formats = plane_formats(id);
        if (std::find(formats.begin(), formats.end(), fb->second.format) == formats.end()) return EINVAL;
        uint64_t right = v.at(kPropSrcX) + v.at(kPropSrcW), bottom = v.at(kPropSrcY) + v.at(kPropSrcH);
        // ENOSPC when the source runs off the buffer: SRC_X 1800<<16 with SRC_W 200<<16 on a
        // 1920-wide buffer ends at 2000.
        if (right > uint64_t{fb->second.width} << 16 || bottom > uint64_t{fb->second.height} << 16) return ENOSPC;
        // The output size must be 1..16384 in each direction.
        if (v.at(kPropCrtcW) == 0 || v.at(kPropCrtcH) == 0 || v.at(kPropCrtcW) > 16384 || v.at(kPropCrtcH) > 16384)
            return EINVAL;
    }
    uint64_t hdmi_crtc = values.at(kHdmiConnectorId).at(kPropCrtcId);
    if (hdmi_crtc != 0 && hdmi_crtc != kCrtcId) return EINVAL;
    const auto& wb = values.at(kWritebackConnectorId);
    if (wb.at(kPropWbFbId) != 0) {
        // The target is looked up device-wide, so another opening's framebuffer is accepted; a
        // mode is needed to have a picture to copy.
        VkmsFramebuffer target;
        if (!shared_framebuffer(static_cast<uint32_t>(wb.at(kPropWbFbId)), target) || wb.at(kPropCrtcId) != kCrtcId ||
            !mode_valid_)
            return EINVAL;
    } else if (wb.at(kPropWbFencePtr) != 0) {
        return EINVAL; // a fence is only for a writeback job
    }
    return 0;
}

// Validates, stops for TEST_ONLY before touching any state, then keeps plane setting changes,
// takes out the one-shot writeback job and installs the new state.
int VirtualKms::apply(Values values, uint32_t flags, bool mode_set)
{
    if (int err = validate(values)) return fail(err);
    if (flags & DRM_MODE_ATOMIC_TEST_ONLY) return 0;
    bool changed = mode_set;
    for (uint32_t id : {kPrimaryPlaneId, kOverlayPlaneId, kCursorPlaneId}) {
        // Any plane property change redraws the whole screen; mode_set forces that for set_crtc.
        changed = changed || values_[id] != values[id];
        // zpos and blend changes are kept for the next opening.
        for (uint32_t property : kKeptPlaneProps)
            if (values_[id][property] != values[id][property]) keep_plane_setting(id, property, values[id][property]);
    }
    // A writeback job is one-shot: its framebuffer and fence belong to this commit.
    auto& wb = values[kWritebackConnectorId];
    uint32_t wb_fb = static_cast<uint32_t>(wb[kPropWbFbId]);
    uint64_t fence_ptr = wb[kPropWbFencePtr];
    wb[kPropWbFbId] = 0;
    wb[kPropWbFencePtr] = 0;
    values_ = std::move(values);
    if (changed) changed_all();
    // A writeback copies the picture on screen, drawn in place or not.
    if (wb_fb && dirty_) compose_locked();
    show_change();
    return wb_fb ? writeback(wb_fb, fence_ptr) : 0;
}

int VirtualKms::writeback(uint32_t fb_id, uint64_t fence_ptr)
{
    VkmsFramebuffer target;
    if (!shared_framebuffer(fb_id, target)) return fail(ENOENT); // removed meanwhile by its opening
    const uint32_t width = mode_valid_ ? mode_.hdisplay : 0, height = mode_valid_ ? mode_.vdisplay : 0;
    // picture_ is in use only when there is no screen file; otherwise the file's last picture is
    // copied.
    const uint8_t* picture = picture_.empty() ? screen_.last_picture() : picture_.data();
    if (!picture || width == 0 || height == 0) return fail(EINVAL);
    composer_.write_to(target, picture, width, height, size_t{width} * 4);
    if (fence_ptr == 0) return 0;
    // The copy is done: the fence is signalled from the start.
    int fence = eventfd(1, EFD_CLOEXEC);
    if (fence < 0) return fail(errno);
    *reinterpret_cast<int32_t*>(static_cast<uintptr_t>(fence_ptr)) = fence;
    return 0;
}

int VirtualKms::atomic_commit(const KmsAtomicRequest& request, uint32_t flags)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (int err = injected(Call::AtomicCommit)) return err;
    // Atomic commits need the atomic cap.
    if (!atomic_) return fail(EINVAL);
    Values next = values_;
    // All items are staged onto one copy, so one bad item fails the whole request with nothing
    // applied.
    for (const auto& item : request.items)
        if (int err = stage(next, item.object, item.property, item.value)) return fail(err);
    int ret = apply(std::move(next), flags);
    // Only real commits that asked for it get a flip event.
    if (ret != 0 || !(flags & DRM_MODE_PAGE_FLIP_EVENT) || (flags & DRM_MODE_ATOMIC_TEST_ONLY)) return ret;
    if (injected(Call::FlipEvent)) return 0; // on screen, but never told
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sequence counts from 1; the time is CLOCK_MONOTONIC in microseconds, split into seconds
    // in handle_event.
    flip_events_.push_back({request.user_data, ++flip_sequence_,
                            uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000});
    const uint64_t one = 1;
    // The eventfd counter marks that events are queued; handle_event drains it.
    if (event_fd_ >= 0 && write(event_fd_, &one, sizeof one) != sizeof one) return fail(errno);
    return 0;
}

int VirtualKms::handle_event(drmEventContext* context)
{
    std::vector<FlipEvent> events;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        uint64_t count = 0;
        // The eventfd is drained first; EAGAIN only means it was already empty, and the queue is
        // taken anyway.
        if (event_fd_ >= 0 && read(event_fd_, &count, sizeof count) < 0 && errno != EAGAIN) return fail(errno);
        events.swap(flip_events_);
    }
    // The handlers may call the device again: they run without its lock.
    for (const FlipEvent& e : events) {
        // 5000123 us gives 5 s and 123 us.
        const auto sec = static_cast<unsigned int>(e.usec / 1000000), usec = static_cast<unsigned int>(e.usec % 1000000);
        // Contexts of version 3 with page_flip_handler2 also receive the CRTC id.
        if (context->version >= 3 && context->page_flip_handler2)
            context->page_flip_handler2(fd_, e.sequence, sec, usec, kCrtcId, e.user_data);
        else if (context->page_flip_handler)
            context->page_flip_handler(fd_, e.sequence, sec, usec, e.user_data);
    }
    return 0;
}

int VirtualKms::create_dumb(uint32_t width, uint32_t height, uint32_t bpp, uint32_t flags, uint32_t& handle,
                            uint32_t& pitch, uint64_t& size)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (int err = injected(Call::CreateDumb)) return err;
    // The bounds keep width*bpp within 32 bits: 16384*32 = 524288.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || bpp == 0 || bpp > 32) return fail(EINVAL);
    // Row bytes rounded up to whole bytes, then to a multiple of 64: width 100 at 32 bpp gives
    // 400, aligned to 448.
    uint32_t row = (width * bpp + 7) / 8;
    uint32_t aligned = (row + 63) & ~63u;
    uint64_t bytes = uint64_t{aligned} * height;
    // Buffers above 1 GiB are refused.
    if (bytes > (uint64_t{1} << 30)) return fail(ENOMEM);
    auto memory = VkmsMemory::create(bytes, "vkms-buffer");
    if (!memory) return fail(errno ? errno : ENOMEM);
    handle = next_handle_++;
    // The pitch is kept for set_cursor; imported buffers store 0.
    dumbs_[handle] = {memory, aligned};
    pitch = aligned;
    size = bytes;
    return 0;
}

void* VirtualKms::map_dumb(uint32_t handle, uint64_t size)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = dumbs_.find(handle);
    // size must be nonzero and fit the buffer's memory.
    if (it == dumbs_.end() || size == 0 || size > it->second.memory->size) {
        errno = EINVAL;
        return nullptr;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, it->second.memory->fd, 0);
    if (map == MAP_FAILED) return nullptr;
    // Recorded by start address so buffer_written can trace a written address back to its memory.
    mappings_[reinterpret_cast<uintptr_t>(map)] = {static_cast<size_t>(size), handle, it->second.memory.get()};
    return map;
}

int VirtualKms::destroy_dumb(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Its mappings are gone with it (their owners unmap first).
    std::erase_if(mappings_, [handle](const auto& m) { return m.second.handle == handle; });
    return dumbs_.erase(handle) ? 0 : fail(ENOENT);
}

int VirtualKms::prime_handle_to_fd(uint32_t handle, uint32_t flags, int& prime_fd)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = dumbs_.find(handle);
    if (it == dumbs_.end()) return fail(ENOENT);
    // Exporting duplicates the memory's descriptor; O_CLOEXEC in flags picks the close-on-exec
    // variant.
    int fd = fcntl(it->second.memory->fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) return fail(errno);
    prime_fd = fd;
    return 0;
}

// Memory already known, compared by device and inode, gives its existing handle; other memory is
// adopted under a new handle with pitch 0.
int VirtualKms::prime_fd_to_handle(int prime_fd, uint32_t& handle)
{
    std::lock_guard<std::mutex> guard(mutex_);
    struct stat st;
    if (fstat(prime_fd, &st) != 0) return fail(EBADF);
    for (const auto& [id, dumb] : dumbs_) {
        struct stat mine;
        if (fstat(dumb.memory->fd, &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino) {
            handle = id;
            return 0;
        }
    }
    auto memory = VkmsMemory::adopt(prime_fd);
    if (!memory) return fail(EINVAL);
    handle = next_handle_++;
    dumbs_[handle] = {memory, 0};
    return 0;
}

int VirtualKms::add_fb2(uint32_t width, uint32_t height, uint32_t format, const uint32_t handles[4],
                        const uint32_t pitches[4], const uint32_t offsets[4], uint32_t& fb_id, uint32_t flags)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (int err = injected(Call::AddFb2)) return err;
    if (!vkms_format_supported(format)) return fail(EINVAL);
    VkmsFramebuffer fb;
    fb.width = width;
    fb.height = height;
    fb.format = format;
    // NV12 reads two handles, luma and chroma; other formats read one, and later entries are
    // ignored.
    int planes = format == DRM_FORMAT_NV12 ? 2 : 1;
    for (int i = 0; i < planes; ++i) {
        auto it = dumbs_.find(handles[i]);
        if (it == dumbs_.end()) return fail(ENOENT);
        fb.memory[i] = it->second.memory;
        fb.pitches[i] = pitches[i];
        fb.offsets[i] = offsets[i];
    }
    if (!vkms_framebuffer_fits(fb)) return fail(EINVAL);
    // Listed both here and in the shared table under a device-wide id, so other openings can use
    // it as a writeback target.
    fb_id = share_framebuffer(fb);
    fbs_[fb_id] = fb;
    // An empty property map makes it an object for get_object_properties.
    values_[fb_id] = {};
    return 0;
}

int VirtualKms::rm_fb(uint32_t fb_id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!fbs_.count(fb_id)) return fail(ENOENT);
    // Checked before the planes are cleared, since afterwards it would show nowhere.
    bool shown = plane_shows(fb_id);
    // Planes that show it go dark; removing the scan-out buffer turns the CRTC off.
    for (uint32_t id : {kPrimaryPlaneId, kOverlayPlaneId, kCursorPlaneId}) {
        auto& v = values_[id];
        if (v[kPropFbId] != fb_id) continue;
        v[kPropFbId] = 0;
        v[kPropCrtcId] = 0;
        if (id == kPrimaryPlaneId) {
            mode_valid_ = false;
            linked_ = false;
            values_[kHdmiConnectorId][kPropCrtcId] = 0;
        }
    }
    if (cursor_fb_ == fb_id) cursor_fb_ = 0;
    fbs_.erase(fb_id);
    unshare_framebuffer(fb_id);
    values_.erase(fb_id);
    if (shown) {
        changed_all();
        show_change();
    }
    return 0;
}

int VirtualKms::set_crtc(uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y, const uint32_t* connectors,
                         int count, const drmModeModeInfo* mode)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (int err = injected(Call::SetCrtc)) return err;
    if (crtc_id != kCrtcId) return fail(ENOENT);
    Values next = values_;
    auto& primary = next[kPrimaryPlaneId];
    // No mode or fb 0 turns the CRTC off: the primary plane is detached, the mode dropped, and
    // apply redraws the whole screen.
    if (!mode || fb_id == 0) {
        primary[kPropFbId] = primary[kPropCrtcId] = 0;
        next[kHdmiConnectorId][kPropCrtcId] = 0;
        mode_valid_ = linked_ = false;
        return apply(std::move(next), 0, true);
    }
    // Only the HDMI connector, alone, can be driven.
    if (count != 1 || !connectors || connectors[0] != kHdmiConnectorId) return fail(EINVAL);
    if (mode->hdisplay == 0 || mode->vdisplay == 0 || mode->hdisplay > 4096 || mode->vdisplay > 4096)
        return fail(EINVAL);
    auto fb = fbs_.find(fb_id);
    if (fb == fbs_.end()) return fail(ENOENT);
    // The mode's window at (x, y) must fit the buffer: 1920x1080 at x=100 needs a buffer at least
    // 2020 wide.
    if (x + mode->hdisplay > fb->second.width || y + mode->vdisplay > fb->second.height) return fail(ENOSPC);
    primary[kPropFbId] = fb_id;
    primary[kPropCrtcId] = kCrtcId;
    primary[kPropCrtcX] = primary[kPropCrtcY] = 0;
    primary[kPropCrtcW] = mode->hdisplay;
    primary[kPropCrtcH] = mode->vdisplay;
    primary[kPropSrcX] = uint64_t{x} << 16;
    primary[kPropSrcY] = uint64_t{y} << 16;
    primary[kPropSrcW] = uint64_t{mode->hdisplay} << 16;
    primary[kPropSrcH] = uint64_t{mode->vdisplay} << 16;
    next[kHdmiConnectorId][kPropCrtcId] = kCrtcId;
    // Validated before mode_ changes, so a refused state leaves the old mode in place.
    if (int err = validate(next)) return fail(err);
    mode_ = *mode;
    mode_valid_ = linked_ = true;
    return apply(std::move(next), 0, true);
}

int VirtualKms::set_plane(uint32_t plane_id, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, int32_t crtc_x,
                          int32_t crtc_y, uint32_t crtc_w, uint32_t crtc_h, uint32_t src_x, uint32_t src_y,
                          uint32_t src_w, uint32_t src_h)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (int err = injected(Call::SetPlane)) return err;
    if (!is_plane(plane_id)) return fail(ENOENT);
    Values next = values_;
    auto& v = next[plane_id];
    // fb 0 disables the plane; its other properties keep their values.
    if (fb_id == 0) {
        v[kPropFbId] = v[kPropCrtcId] = 0;
        return apply(std::move(next), 0);
    }
    if (crtc_id != kCrtcId) return fail(EINVAL);
    v[kPropFbId] = fb_id;
    v[kPropCrtcId] = crtc_id;
    // Negative positions are stored sign-extended, as signed-range properties are.
    v[kPropCrtcX] = uint64_t(int64_t{crtc_x});
    v[kPropCrtcY] = uint64_t(int64_t{crtc_y});
    v[kPropCrtcW] = crtc_w;
    v[kPropCrtcH] = crtc_h;
    // src_* are stored as given, in 16.16 fixed point.
    v[kPropSrcX] = src_x;
    v[kPropSrcY] = src_y;
    v[kPropSrcW] = src_w;
    v[kPropSrcH] = src_h;
    return apply(std::move(next), 0);
}

// The legacy cursor wraps the dumb buffer in a new ARGB8888 framebuffer of its own, placed at the
// last move_cursor position; the framebuffer made by the previous call is removed.
int VirtualKms::set_cursor(uint32_t crtc_id, uint32_t handle, uint32_t width, uint32_t height)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (crtc_id != kCrtcId) return fail(ENOENT);
    Values next = values_;
    auto& v = next[kCursorPlaneId];
    uint32_t old_fb = cursor_fb_;
    if (handle == 0) {
        v[kPropFbId] = v[kPropCrtcId] = 0;
    } else {
        auto dumb = dumbs_.find(handle);
        if (dumb == dumbs_.end()) return fail(ENOENT);
        if (width == 0 || height == 0 || width > 256 || height > 256) return fail(EINVAL);
        VkmsFramebuffer fb;
        fb.width = width;
        fb.height = height;
        fb.format = DRM_FORMAT_ARGB8888;
        fb.memory[0] = dumb->second.memory;
        // Imported buffers have no recorded pitch, so their rows are taken as tightly packed.
        fb.pitches[0] = dumb->second.pitch ? dumb->second.pitch : width * 4;
        if (!vkms_framebuffer_fits(fb)) return fail(EINVAL);
        uint32_t id = share_framebuffer(fb);
        fbs_[id] = fb;
        cursor_fb_ = id;
        v[kPropFbId] = id;
        v[kPropCrtcId] = kCrtcId;
        v[kPropCrtcX] = uint64_t(int64_t{cursor_x_});
        v[kPropCrtcY] = uint64_t(int64_t{cursor_y_});
        v[kPropCrtcW] = width;
        v[kPropCrtcH] = height;
        v[kPropSrcX] = v[kPropSrcY] = 0;
        v[kPropSrcW] = uint64_t{width} << 16;
        v[kPropSrcH] = uint64_t{height} << 16;
    }
    if (handle == 0) cursor_fb_ = 0;
    if (old_fb) {
        fbs_.erase(old_fb);
        unshare_framebuffer(old_fb);
    }
    return apply(std::move(next), 0);
}

// The position is stored even while no cursor shows, so the next set_cursor places it there.
int VirtualKms::move_cursor(uint32_t crtc_id, int x, int y)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (crtc_id != kCrtcId) return fail(ENOENT);
    cursor_x_ = x;
    cursor_y_ = y;
    auto& v = values_[kCursorPlaneId];
    // Only the framebuffer set_cursor made is moved; a cursor plane set through set_plane or an
    // atomic commit is left alone.
    if (cursor_fb_ == 0 || v[kPropFbId] != cursor_fb_) return 0;
    const VkmsRect before{as_signed(v[kPropCrtcX]), as_signed(v[kPropCrtcY]), int32_t(v[kPropCrtcW]),
                          int32_t(v[kPropCrtcH])};
    v[kPropCrtcX] = uint64_t(int64_t{x});
    v[kPropCrtcY] = uint64_t(int64_t{y});
    // A mouse moves the pointer hundreds of times a second: shown at the next
    // refresh, where it was and where it is.
    changed(before);
    changed(VkmsRect{x, y, before.w, before.h});
    // Composing is left to the refresh thread instead of being done on this call.
    refresh_cv_.notify_all();
    return 0;
}
