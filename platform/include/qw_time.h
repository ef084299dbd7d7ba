// Clock service of the source filter: a monotonic millisecond clock.
#ifndef QW_TIME_H
#define QW_TIME_H

#include "qw_dll.h"

class QWLOG_API CQWTime {
public:
    // Milliseconds of a monotonic clock; only differences are meaningful.
    static long long getCurrentTime();

    // Tests only: replace the clock (null restores the system clock).
    typedef long long (*PFN_Clock)();
    static void setClockForTest(PFN_Clock clock);
};

#endif
