#include "protocol/time_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// The clock is injected: every test says what "now" is.
struct Wheel {
    explicit Wheel(uint64_t now) : wheel(time_wheel_create(now)) {}
    ~Wheel() { time_wheel_destroy(wheel); }
    time_wheel_t* wheel;
};

// A timer that remembers the time of the process call that fired it.
struct Probe {
    twtimer_t node{};
    const uint64_t* clock = nullptr; // the test's current "now"
    int fired = 0;
    uint64_t fired_at = 0;
    time_wheel_t* wheel = nullptr;
    Probe* stop_on_fire = nullptr;
    int stop_result = 99;
};

void on_fire(void* param)
{
    auto* p = static_cast<Probe*>(param);
    p->fired++;
    p->fired_at = *p->clock;
    if (p->stop_on_fire) p->stop_result = twtimer_stop(p->wheel, &p->stop_on_fire->node);
}

void arm(Probe& p, uint64_t expire, const uint64_t* clock)
{
    p.node = {};
    p.node.expire = expire;
    p.node.ontimeout = on_fire;
    p.node.param = &p;
    p.clock = clock;
}

// The rule a timer must follow: it fires on the first process call whose
// time lies in a later 8 ms tick than its expiry, never before.
uint64_t first_later_tick(uint64_t expire)
{
    return (expire / 8 + 1) * 8;
}

TEST(TimeWheel, DueInFiveMsFiresOnTheFirstCallInALaterTick)
{
    uint64_t now = 80000;
    Wheel w(now);
    Probe p;
    arm(p, now + 5, &now);
    ASSERT_EQ(0, twtimer_start(w.wheel, &p.node));
    EXPECT_EQ(1, time_wheel_count(w.wheel));
    for (now = 80000; now < 80008; ++now) twtimer_process(w.wheel, now);
    EXPECT_EQ(0, p.fired) << "fired within the tick of its expiry";
    now = 80008;
    twtimer_process(w.wheel, now);
    EXPECT_EQ(1, p.fired);
    EXPECT_EQ(0, time_wheel_count(w.wheel));
}

TEST(TimeWheel, ThreeMinuteTimerFiresWithinOneTickOfItsExpiry)
{
    uint64_t now = 1000003;
    Wheel w(now);
    Probe p;
    uint64_t expire = now + 180000;
    arm(p, expire, &now);
    ASSERT_EQ(0, twtimer_start(w.wheel, &p.node));
    for (; now <= expire + 16 && !p.fired; ++now) twtimer_process(w.wheel, now);
    ASSERT_EQ(1, p.fired);
    EXPECT_EQ(first_later_tick(expire), p.fired_at);
    EXPECT_LE(p.fired_at - expire, 8u);
}

TEST(TimeWheel, StartTwiceStopFiredAndStopNeverStarted)
{
    uint64_t now = 4096;
    Wheel w(now);
    Probe p, idle;
    arm(p, now + 100, &now);
    arm(idle, now + 100, &now);
    EXPECT_EQ(0, twtimer_start(w.wheel, &p.node));
    EXPECT_EQ(-17, twtimer_start(w.wheel, &p.node));
    EXPECT_EQ(1, time_wheel_count(w.wheel));
    EXPECT_EQ(-1, twtimer_stop(w.wheel, &idle.node));
    now += 200;
    twtimer_process(w.wheel, now);
    EXPECT_EQ(1, p.fired);
    EXPECT_EQ(-1, twtimer_stop(w.wheel, &p.node));

    // A stopped timer never fires and may start again.
    arm(p, now + 50, &now);
    EXPECT_EQ(0, twtimer_start(w.wheel, &p.node));
    EXPECT_EQ(0, twtimer_stop(w.wheel, &p.node));
    EXPECT_EQ(-1, twtimer_stop(w.wheel, &p.node));
    now += 1000;
    twtimer_process(w.wheel, now);
    EXPECT_EQ(1, p.fired);
    EXPECT_EQ(0, time_wheel_count(w.wheel));
}

TEST(TimeWheel, ProcessingWithinTheCurrentTickFiresNothingAndReturnsTheDifference)
{
    uint64_t now = 8000;
    Wheel w(now);
    Probe p;
    arm(p, now - 500, &now); // already overdue
    ASSERT_EQ(0, twtimer_start(w.wheel, &p.node));
    EXPECT_EQ(0, twtimer_process(w.wheel, 8000));
    EXPECT_EQ(-7, twtimer_process(w.wheel, 8007));
    EXPECT_EQ(10, twtimer_process(w.wheel, 7990));
    EXPECT_EQ(0, p.fired);
    now = 8008;
    EXPECT_EQ(0, twtimer_process(w.wheel, now));
    EXPECT_EQ(1, p.fired);
    // A start time part-way through a tick counts from the tick's start.
    Wheel unaligned(8005);
    EXPECT_EQ(-5, twtimer_process(unaligned.wheel, 8005));
}

TEST(TimeWheel, RangeEndsAfterTwoToThe35Ms)
{
    uint64_t now = 123456;
    Wheel w(now);
    Probe last, beyond;
    arm(last, now + (uint64_t(1) << 35) - 1 - now % 8, &now);
    arm(beyond, now + (uint64_t(1) << 35), &now);
    EXPECT_EQ(0, twtimer_start(w.wheel, &last.node));
    EXPECT_EQ(-1, twtimer_start(w.wheel, &beyond.node));
    EXPECT_EQ(1, time_wheel_count(w.wheel));
    EXPECT_EQ(0, twtimer_stop(w.wheel, &last.node));
}

TEST(TimeWheel, CallbackMayStopALaterTimerOfTheSameSlot)
{
    uint64_t now = 0;
    Wheel w(now);
    Probe a, b, c;
    arm(a, 40, &now);
    arm(b, 41, &now);
    arm(c, 42, &now);
    // Newest first: c fires first and stops a, which is still waiting.
    for (Probe* p : {&a, &b, &c}) ASSERT_EQ(0, twtimer_start(w.wheel, &p->node));
    c.wheel = w.wheel;
    c.stop_on_fire = &a;
    now = 48;
    twtimer_process(w.wheel, now);
    EXPECT_EQ(1, c.fired);
    EXPECT_EQ(0, c.stop_result);
    EXPECT_EQ(1, b.fired);
    EXPECT_EQ(0, a.fired);
    EXPECT_EQ(0, time_wheel_count(w.wheel));
}

struct Restart {
    twtimer_t node{};
    time_wheel_t* wheel = nullptr;
    const uint64_t* clock = nullptr;
    std::vector<uint64_t> fired_at;
};

void restart(void* param)
{
    auto* r = static_cast<Restart*>(param);
    r->fired_at.push_back(*r->clock);
    if (r->fired_at.size() < 5) {
        r->node.expire = *r->clock + 100;
        EXPECT_EQ(0, twtimer_start(r->wheel, &r->node));
    }
}

TEST(TimeWheel, CallbackMayStartItsOwnTimerAgain)
{
    uint64_t now = 16;
    Wheel w(now);
    Restart r;
    r.wheel = w.wheel;
    r.clock = &now;
    r.node.expire = now + 100;
    r.node.ontimeout = restart;
    r.node.param = &r;
    ASSERT_EQ(0, twtimer_start(w.wheel, &r.node));
    for (; now < 2000; now += 4) twtimer_process(w.wheel, now);
    // Each period begins at the call that fired the previous one.
    std::vector<uint64_t> expected;
    uint64_t expire = 16 + 100;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(first_later_tick(expire));
        expire = expected.back() + 100;
    }
    EXPECT_EQ(expected, r.fired_at);
}

// Random expiries from every start alignment within a tick, processed at
// random steps (a few of them jumps of hours): each timer fires exactly on
// the first call whose tick is later than its expiry's.
TEST(TimeWheel, RandomExpiriesNeverFireEarlyNorMoreThanOneTickLate)
{
    std::mt19937_64 random(20240611);
    for (uint64_t alignment = 0; alignment < 8; ++alignment) {
        SCOPED_TRACE(alignment);
        uint64_t start = (random() % 1000000000) * 8 + alignment;
        uint64_t now = start;
        Wheel w(now);
        const size_t count = 3000;
        auto probes = std::make_unique<Probe[]>(count);
        std::vector<uint64_t> steps; // the process calls' times
        for (size_t i = 0; i < count; ++i) {
            uint64_t delta;
            switch (i % 6) {
            case 0: delta = random() % 16; break;
            case 1: delta = random() % 2100; break;
            case 2: delta = 2040 + random() % 16; break;
            case 3: delta = random() % 140000; break;
            case 4: delta = random() % 900000; break;
            default: delta = random() % (4 * 3600 * 1000); break;
            }
            arm(probes[i], start + delta, &now);
            ASSERT_EQ(0, twtimer_start(w.wheel, &probes[i].node));
        }
        uint64_t end = start + 4 * 3600 * 1000 + 16;
        while (now < end) {
            now += random() % 100 == 0 ? random() % 600000 : 1 + random() % 40;
            steps.push_back(now);
            twtimer_process(w.wheel, now);
        }
        EXPECT_EQ(0, time_wheel_count(w.wheel));
        for (size_t i = 0; i < count; ++i) {
            const Probe& p = probes[i];
            ASSERT_EQ(1, p.fired) << "expiry " << p.node.expire - start;
            // The first call at or after the first later tick.
            uint64_t due = *std::lower_bound(steps.begin(), steps.end(), first_later_tick(p.node.expire));
            ASSERT_EQ(due, p.fired_at) << "expiry +" << p.node.expire - start;
        }
    }
}

} // namespace
