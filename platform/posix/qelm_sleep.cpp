// The sleep back end on POSIX: the whole time, however often a signal
// interrupts it.
#include "qelm_system.h"

#include <cerrno>
#include <ctime>

namespace qelm {
namespace sys {

void sleep(uint32_t ulMilliseconds) {
    timespec stLeft;
    stLeft.tv_sec = ulMilliseconds / 1000;
    stLeft.tv_nsec = (long)(ulMilliseconds % 1000) * 1000000L;
    while (nanosleep(&stLeft, &stLeft) != 0 && errno == EINTR) {
    }
}

}  // namespace sys
}  // namespace qelm
