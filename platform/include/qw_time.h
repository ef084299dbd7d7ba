// Clock service of the source filter: a monotonic millisecond clock.
#ifndef QW_TIME_H
#define QW_TIME_H

#include "qw_dll.h"

class QWLOG_API CQWTime {
public:
    // Milliseconds of a monotonic clock; only differences are meaningful.
    static long long getCurrentTime();

#if defined(QW_CLOCK_HOOK)
    // Tests only, in the build tree's library (the installed one has no
    // such function): replace the clock (null restores the system clock).
    typedef long long (*PFN_Clock)();
    static void setClockForTest(PFN_Clock clock);
#endif
};

#endif
