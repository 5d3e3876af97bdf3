#include "protocol/time_wheel.h"

#include "protocol/spin_lock.h"

#include <cerrno>
#include <mutex>
#include <new>

namespace {

// Level 0 holds one slot per tick for the next 256 ticks (2048 ms); each
// higher level holds 64 slots, each as long as the whole level below.
constexpr int kTickBits = 3;
constexpr int kLevel0Bits = 8;
constexpr int kLevelBits = 6;
constexpr int kLevel0Size = 1 << kLevel0Bits;
constexpr int kLevelSize = 1 << kLevelBits;
constexpr int kUpperLevels = 4;

// The shift that turns a time in ms into the slot number of a level.
constexpr int shift_of(int level)
{
    return kTickBits + kLevel0Bits + (level - 1) * kLevelBits;
}

struct slot_t {
    twtimer_t* head;
};

} // namespace

struct time_wheel_t {
    SpinLock lock;
    int count;
    uint64_t clock; // ms, a whole number of ticks
    slot_t level0[kLevel0Size];
    slot_t levels[kUpperLevels][kLevelSize];
};

namespace {

void push(slot_t* slot, twtimer_t* timer)
{
    timer->next = slot->head;
    if (timer->next) timer->next->pprev = &timer->next;
    timer->pprev = &slot->head;
    slot->head = timer;
}

void unlink(twtimer_t* timer)
{
    *timer->pprev = timer->next;
    if (timer->next) timer->next->pprev = timer->pprev;
    timer->next = nullptr;
    timer->pprev = nullptr;
}

// The slot a timer belongs in at the wheel's current time; null beyond the
// wheel's range.
slot_t* slot_for(time_wheel_t* wheel, uint64_t expire)
{
    if (expire < wheel->clock) return &wheel->level0[(wheel->clock >> kTickBits) & (kLevel0Size - 1)];
    uint64_t delta = expire - wheel->clock;
    if (delta < (uint64_t(1) << shift_of(1))) return &wheel->level0[(expire >> kTickBits) & (kLevel0Size - 1)];
    for (int level = 1; level <= kUpperLevels; ++level) {
        if (delta < (uint64_t(1) << shift_of(level + 1)))
            return &wheel->levels[level - 1][(expire >> shift_of(level)) & (kLevelSize - 1)];
    }
    return nullptr;
}

// Moves every node of a higher-level slot down to where it now belongs.
void cascade(time_wheel_t* wheel, slot_t* slot)
{
    twtimer_t* timer = slot->head;
    slot->head = nullptr;
    while (timer) {
        twtimer_t* next = timer->next;
        push(slot_for(wheel, timer->expire), timer);
        timer = next;
    }
}

} // namespace

time_wheel_t* time_wheel_create(uint64_t now_ms)
{
    auto* wheel = new (std::nothrow) time_wheel_t();
    if (!wheel) return nullptr;
    // A clock part-way through a tick would put a timer due almost a whole
    // level-0 turn ahead into the current slot, firing it a turn early.
    wheel->clock = now_ms & ~uint64_t(TIME_WHEEL_TICK_MS - 1);
    return wheel;
}

void time_wheel_destroy(time_wheel_t* wheel)
{
    delete wheel;
}

int twtimer_start(time_wheel_t* wheel, twtimer_t* timer)
{
    std::lock_guard<SpinLock> guard(wheel->lock);
    if (timer->pprev) return -EEXIST;
    slot_t* slot = slot_for(wheel, timer->expire);
    if (!slot) return -1;
    push(slot, timer);
    ++wheel->count;
    return 0;
}

int twtimer_stop(time_wheel_t* wheel, twtimer_t* timer)
{
    std::lock_guard<SpinLock> guard(wheel->lock);
    if (!timer->pprev) return -1;
    unlink(timer);
    --wheel->count;
    return 0;
}

int twtimer_process(time_wheel_t* wheel, uint64_t now_ms)
{
    std::unique_lock<SpinLock> guard(wheel->lock);
    while ((wheel->clock >> kTickBits) < (now_ms >> kTickBits)) {
        // At the start of each turn of a level, the next slot of the level
        // above comes down.
        for (int level = 1; level <= kUpperLevels; ++level) {
            int below = level == 1 ? kTickBits : shift_of(level - 1);
            int below_size = level == 1 ? kLevel0Size : kLevelSize;
            if (((wheel->clock >> below) & (below_size - 1)) != 0) break;
            cascade(wheel, &wheel->levels[level - 1][(wheel->clock >> shift_of(level)) & (kLevelSize - 1)]);
        }

        slot_t due;
        due.head = nullptr;
        slot_t* current = &wheel->level0[(wheel->clock >> kTickBits) & (kLevel0Size - 1)];
        if (current->head) {
            due.head = current->head;
            due.head->pprev = &due.head;
            current->head = nullptr;
        }
        wheel->clock += TIME_WHEEL_TICK_MS;

        // Each node leaves the list before its callback runs; a callback
        // that stops a later node of this list unlinks it from `due`.
        while (twtimer_t* timer = due.head) {
            unlink(timer);
            --wheel->count;
            if (timer->ontimeout) {
                guard.unlock();
                timer->ontimeout(timer->param);
                guard.lock();
            }
        }
    }
    return static_cast<int>(wheel->clock - now_ms);
}

int time_wheel_count(time_wheel_t* wheel)
{
    std::lock_guard<SpinLock> guard(wheel->lock);
    return wheel->count;
}
