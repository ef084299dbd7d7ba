// Clock service: milliseconds of the monotonic clock; in the build tree's
// library (QW_CLOCK_HOOK) replaceable by the tests.
#include "qw_time.h"

#include <chrono>

#if defined(QW_CLOCK_HOOK)
#include <atomic>

namespace {
// Time comes from the function stored here or, while the pointer is null, from steady_clock, whose
// arbitrary start makes only differences meaningful; storing null again brings steady_clock back.
std::atomic<CQWTime::PFN_Clock> g_pfnClock{nullptr};
}

void CQWTime::setClockForTest(PFN_Clock clock) { g_pfnClock.store(clock, std::memory_order_relaxed); }
#endif

long long CQWTime::getCurrentTime() {
#if defined(QW_CLOCK_HOOK)
    PFN_Clock pfnClock = g_pfnClock.load(std::memory_order_relaxed);
    if (pfnClock != nullptr) {
        return pfnClock();
    }
#endif
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
