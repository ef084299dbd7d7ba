// Clock service: milliseconds of the monotonic clock, replaceable in tests.
#include "qw_time.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<CQWTime::PFN_Clock> g_pfnClock{nullptr};
}

long long CQWTime::getCurrentTime() {
    PFN_Clock pfnClock = g_pfnClock.load(std::memory_order_relaxed);
    if (pfnClock != nullptr) {
        return pfnClock();
    }
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return (long long)stNow.tv_sec * 1000LL + stNow.tv_nsec / 1000000L;
}

void CQWTime::setClockForTest(PFN_Clock clock) { g_pfnClock.store(clock, std::memory_order_relaxed); }
