// The system-service sleep on POSIX.
#include "qelm.h"
#include "qelm_fault_state.h"

#include <cerrno>
#include <ctime>

extern "C" {

void QELM_msleep(uint32_t ulMilliseconds) {
    int lSavedErrno = errno;  // a sleep is no failure: keep the last error
    (void)qelm::faultHit(QELM_FAULT_MSLEEP);  // counted for the tests
    timespec stLeft;
    stLeft.tv_sec = ulMilliseconds / 1000;
    stLeft.tv_nsec = (long)(ulMilliseconds % 1000) * 1000000L;
    while (nanosleep(&stLeft, &stLeft) != 0 && errno == EINTR) {
    }
    errno = lSavedErrno;
}

}  // extern "C"
