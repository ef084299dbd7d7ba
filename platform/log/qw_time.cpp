// Clock service: milliseconds of the monotonic clock, replaceable in tests.
#include "qw_time.h"

#include <atomic>
#include <chrono>

namespace {
// Time comes from the function stored here or, while the pointer is null, from steady_clock, whose
// arbitrary start makes only differences meaningful; storing null again brings steady_clock back.
std::atomic<CQWTime::PFN_Clock> g_pfnClock{nullptr};
}

long long CQWTime::getCurrentTime() {
    PFN_Clock pfnClock = g_pfnClock.load(std::memory_order_relaxed);
    if (pfnClock != nullptr) {
        return pfnClock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CQWTime::setClockForTest(PFN_Clock clock) { g_pfnClock.store(clock, std::memory_order_relaxed); }
